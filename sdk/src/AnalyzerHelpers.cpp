/*
 * Formats numbers and sample times as text, writes export files, scales sample positions between
 * two rates, and passes problems to one replaceable handler. The two text functions reject a null
 * or zero-length buffer, then write through a BoundedText, which cuts the text to fit and
 * terminates it when it goes out of scope. The file functions share a FileHandle that the caller
 * holds as an opaque pointer: StartFile creates it, AppendToFile writes through it and EndFile
 * destroys it. File errors and assertions both go through Report, which a mutex protects against a
 * handler being swapped meanwhile.
 */
#include "AnalyzerHelpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

namespace {

__extension__ typedef unsigned __int128 U128;

void DefaultReport(HostReportKind kind, const char* message) {
  std::fprintf(stderr, "%s: %s\n", kind == HostReportKind::Assertion ? "assertion" : "file error",
               message);
}

std::mutex& ReportMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers hold ReportMutex while they use the returned reference. The function-local static is
// built on first use, so a report made during static initialization still finds a handler.
AnalyzerHelpers::ReportHandler& CurrentHandler() {
  static AnalyzerHelpers::ReportHandler handler = DefaultReport;
  return handler;
}

void Report(HostReportKind kind, const char* message) {
  AnalyzerHelpers::ReportHandler handler;
  {
    std::lock_guard<std::mutex> lock(ReportMutex());
    handler = CurrentHandler();
  }
  // Called outside the lock, so that a handler may itself swap handlers or report.
  handler(kind, message != nullptr ? message : "");
}

// Writes into a caller's buffer, silently dropping what does not fit and always
// leaving room for the terminating zero.
class BoundedText {
public:
  // The capacity must be at least 1, as 0 would wrap around to a huge room. A capacity of 4 holds
  // three characters and the terminator.
  BoundedText(char* buffer, U32 capacity) : out(buffer), room(capacity - 1), used(0) {}
  ~BoundedText() { out[used] = '\0'; }
  BoundedText(const BoundedText&) = delete;
  BoundedText& operator=(const BoundedText&) = delete;

  bool Full() const { return used >= room; }
  void Put(char c) {
    if (!Full()) {
      out[used++] = c;
    }
  }
  void Put(const char* text) {
    while (*text != '\0' && !Full()) {
      out[used++] = *text++;
    }
  }
  // Stops once the buffer is full, so a huge count costs no more than the buffer's length.
  void Repeat(char c, U64 count) {
    for (; count > 0 && !Full(); --count) {
      out[used++] = c;
    }
  }

private:
  char* out;
  U32 room;
  U32 used;
};

// Digits of `number` in the given radix, most significant first, upper case. The radixes
// in use get a loop each, so that their division is a shift or a multiplication.
int Digits(U64 number, unsigned radix, char (&digits)[64]) {
  static const char kDigits[] = "0123456789ABCDEF";
  // 64 digits are enough for the longest case, a full U64 in binary. The result has no terminator;
  // the returned count gives its length.
  char reversed[64];
  int n = 0;
  switch (radix) {
  case 16:
    // The test comes after the first digit, so that zero yields "0" and not an empty text.
    do {
      reversed[n++] = kDigits[number & 0xF];
      number >>= 4;
    } while (number != 0);
    break;
  case 2:
    do {
      reversed[n++] = static_cast<char>('0' + (number & 1));
      number >>= 1;
    } while (number != 0);
    break;
  case 10:
    do {
      reversed[n++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    break;
  default:
    do {
      reversed[n++] = kDigits[number % radix];
      number /= radix;
    } while (number != 0);
    break;
  }
  for (int i = 0; i < n; ++i) {
    digits[i] = reversed[n - 1 - i];
  }
  return n;
}

// The width is a minimum that leaves out the prefix, and longer numbers are not cut: 5 in binary
// at width 8 gives 0b00000101.
void PutPadded(BoundedText& text, const char* prefix, U64 number, unsigned radix, U64 width) {
  char digits[64];
  const int n = Digits(number, radix, digits);
  text.Put(prefix);
  if (width > static_cast<U64>(n)) {
    text.Repeat('0', width - static_cast<U64>(n));
  }
  for (int i = 0; i < n; ++i) {
    text.Put(digits[i]);
  }
}

void PutHex(BoundedText& text, U64 number, U32 num_data_bits) {
  // Rounds the bits up to whole hex digits: 8 bits give 2 digits, 9 give 3. Widening first keeps
  // the addition from wrapping for a bit count near the U32 limit.
  PutPadded(text, "0x", number, 16, (static_cast<U64>(num_data_bits) + 3) / 4);
}

struct FileHandle {
  std::FILE* file;
  std::string name;
  bool writeFailed;
};

} // namespace

void AnalyzerHelpers::Assert(const char* message) {
  Report(HostReportKind::Assertion, message);
}

AnalyzerHelpers::ReportHandler AnalyzerHelpers::SetReportHandler(ReportHandler handler) {
  // An empty handler restores the default, so Report never calls an empty function.
  if (!handler) {
    handler = DefaultReport;
  }
  std::lock_guard<std::mutex> lock(ReportMutex());
  ReportHandler previous = std::move(CurrentHandler());
  CurrentHandler() = std::move(handler);
  return previous;
}

void AnalyzerHelpers::GetNumberString(U64 number, DisplayBase display_base, U32 num_data_bits,
                                      char* result_string, U32 result_string_max_length) {
  if (result_string == nullptr || result_string_max_length == 0) {
    return;
  }
  BoundedText text(result_string, result_string_max_length);
  const bool printable = number >= 0x20 && number <= 0x7E;
  switch (display_base) {
  case Binary:
    PutPadded(text, "0b", number, 2, num_data_bits);
    break;
  case Hexadecimal:
    PutHex(text, number, num_data_bits);
    break;
  case ASCII:
    if (printable) {
      text.Put(static_cast<char>(number));
    } else {
      PutHex(text, number, num_data_bits);
    }
    break;
  case AsciiHex:
    if (printable) {
      text.Put('\'');
      text.Put(static_cast<char>(number));
      // With 8 data bits, 0x41 becomes 'A' (0x41).
      text.Put("' (");
      PutHex(text, number, num_data_bits);
      text.Put(')');
    } else {
      PutHex(text, number, num_data_bits);
    }
    break;
  case Decimal:
  default:
    PutPadded(text, "", number, 10, 0);
    break;
  }
}

void AnalyzerHelpers::GetTimeString(U64 sample, U64 trigger_sample, U32 sample_rate_hz,
                                    char* result_string, U32 result_string_max_length) {
  if (result_string == nullptr || result_string_max_length == 0) {
    return;
  }
  BoundedText text(result_string, result_string_max_length);
  if (sample_rate_hz == 0) {
    text.Put('?');
    return;
  }
  const bool negative = sample < trigger_sample;
  // Subtracts the smaller from the larger, since an unsigned difference would wrap for samples
  // before the trigger.
  const U64 distance = negative ? trigger_sample - sample : sample - trigger_sample;
  // The fewest decimals for which one sample is at least one unit of the last digit.
  unsigned decimals = 0;
  U64 scale = 1;
  while (scale < sample_rate_hz) {
    scale *= 10;
    ++decimals;
  }
  const U64 seconds = distance / sample_rate_hz;
  const U64 remainder = distance % sample_rate_hz;
  // The product can exceed 64 bits at high rates, hence U128. Division truncates, and the
  // remainder is below the rate, so the fraction stays below scale and never carries into the
  // seconds. At 1,000,000 Hz, a distance of 1,500,000 samples gives 1.500000.
  const U64 fraction = static_cast<U64>(static_cast<U128>(remainder) * scale / sample_rate_hz);
  if (negative) {
    text.Put('-');
  }
  PutPadded(text, "", seconds, 10, 0);
  if (decimals > 0) {
    text.Put('.');
    PutPadded(text, "", fraction, 10, decimals);
  }
}

void* AnalyzerHelpers::StartFile(const char* file_name, bool is_binary) {
  // Both modes write bytes as they are: no line-end translation on any platform.
  static_cast<void>(is_binary);
  std::FILE* file = file_name != nullptr ? std::fopen(file_name, "wb") : nullptr;
  if (file == nullptr) {
    // Read before the message is built, because allocating strings may change errno.
    const int error = file_name != nullptr ? errno : EINVAL;
    const std::string message = std::string("cannot open ") +
                                (file_name != nullptr ? file_name : "(null)") +
                                " for writing: " + std::strerror(error);
    Report(HostReportKind::FileError, message.c_str());
    return nullptr;
  }
  return new FileHandle{file, file_name, false};
}

void AnalyzerHelpers::AppendToFile(const U8* data, U32 data_length, void* file) {
  FileHandle* handle = static_cast<FileHandle*>(file);
  if (handle == nullptr || data == nullptr || data_length == 0) {
    return;
  }
  // Only the first failed write of a file is reported; later calls still try to write.
  if (std::fwrite(data, 1, data_length, handle->file) != data_length && !handle->writeFailed) {
    handle->writeFailed = true;
    const std::string message = "cannot write to " + handle->name + ": " + std::strerror(errno);
    Report(HostReportKind::FileError, message.c_str());
  }
}

void AnalyzerHelpers::EndFile(void* file) {
  FileHandle* handle = static_cast<FileHandle*>(file);
  if (handle == nullptr) {
    return;
  }
  // Buffered data reaches the file only now, so a full disk often shows up here.
  const bool unreported_write_error = std::ferror(handle->file) != 0 && !handle->writeFailed;
  const bool close_failed = std::fclose(handle->file) != 0;
  if (close_failed || unreported_write_error) {
    const std::string message =
        "cannot finish writing " + handle->name + ": " + std::strerror(close_failed ? errno : EIO);
    Report(HostReportKind::FileError, message.c_str());
  }
  // The handle is freed even when closing failed, so the caller must not use the pointer again.
  delete handle;
}

U64 AnalyzerHelpers::AdjustSimulationTargetSample(U64 target_sample, U32 sample_rate,
                                                  U32 simulation_sample_rate) {
  if (sample_rate == 0 || sample_rate == simulation_sample_rate) {
    return target_sample;
  }
  const U128 scaled = static_cast<U128>(target_sample) * simulation_sample_rate;
  // Rounds up, so the result covers at least the same time span: target 10 at rate 3, simulated at
  // rate 2, gives 20 / 3, rounded up to 7. Results beyond 64 bits are clamped to the largest U64.
  const U128 covered = (scaled + sample_rate - 1) / sample_rate;
  return covered > std::numeric_limits<U64>::max() ? std::numeric_limits<U64>::max()
                                                   : static_cast<U64>(covered);
}
