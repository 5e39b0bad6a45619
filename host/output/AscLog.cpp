/*
 * Writes logged frames as an ASC text log: a dated header, one line per entry and a closing line.
 * WriteAscFile drives the work, appending to the LogFile's buffer and letting it flush between
 * entries. AppendAscLine picks one of three layouts, for error frames, FD frames and classic
 * frames, and pads columns to fixed widths.
 */
#include "AscLog.h"

#include <ctime>

#include "LogText.h"

namespace canfdhost {

namespace {

using namespace logtext;

constexpr U64 kNanosPerSecond = 1000000000;
constexpr U64 kNanosPerMicro = 1000;

constexpr U32 kFdfFlag = 0x1000;
constexpr U32 kBrsFlag = 0x2000;
constexpr U32 kEsiFlag = 0x4000;

// Seconds with six decimals, right-aligned in eleven characters.
void AppendTime(std::string& out, U64 nanos) {
  std::string time;
  Decimal(time, nanos / kNanosPerSecond);
  time += '.';
  // Nanoseconds below a microsecond are cut, not rounded: 1234567890 gives "1.234567", padded with
  // three spaces. Times of 10000 seconds or more outgrow the column unpadded.
  Zeros(time, nanos % kNanosPerSecond / kNanosPerMicro, 6);
  if (time.size() < 11) {
    out.append(11 - time.size(), ' ');
  }
  out += time;
}

// The x suffix keeps an extended identifier apart from a standard one with the same number.
std::string Identifier(const LoggedFrame& frame) {
  std::string id;
  HexShort(id, frame.identifier);
  if (frame.extended) {
    id += 'x';
  }
  return id;
}

} // namespace

// Uses the local time zone. Names come from fixed English tables, so the locale does not change
// them.
std::string AscDate(long long unix_millis) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = static_cast<std::time_t>(unix_millis / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string date = kDays[local.tm_wday];
  date += ' ';
  date += kMonths[local.tm_mon];
  date += ' ';
  Zeros(date, static_cast<U64>(local.tm_mday), 2);
  date += ' ';
  // Twelve-hour clock: hour 0 becomes 12 am, 12 stays 12 pm and 13 becomes 01 pm.
  Zeros(date, static_cast<U64>(local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12), 2);
  date += ':';
  Zeros(date, static_cast<U64>(local.tm_min), 2);
  date += ':';
  Zeros(date, static_cast<U64>(local.tm_sec), 2);
  date += '.';
  Zeros(date, static_cast<U64>(unix_millis % 1000), 3);
  date += local.tm_hour < 12 ? " am " : " pm ";
  Decimal(date, static_cast<U64>(local.tm_year + 1900));
  return date;
}

// The date is built once, so both places where it appears agree.
std::string AscHeader(const LogFileInfo& info) {
  const std::string date = AscDate(info.startUnixMillis);
  return "date " + date +
         "\n"
         "base hex  timestamps absolute\n"
         "internal events logged\n"
         "Begin Triggerblock " +
         date + "\n   0.000000 Start of measurement\n";
}

void AppendAscLine(std::string& out, const LogEntry& entry, U32 channel) {
  const LoggedFrame& frame = entry.frame;
  AppendTime(out, entry.nanos);
  // Error frames are handled first and return early, so identifier and data are not used for them.
  if (entry.errorFrame) {
    out += ' ';
    Decimal(out, channel);
    out += "  ErrorFrame\n";
    return;
  }
  if (frame.fd) {
    out += " CANFD ";
    Decimal(out, channel, 3);
    out += " Rx   ";
    const std::string id = Identifier(frame);
    if (id.size() < 9) {
      out.append(9 - id.size(), ' ');
    }
    out += id;
    out += frame.brs ? " 1" : " 0";
    out += frame.esi ? " 1 " : " 0 ";
    // The length code fits one hex digit, but above 8 it is no byte count (F means 64 bytes), so
    // the length follows in decimal.
    Hex(out, entry.DataLengthCode(), 1);
    out += ' ';
    Decimal(out, frame.length, 2);
    for (std::size_t i = 0; i < frame.length; ++i) {
      out += ' ';
      Hex(out, frame.data[i], 2);
    }
    out += ' ';
    Decimal(out, entry.durationNanos, 8);
    out += "    0 "; // bits not counted
    std::string flags;
    // The FD flag is always set here; a frame with BRS but no ESI gives 0x1000 | 0x2000 = 0x3000.
    HexShort(flags, kFdfFlag | (frame.brs ? kBrsFlag : 0) | (frame.esi ? kEsiFlag : 0));
    // The flags are at most 0x7000, four hex digits, so this subtraction cannot wrap.
    out.append(8 - flags.size(), ' ');
    out += flags;
    std::string crc;
    // A frame without a recorded CRC is written with 0, which keeps the column filled.
    HexShort(crc, entry.crc.value_or(0));
    out += ' ';
    out.append(crc.size() < 8 ? 8 - crc.size() : 0, ' ');
    out += crc;
    out += "        0        0        0        0\n";
    return;
  }
  out += ' ';
  Decimal(out, channel);
  out += "  ";
  Left(out, Identifier(frame), 15);
  out += frame.remote ? " Rx   r " : " Rx   d ";
  Hex(out, entry.DataLengthCode(), 1);
  // A remote frame carries no data, so its bytes are skipped even when its length is not zero.
  for (std::size_t i = 0; !frame.remote && i < frame.length; ++i) {
    out += ' ';
    Hex(out, frame.data[i], 2);
  }
  out += '\n';
}

// Flushing is offered after each whole entry, so the buffer need not hold the entire log. The end
// line must be added before Close.
void WriteAscFile(const std::string& path, const std::vector<LogEntry>& entries,
                  const LogFileInfo& info) {
  LogFile file(path, "ASC log");
  file.Buffer() += AscHeader(info);
  for (const LogEntry& entry : entries) {
    AppendAscLine(file.Buffer(), entry, info.channel);
    file.FlushIfFull();
  }
  file.Buffer() += "End TriggerBlock\n";
  file.Close();
}

} // namespace canfdhost
