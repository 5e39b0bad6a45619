// The decoded bus as a candump log and as a pcap file, read back by tools of their own:
// python-can's candump log reader and tshark. The frames must come back as sent: the
// demo's cycle, the real recordings, and encoder traffic of every frame kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "BusLog.h"
#include "CanTestEncoder.h"
#include "HostFixtures.h"
#include "MixedTraffic.h"

using namespace hostfixtures;

namespace {

// A frame as a reader reports it: "ID ext=E fd=F brs=B esi=S rtr=R len=N data=HEX",
// the identifier in hexadecimal without leading zeros.
std::string Describe(U32 id, bool extended, bool fd, bool brs, bool esi, bool remote,
                     std::size_t length, const std::vector<U8>& data) {
  char text[96];
  std::snprintf(text, sizeof text, "%X ext=%d fd=%d brs=%d esi=%d rtr=%d len=%zu data=", id,
                extended, fd, brs, esi, remote, length);
  std::string out = text;
  for (U8 byte : data) {
    std::snprintf(text, sizeof text, "%02X", byte);
    out += text;
  }
  return out;
}

struct Read {
  double time;
  std::string frame; // as Describe writes it
};

std::string PythonWithCan() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    if (Shell(std::string(python) + " -c 'import can'").status == 0) {
      return python;
    }
  }
  return "";
}

std::string ScriptPath() {
  return std::string(CANFD_SOURCE_DIR) + "/tests/host/tools/read_candump_log.py";
}

// python-can's CanutilsLogReader over the log; every frame must name the interface.
std::vector<Read> ReadWithPythonCan(const std::string& python, const std::string& log,
                                    const std::string& iface) {
  const RunResult run = Shell(python + " '" + ScriptPath() + "' '" + log + "'");
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<Read> frames;
  for (const std::string& line : Lines(run.out)) {
    std::istringstream in(line);
    Read read{};
    std::string channel;
    in >> read.time >> channel >> std::ws;
    std::getline(in, read.frame);
    EXPECT_EQ(channel, iface) << line;
    frames.push_back(read);
  }
  return frames;
}

bool HaveTshark() {
  return Shell("tshark --version").status == 0;
}

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) {
    fields.push_back(field);
  }
  if (!line.empty() && line.back() == separator) {
    fields.emplace_back();
  }
  return fields;
}

// tshark's SocketCAN dissector over the file. A canfd_frame record is 72 bytes long.
std::vector<Read> ReadWithTshark(const std::string& pcap) {
  const RunResult run = Shell("tshark -r '" + pcap +
                              "' -T fields -E separator=, -e frame.time_epoch -e frame.len "
                              "-e can.id -e can.flags.xtd -e can.flags.rtr -e can.len "
                              "-e canfd.flags.brs -e canfd.flags.esi -e data.data");
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<Read> frames;
  for (const std::string& line : Lines(run.out)) {
    const std::vector<std::string> f = Split(line, ',');
    if (f.size() != 9) {
      ADD_FAILURE() << "tshark printed: " << line;
      continue;
    }
    // tshark shows a remote frame's requested length as zero bytes; the frame has none.
    std::vector<U8> data;
    for (std::size_t i = 0; f[4] != "1" && i + 1 < f[8].size(); i += 2) {
      data.push_back(static_cast<U8>(std::stoul(f[8].substr(i, 2), nullptr, 16)));
    }
    frames.push_back(
        {std::stod(f[0]), Describe(static_cast<U32>(std::stoul(f[2])), f[3] == "1", f[1] == "72",
                                   f[6] == "1", f[7] == "1", f[4] == "1", std::stoul(f[5]), data)});
  }
  return frames;
}

// The payload of each record of a pcap file with nanosecond time stamps, written in
// this machine's byte order, checking its header on the way.
std::vector<std::string> PcapRecords(const std::string& path) {
  const std::string file = ReadFile(path);
  std::vector<std::string> records;
  auto word = [&file](std::size_t at) {
    U32 value = 0;
    std::memcpy(&value, file.data() + at, sizeof value);
    return value;
  };
  if (file.size() < 24 || word(0) != 0xA1B23C4Du || word(20) != 227) {
    ADD_FAILURE() << path << ": not a nanosecond pcap file of link type 227";
    return records;
  }
  for (std::size_t at = 24; at + 16 <= file.size();) {
    const U32 length = word(at + 8);
    records.push_back(file.substr(at + 16, length));
    at += 16 + length;
  }
  return records;
}

struct Source {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> frames; // as Describe writes them
  // Where the test knows them, the first and last instant of each frame's SOF bit.
  std::vector<std::pair<double, double>> sofBits;
  U64 leftOut;
};

std::vector<U8> Counting(std::size_t count) {
  std::vector<U8> bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes.push_back(static_cast<U8>(i));
  }
  return bytes;
}

Source DemoSource() {
  // One cycle: two data frames with bytes 00 to 07, one broken off by an error flag,
  // then the two identifiers' remote frames.
  const std::vector<U8> payload = Counting(8);
  return {"demo",
          {"demo"},
          {Describe(0x07B, false, false, false, false, false, 8, payload),
           Describe(0x141, true, false, false, false, false, 8, payload),
           Describe(0x07B, false, false, false, false, true, 0, {}),
           Describe(0x141, true, false, false, false, true, 0, {})},
          {},
          1};
}

Source RecordingSource(const char* file, bool extended, bool brs, std::size_t bytes) {
  // Identifier 0x42, bytes counting up from 0, sent error active.
  return {file,
          {"decode", SharedCapture(file).string(), "--header-rate", "1M", "--data-rate", "2M"},
          {Describe(0x42, extended, true, brs, false, false, bytes, Counting(bytes))},
          {},
          0};
}

Source MixedSource(const std::string& vcd, const MixedTraffic& traffic) {
  Source source{"mixed", {"decode", vcd, "--channel", "rx", "--data-rate", "4M"}, {}, {}, 1};
  for (const SentFrame& sent : traffic.frames) {
    if (sent.crcFlipped) {
      continue;
    }
    const cantest::FrameSpec& s = sent.spec;
    const std::size_t length = s.remote ? static_cast<std::size_t>(s.dlc) : s.data.size();
    source.frames.push_back(Describe(s.id, s.extended, s.fd, s.fd && s.brs, s.fd && s.esiRecessive,
                                     s.remote, length, s.data));
    source.sofBits.emplace_back(static_cast<double>(sent.sofFirstSample) / kReferenceRate,
                                static_cast<double>(sent.sofLastSample) / kReferenceRate);
  }
  return source;
}

class HostBusLog : public ::testing::Test {
protected:
  void SetUp() override {
    traffic = MixedLine(false);
    WriteFile(dir.Path("mixed.vcd"), VcdText(traffic.line, "10 ns", 1));
    sources = {DemoSource(),
               RecordingSource("can_fd_std_brs_8.sr", false, true, 8),
               RecordingSource("can_fd_ext_brs_64.sr", true, true, 64),
               RecordingSource("can_fd_std_without_brs_8.sr", false, false, 8),
               RecordingSource("can_fd_ext_without_brs_64.sr", true, false, 64),
               MixedSource(dir.Path("mixed.vcd"), traffic)};
  }

  // Decodes the source into both formats: the candump log into `log`, the pcap file
  // into `pcap`. False when a recording is missing.
  bool Write(const Source& source, const std::string& log, const std::string& pcap) {
    if (source.args[0] == "decode" && !std::filesystem::exists(source.args[1])) {
      std::cout << "no recording " << source.args[1] << ", skipped\n";
      return false;
    }
    std::vector<std::string> args = source.args;
    args.insert(args.end(), {"--format", "candump", "--iface", "vcan1", "--pcap", pcap});
    const RunResult run = Canfd(args);
    EXPECT_EQ(run.status, 0) << source.name << ": " << run.err;
    EXPECT_EQ(run.err, source.leftOut == 0
                           ? std::string()
                           : "canfd: " + std::to_string(source.leftOut) +
                                 " frame left out of the log: cut short, ended by an error "
                                 "frame or failing a check\n")
        << source.name;
    WriteFile(log, run.out);
    return true;
  }

  static void ExpectFrames(const Source& source, const std::vector<Read>& read, double resolution,
                           const char* reader) {
    std::vector<std::string> frames;
    for (const Read& r : read) {
      frames.push_back(r.frame);
    }
    EXPECT_EQ(frames, source.frames) << source.name << " read by " << reader;
    for (std::size_t i = 0; i < read.size(); ++i) {
      if (i > 0) {
        EXPECT_GT(read[i].time, read[i - 1].time) << source.name << " read by " << reader;
      }
      if (i < source.sofBits.size()) {
        // The stamp is the instant the decoder read SOF, cut to the format's resolution.
        const auto [first, last] = source.sofBits[i];
        EXPECT_GE(read[i].time, first - resolution - 0.5 / kReferenceRate)
            << source.name << " frame " << i << " read by " << reader;
        EXPECT_LE(read[i].time, last + 0.5 / kReferenceRate)
            << source.name << " frame " << i << " read by " << reader;
      }
    }
  }

  TempDir dir;
  MixedTraffic traffic;
  std::vector<Source> sources;
};

TEST_F(HostBusLog, PythonCanReadsTheCandumpLog) {
  const std::string python = PythonWithCan();
  if (python.empty()) {
    GTEST_SKIP() << "python3 with python-can is not installed (Debian package python3-can)";
  }
  for (const Source& source : sources) {
    const std::string log = dir.Path(source.name + ".log");
    if (Write(source, log, dir.Path(source.name + ".pcap"))) {
      ExpectFrames(source, ReadWithPythonCan(python, log, "vcan1"), 1e-6, "python-can");
    }
  }
}

TEST_F(HostBusLog, TsharkReadsThePcapFile) {
  if (!HaveTshark()) {
    GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
  }
  for (const Source& source : sources) {
    const std::string pcap = dir.Path(source.name + ".pcap");
    if (!Write(source, dir.Path(source.name + ".log"), pcap)) {
      continue;
    }
    ExpectFrames(source, ReadWithTshark(pcap), 1e-9, "tshark");
    // What tshark does not show: classic frames as can_frame records with pad, res and
    // len8_dlc zero; FD frames as canfd_frame records marked FDF.
    for (const std::string& record : PcapRecords(pcap)) {
      ASSERT_TRUE(record.size() == 16 || record.size() == 72) << source.name;
      if (record.size() == 16) {
        EXPECT_EQ(record.substr(5, 3), std::string(3, '\0')) << source.name;
      } else {
        EXPECT_EQ(record[5] & 0x04, 0x04) << source.name;
        EXPECT_EQ(record.substr(6, 2), std::string(2, '\0')) << source.name;
      }
    }
  }
}

// The line format itself, where the readers are lenient: identifier digits, remote
// frames' DLC, the FD flags nibble, the time from the sample rate.
TEST(HostBusLogFormat, CandumpLines) {
  struct Case {
    canfdhost::LoggedFrame frame;
    U32 rate;
    const char* line;
  };
  auto frame = [](U32 id, bool extended, bool fd, bool remote, std::vector<U8> data) {
    canfdhost::LoggedFrame f;
    f.identifier = id;
    f.extended = extended;
    f.fd = fd;
    f.remote = remote;
    f.length = static_cast<U8>(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
  };
  canfdhost::LoggedFrame late = frame(0x7FF, false, false, false, {0xAB});
  late.sofSample = 123456789; // 3.086419725 s at 40 MHz
  canfdhost::LoggedFrame remote3 = frame(0x3A5, false, false, true, {});
  remote3.length = 3;
  canfdhost::LoggedFrame both = frame(0x1FFFFFFF, true, true, false, {0x01, 0x02});
  both.brs = true;
  both.esi = true;
  canfdhost::LoggedFrame esi = frame(0x001, false, true, false, {});
  esi.esi = true;
  const std::vector<Case> cases = {
      {frame(0x07B, false, false, false, {0x00, 0xFF}), 1000000, "(0.000000) can0 07B#00FF"},
      {late, 40000000, "(3.086419) can0 7FF#AB"},
      {frame(0x141, true, false, false, {}), 1000000, "(0.000000) can0 00000141#"},
      {frame(0x3A5, false, false, true, {}), 1000000, "(0.000000) can0 3A5#R"},
      {remote3, 1000000, "(0.000000) can0 3A5#R3"},
      {frame(0x042, false, true, false, {0x10}), 1000000, "(0.000000) can0 042##010"},
      {both, 1000000, "(0.000000) can0 1FFFFFFF##30102"},
      {esi, 1000000, "(0.000000) can0 001##2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canfdhost::CandumpLine(c.frame, c.rate, "can0"), c.line);
  }
}

// Bad output paths and options: one line on standard error, nothing on standard output.
TEST(HostBusLogErrors, OneLineAndAnExitStatus) {
  TempDir scratch;
  const std::string dir = scratch.Path("d");
  std::filesystem::create_directory(dir);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"demo", "--pcap", dir + "/no/such/dir/out.pcap"},
       1,
       "canfd: error: " + dir +
           "/no/such/dir/out.pcap: cannot write the pcap file: No such file or directory\n"},
      {{"demo", "--pcap", dir},
       1,
       "canfd: error: " + dir + ": cannot write the pcap file: is a directory\n"},
      {{"demo", "--format", "candump", "--iface", "can 0"},
       2,
       "canfd: error: --iface: 'can 0' is not an interface name (no blanks, parentheses or "
       "'#')\n"},
      {{"demo", "--format", "candump", "--iface", ""},
       2,
       "canfd: error: --iface: '' is not an interface name (no blanks, parentheses or '#')\n"},
      {{"demo", "--format", "candump", "--only-errors"},
       2,
       "canfd: error: --only-errors lists the records of failing frames, which a candump log "
       "leaves out; use it with --format table or jsonl\n"},
  };
  for (const Case& c : cases) {
    const RunResult run = Canfd(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/no")) << "nothing left behind";
}

} // namespace
