/*
 * Runs outside log readers as shell commands and turns their printed lines into ReadFrame values
 * with one common wording, so that tests can compare readers by plain string equality. Each reader
 * function checks the exit status, splits every line into its fields, converts the stamp with
 * ParseNanos and passes the fields to DescribeFrame, except for python-can, whose script prints
 * the description itself. A line of unexpected shape is recorded as a test failure and skipped,
 * and the frames that could be read are still returned.
 */
#include "LogReaders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "HostFixtures.h"

namespace hostfixtures {

namespace {

// Empty fields are kept, since callers check the field count and then go by position.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) {
    fields.push_back(field);
  }
  // getline yields nothing after a final separator, so the last empty field is added here: "a,b,"
  // gives three fields, not two. An empty line gives none.
  if (!line.empty() && line.back() == separator) {
    fields.emplace_back();
  }
  return fields;
}

// "SECONDS.DIGITS" to nanoseconds, without the rounding of a double.
U64 ParseNanos(const std::string& text) {
  const std::size_t dot = text.find('.');
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  // Pads or cuts the fraction to nine digits, so that it counts nanoseconds: "12.000345" has the
  // fraction 000345000 and becomes 12000345000.
  fraction.resize(9, '0');
  return std::stoull(text.substr(0, dot)) * 1000000000 + std::stoull(fraction);
}

std::vector<U8> HexBytes(const std::string& hex) {
  std::vector<U8> bytes;
  // Takes two digits at a time; a single digit left at the end is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<U8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

} // namespace

std::string DescribeFrame(U32 id, bool extended, bool fd, bool brs, bool esi, bool remote,
                          std::size_t length, const std::vector<U8>& data) {
  char text[96];
  std::snprintf(text, sizeof text, "%X ext=%d fd=%d brs=%d esi=%d rtr=%d len=%zu data=", id,
                extended, fd, brs, esi, remote, length);
  // Copied out first, because the loop reuses the buffer for each byte.
  std::string out = text;
  for (U8 byte : data) {
    std::snprintf(text, sizeof text, "%02X", byte);
    out += text;
  }
  return out;
}

// Asks the same interpreter that ReadWithPythonCan starts, so the answer holds for it too.
bool HavePythonCan() {
  return Shell("/usr/bin/python3 -c 'import can'").status == 0;
}

bool HaveProgram(const char* name) {
  // command -v is part of the shell and succeeds when the name can be run.
  return Shell(std::string("command -v ") + name).status == 0;
}

std::vector<ReadFrame> ReadWithPythonCan(const std::string& kind, const std::string& path,
                                         const std::string& channel, std::string* blf_header) {
  const RunResult run = Shell("/usr/bin/python3 '" + std::string(CANFD_SOURCE_DIR) +
                              "/tests/host/tools/read_log.py' " + kind + " '" + path + "'");
  // A non-fatal check, as gtest's fatal ones cannot be used in a function that returns a value.
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<ReadFrame> frames;
  for (const std::string& line : Lines(run.out)) {
    if (line.rfind("start ", 0) == 0) {
      if (blf_header != nullptr) {
        *blf_header = line;
      }
      continue;
    }
    const std::size_t blank = line.find(' ');
    // Searched from the right, since the channel is the last item. In "1.5 error channel=0" the
    // blank is at 3 and this at 9, so the frame text is the five characters from 4, "error", and
    // the channel starts nine further on.
    const std::size_t at = line.rfind(" channel=");
    if (blank == std::string::npos || at == std::string::npos || at < blank) {
      ADD_FAILURE() << kind << " read by python-can: " << line;
      continue;
    }
    // python-can's candump reader gives its error frames no channel.
    const bool unnamed = kind == "candump" && line.find(" error ") != std::string::npos;
    EXPECT_EQ(line.substr(at + 9), unnamed ? "None" : channel) << kind << ": " << line;
    frames.push_back({ParseNanos(line.substr(0, blank)), line.substr(blank + 1, at - blank - 1)});
  }
  return frames;
}

std::vector<ReadFrame> ReadWithAsc2log(const std::string& asc, const std::string& iface) {
  const RunResult run = Shell("asc2log -I '" + asc + "'");
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<ReadFrame> frames;
  U64 first = 0;
  for (const std::string& line : Lines(run.out)) {
    std::istringstream in(line);
    std::string time;
    std::string name;
    std::string text;
    in >> time >> name >> text;
    if (time.size() < 3 || text.empty()) {
      ADD_FAILURE() << "asc2log printed: " << line;
      continue;
    }
    EXPECT_EQ(name, iface) << line;
    // The stamp stands in parentheses, which are cut off here; the size check above ensures that
    // something is left between them.
    const U64 nanos = ParseNanos(time.substr(1, time.size() - 2));
    if (frames.empty()) {
      first = nanos;
    }
    const std::size_t hash = text.find('#');
    const U32 id = static_cast<U32>(std::stoul(text.substr(0, hash), nullptr, 16));
    std::string data = text.substr(hash + 1);
    // This bit is SocketCAN's error flag in the identifier. It is tested first, as the data of
    // such a line describes an error and not a payload.
    if ((id & 0x20000000u) != 0) {
      frames.push_back({nanos - first, "error"});
      continue;
    }
    bool fd = false;
    int flags = 0;
    // A second # marks an FD frame and is followed by one flags digit: in 123##3112233 the flags
    // are 3, both BRS and ESI, and the data is 112233.
    if (!data.empty() && data[0] == '#') {
      fd = true;
      flags = std::stoi(data.substr(1, 1), nullptr, 16);
      data = data.substr(2);
    }
    const bool remote = !data.empty() && data[0] == 'R';
    const std::vector<U8> bytes = remote ? std::vector<U8>{} : HexBytes(data);
    // A remote frame writes R and, if not zero, its length: R3 asks for three bytes, a bare R for
    // none.
    const std::size_t length =
        remote ? (data.size() > 1 ? std::stoul(data.substr(1)) : 0) : bytes.size();
    frames.push_back(
        {nanos - first, DescribeFrame(id & 0x1FFFFFFFu, hash == 8, fd, (flags & 1) != 0,
                                      (flags & 2) != 0, remote, length, bytes)});
  }
  return frames;
}

// The field numbers used below follow the order of the -e options, so a change to the command has
// to be made in the indices and the count too.
std::vector<ReadFrame> ReadPcapWithTshark(const std::string& pcap) {
  const RunResult run = Shell("tshark -r '" + pcap +
                              "' -T fields -E separator=, -e frame.time_epoch -e frame.len "
                              "-e can.id -e can.flags.xtd -e can.flags.rtr -e can.len "
                              "-e canfd.flags.brs -e canfd.flags.esi -e data.data "
                              "-e can.flags.err");
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<ReadFrame> frames;
  for (const std::string& line : Lines(run.out)) {
    const std::vector<std::string> f = Split(line, ',');
    if (f.size() != 10) {
      ADD_FAILURE() << "tshark printed: " << line;
      continue;
    }
    // Comes before the number conversions, because std::stoul throws on a field that is empty.
    if (f[9] == "1") {
      frames.push_back({ParseNanos(f[0]), "error"});
      continue;
    }
    // tshark shows a remote frame's requested length as zero bytes; the frame has none.
    const std::vector<U8> data = f[4] == "1" ? std::vector<U8>{} : HexBytes(f[8]);
    frames.push_back(
        {ParseNanos(f[0]),
         DescribeFrame(static_cast<U32>(std::stoul(f[2])), f[3] == "1", f[1] == "72", f[6] == "1",
                       f[7] == "1", f[4] == "1", std::stoul(f[5]), data)});
  }
  return frames;
}

// The six fields follow the -e options in order. FD, BRS and ESI are passed as false, so expected
// frames have to be described as classic ones as well.
std::vector<ReadFrame> ReadBlfWithTshark(const std::string& blf, U64 start_nanos) {
  const RunResult run = Shell("tshark -r '" + blf +
                              "' -T fields -E separator=, -e frame.time_epoch -e can.id "
                              "-e can.flags.xtd -e can.flags.rtr -e can.len -e data.data");
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<ReadFrame> frames;
  for (const std::string& line : Lines(run.out)) {
    const std::vector<std::string> f = Split(line, ',');
    if (f.size() != 6) {
      ADD_FAILURE() << "tshark printed: " << line;
      continue;
    }
    const bool remote = f[3] == "1";
    const std::vector<U8> data = remote ? std::vector<U8>{} : HexBytes(f[5]);
    // The subtraction is unsigned: a stamp earlier than start_nanos would wrap to a huge value.
    frames.push_back({ParseNanos(f[0]) - start_nanos,
                      DescribeFrame(static_cast<U32>(std::stoul(f[1])), f[2] == "1", false, false,
                                    false, remote, std::stoul(f[4]), data)});
  }
  return frames;
}

} // namespace hostfixtures
