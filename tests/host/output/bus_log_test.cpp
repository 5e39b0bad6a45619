// The decoded bus in every log canfd writes (candump, pcap, ASC, BLF, TRC), read back by
// tools of their own: python-can's readers, tshark and can-utils' asc2log. The frames
// and error frames must come back as sent, in the same order and at the same instants in
// every file: the demo's cycle, the real recordings, and encoder traffic of every frame
// kind with error flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "BusLog.h"
#include "CanTestEncoder.h"
#include "HostFixtures.h"
#include "LogReaders.h"
#include "MixedTraffic.h"

using namespace hostfixtures;

namespace {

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

// A frame or error frame the logs must hold and, where the test knows it, the span its
// stamp must lie in: the SOF bit of a frame, the error flag of an error frame.
struct Expected {
  std::string frame; // as DescribeFrame writes it, or "error"
  std::pair<double, double> span{-1, -1};
};

struct Source {
  std::string name;
  std::vector<std::string> args;
  std::vector<Expected> expected;
  U64 leftOut; // frames cut short, ended by an error frame or failing a check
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
          {{DescribeFrame(0x07B, false, false, false, false, false, 8, payload)},
           {DescribeFrame(0x141, true, false, false, false, false, 8, payload)},
           {"error"},
           {DescribeFrame(0x07B, false, false, false, false, true, 0, {})},
           {DescribeFrame(0x141, true, false, false, false, true, 0, {})}},
          1};
}

Source RecordingSource(const char* file, bool extended, bool brs, std::size_t bytes) {
  // Identifier 0x42, bytes counting up from 0, sent error active.
  return {file,
          {"decode", SharedCapture(file).string(), "--header-rate", "1M", "--data-rate", "2M"},
          {{DescribeFrame(0x42, extended, true, brs, false, false, bytes, Counting(bytes))}},
          0};
}

Expected Sent(const cantest::FrameSpec& s, const cantest::PlacedBit& sof) {
  const std::size_t length = s.remote ? static_cast<std::size_t>(s.dlc) : s.data.size();
  return {DescribeFrame(s.id, s.extended, s.fd, s.fd && s.brs, s.fd && s.esiRecessive, s.remote,
                        length, s.data),
          {static_cast<double>(sof.startSample) / kReferenceRate,
           static_cast<double>(sof.endSample) / kReferenceRate}};
}

Source MixedSource(const std::string& vcd, const MixedTraffic& traffic) {
  Source source{"mixed", {"decode", vcd, "--channel", "rx", "--data-rate", "4M"}, {}, 1};
  for (const SentFrame& sent : traffic.frames) {
    if (!sent.crcFlipped) {
      cantest::PlacedBit sof{};
      sof.startSample = sent.sofFirstSample;
      sof.endSample = sent.sofLastSample;
      source.expected.push_back(Sent(sent.spec, sof));
    }
  }
  return source;
}

// Encoder traffic with error flags: an FD frame broken off in its data field, a flag
// right after a SOF (no identifier read), and frames of other kinds around them.
Source ErrorsSource(const std::string& vcd) {
  cantest::BusTiming timing{kReferenceRate, 1e6, 4e6};
  cantest::BusWriter bus(timing);
  Source source{"errors", {"decode", vcd, "--channel", "rx", "--data-rate", "4M"}, {}, 1};
  auto frame = [](U32 id, bool extended, bool fd, bool brs, bool esi, std::size_t bytes) {
    cantest::FrameSpec spec;
    spec.id = id;
    spec.extended = extended;
    spec.fd = fd;
    spec.brs = brs;
    spec.esiRecessive = esi;
    for (std::size_t i = 0; i < bytes; ++i) {
      spec.data.push_back(static_cast<U8>(0x3C + 7 * i));
    }
    return spec;
  };
  auto send = [&](const cantest::FrameSpec& spec) {
    source.expected.push_back(Sent(spec, bus.WriteFrame(spec).front()));
    bus.Idle(12);
  };
  // The flag follows a recessive bit, so the six dominant bits are the flag's own.
  auto break_off = [&](const cantest::FrameSpec& spec, std::size_t cut) {
    const cantest::EncodedFrame encoded = cantest::EncodeFrame(spec);
    while (cut > 1 && !encoded.bits[cut - 1].recessive) {
      --cut;
    }
    const std::vector<cantest::PlacedBit> bits = bus.WriteFrameWithError(spec, cut);
    source.expected.push_back({"error",
                               {static_cast<double>(bits[cut].startSample) / kReferenceRate,
                                static_cast<double>(bits[cut + 5].endSample) / kReferenceRate}});
    bus.Idle(12);
    return encoded;
  };
  bus.Idle(12);
  send(frame(0x123, false, false, false, false, 3));
  const cantest::FrameSpec broken = frame(0x0AB, false, true, true, false, 12);
  break_off(broken, cantest::IndexOfBit(cantest::EncodeFrame(broken), cantest::BitKind::Data, 20));
  send(frame(0x1234567, true, true, false, true, 20));
  // SOF, then the flag: the decoder reads no identifier.
  const cantest::FrameSpec lone = frame(0x555, false, false, false, false, 1);
  const std::vector<cantest::PlacedBit> bits = bus.WriteFrameWithError(lone, 1);
  source.expected.push_back({"error",
                             {static_cast<double>(bits[0].startSample) / kReferenceRate,
                              static_cast<double>(bits[6].endSample) / kReferenceRate}});
  bus.Idle(12);
  cantest::FrameSpec remote = frame(0x00ABCDEF, true, false, false, false, 0);
  remote.remote = true;
  remote.dlc = 2;
  send(remote);
  send(frame(0x7FF, false, false, false, false, 8));
  send(frame(0x0F0, false, true, true, true, 64));
  WriteFile(vcd, VcdText(bus.Finish(10), "10 ns", 1));
  return source;
}

// The Unix time the logs' headers name (SOURCE_DATE_EPOCH): 24 December 2025 17:51:44.
constexpr U64 kEpoch = 1766598704;

struct Files {
  std::string candump, pcap, asc, blf, trc;
};

class HostBusLog : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("SOURCE_DATE_EPOCH", std::to_string(kEpoch).c_str(), 1);
    traffic = MixedLine(false);
    WriteFile(dir.Path("mixed.vcd"), VcdText(traffic.line, "10 ns", 1));
    sources = {DemoSource(),
               RecordingSource("can_fd_std_brs_8.sr", false, true, 8),
               RecordingSource("can_fd_ext_brs_64.sr", true, true, 64),
               RecordingSource("can_fd_std_without_brs_8.sr", false, false, 8),
               RecordingSource("can_fd_ext_without_brs_64.sr", true, false, 64),
               MixedSource(dir.Path("mixed.vcd"), traffic),
               ErrorsSource(dir.Path("errors.vcd"))};
  }
  void TearDown() override { unsetenv("SOURCE_DATE_EPOCH"); }

  // Decodes the source once into every log, error frames included, on channel 2 and
  // interface vcan1. False when a recording is missing.
  bool Write(const Source& source, Files& files) {
    if (source.args[0] == "decode" && !std::filesystem::exists(source.args[1])) {
      std::cout << "no recording " << source.args[1] << ", skipped\n";
      return false;
    }
    const std::string base = dir.Path(source.name);
    files = {base + ".log", base + ".pcap", base + ".asc", base + ".blf", base + ".trc"};
    std::vector<std::string> args = source.args;
    args.insert(args.end(),
                {"--format", "candump", "--iface", "vcan1", "--log-errors", "--log-channel", "2",
                 "--pcap", files.pcap, "--asc", files.asc, "--blf", files.blf, "--trc", files.trc});
    const RunResult run = Canfd(args);
    EXPECT_EQ(run.status, 0) << source.name << ": " << run.err;
    EXPECT_EQ(run.err, source.leftOut == 0
                           ? std::string()
                           : "canfd: " + std::to_string(source.leftOut) +
                                 " frame left out of the log: cut short, ended by an error "
                                 "frame or failing a check\n")
        << source.name;
    WriteFile(files.candump, run.out);
    return true;
  }

  // What a reader gives of the expected list: `keep` says which entries it reads, and
  // `as_read` how it hands them over.
  using Keep = bool (*)(const Expected&);
  static bool All(const Expected&) { return true; }
  static bool FramesOnly(const Expected& e) { return e.frame != "error"; }

  // The frames in order; each stamp inside its span, cut to the format's resolution
  // (nanoseconds); and the same instant as the candump log gives, to the coarser of the
  // two resolutions.
  // `noise` is what the reader may add or take away (nanoseconds).
  void ExpectFrames(const Source& source, const std::vector<ReadFrame>& read, U64 resolution,
                    const char* reader, Keep keep = All,
                    std::string (*as_read)(const std::string&) = nullptr, U64 noise = 0) {
    std::vector<std::string> want;
    std::vector<const Expected*> kept;
    for (const Expected& e : source.expected) {
      if (keep(e)) {
        want.push_back(as_read != nullptr ? as_read(e.frame) : e.frame);
        kept.push_back(&e);
      }
    }
    std::vector<std::string> got;
    for (const ReadFrame& r : read) {
      got.push_back(r.frame);
    }
    ASSERT_EQ(got, want) << source.name << " read by " << reader;
    const double slack = 0.5 / kReferenceRate + 1e-9;
    for (std::size_t i = 0; i < read.size(); ++i) {
      const double time = static_cast<double>(read[i].nanos) * 1e-9;
      if (i > 0) {
        EXPECT_GT(read[i].nanos, read[i - 1].nanos) << source.name << " read by " << reader;
      }
      const auto [first, last] = kept[i]->span;
      const double blur = static_cast<double>(noise) * 1e-9;
      if (first >= 0) {
        EXPECT_GE(time, first - static_cast<double>(resolution) * 1e-9 - slack - blur)
            << source.name << " entry " << i << " read by " << reader;
        EXPECT_LE(time, last + slack + blur)
            << source.name << " entry " << i << " read by " << reader;
      }
      const auto micros = candumpMicros.find(kept[i]);
      if (micros == candumpMicros.end()) {
        continue;
      }
      if (noise == 0) {
        EXPECT_EQ(read[i].nanos / std::max<U64>(resolution, 1000), micros->second)
            << source.name << " entry " << i << " read by " << reader
            << ": not the candump log's instant";
      } else {
        EXPECT_GE(read[i].nanos + noise, micros->second * 1000)
            << source.name << " entry " << i << " read by " << reader;
        EXPECT_LT(read[i].nanos, micros->second * 1000 + 1000 + noise)
            << source.name << " entry " << i << " read by " << reader;
      }
    }
  }

  // Remembers the candump log's stamps (microseconds) of the source's entries.
  void TakeCandumpTimes(const Source& source, const std::vector<ReadFrame>& read) {
    candumpMicros.clear();
    for (std::size_t i = 0; i < read.size() && i < source.expected.size(); ++i) {
      candumpMicros[&source.expected[i]] = read[i].nanos / 1000;
    }
  }

  TempDir dir;
  MixedTraffic traffic;
  std::vector<Source> sources;
  std::map<const Expected*, U64> candumpMicros;
};

// python-can reads the candump log, the ASC and BLF logs whole, and the DT rows of the
// TRC trace (its reader of version 2.1 passes over every other row type).
TEST_F(HostBusLog, PythonCanReadsEveryLog) {
  if (!HavePythonCan()) {
    GTEST_SKIP() << "python3 with python-can is not installed (Debian package python3-can)";
  }
  for (const Source& source : sources) {
    Files files;
    if (!Write(source, files)) {
      continue;
    }
    const std::vector<ReadFrame> candump = ReadWithPythonCan("candump", files.candump, "vcan1");
    ExpectFrames(source, candump, 1000, "python-can candump");
    TakeCandumpTimes(source, candump);
    ExpectFrames(source, ReadWithPythonCan("asc", files.asc, "1"), 1000, "python-can ASC");
    // python-can adds the header's start to each stamp in a double, which keeps the
    // nanoseconds to about a quarter of a microsecond.
    std::string header;
    ExpectFrames(source, ReadWithPythonCan("blf", files.blf, "1", &header), 1, "python-can BLF",
                 All, nullptr, 500);
    EXPECT_EQ(header, "start " + std::to_string(kEpoch) + ".000 objects " +
                          std::to_string(source.expected.size()) + " size " +
                          std::to_string(std::filesystem::file_size(files.blf)))
        << source.name;
    ExpectFrames(source, ReadWithPythonCan("trc", files.trc, "2"), 1000, "python-can TRC",
                 [](const Expected& e) {
                   return e.frame != "error" && e.frame.find(" fd=0") != std::string::npos &&
                          e.frame.find(" rtr=0") != std::string::npos;
                 });
  }
}

TEST_F(HostBusLog, TsharkReadsThePcapAndBlfFiles) {
  if (!HaveProgram("tshark")) {
    GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
  }
  for (const Source& source : sources) {
    Files files;
    if (!Write(source, files)) {
      continue;
    }
    ExpectFrames(source, ReadPcapWithTshark(files.pcap), 1, "tshark pcap");
    // tshark 4.0 passes over CAN_ERROR_EXT objects and drops the FD flags of
    // CAN_FD_MESSAGE_64 ones (README, "Log files").
    ExpectFrames(source, ReadBlfWithTshark(files.blf, kEpoch * 1000000000), 1, "tshark BLF",
                 FramesOnly, [](const std::string& frame) {
                   std::string classic = frame;
                   for (const char* flag : {" fd=", " brs=", " esi="}) {
                     classic[classic.find(flag) + std::strlen(flag)] = '0';
                   }
                   return classic;
                 });
    // What tshark does not show: classic frames as can_frame records with pad, res and
    // len8_dlc zero; FD frames as canfd_frame records marked FDF; error frames with the
    // error flag and the classes protocol violation and bus error.
    for (const std::string& record : PcapRecords(files.pcap)) {
      ASSERT_TRUE(record.size() == 16 || record.size() == 72) << source.name;
      if (record.size() == 72) {
        EXPECT_EQ(record[5] & 0x04, 0x04) << source.name;
        EXPECT_EQ(record.substr(6, 2), std::string(2, '\0')) << source.name;
      } else if ((record[0] & 0x20) != 0) {
        EXPECT_EQ(record.substr(0, 5), std::string("\x20\x00\x00\x88\x08", 5)) << source.name;
      } else {
        EXPECT_EQ(record.substr(5, 3), std::string(3, '\0')) << source.name;
      }
    }
  }
}

TEST_F(HostBusLog, Asc2logReadsTheAscLog) {
  if (!HaveProgram("asc2log")) {
    GTEST_SKIP() << "asc2log is not installed (Debian package can-utils)";
  }
  for (const Source& source : sources) {
    Files files;
    if (!Write(source, files)) {
      continue;
    }
    // asc2log counts from its first line; the candump log gives that line's instant.
    std::vector<ReadFrame> candump;
    for (const std::string& line : Lines(ReadFile(files.candump))) {
      const U64 micros = std::stoull(line.substr(1, line.find('.') - 1)) * 1000000 +
                         std::stoull(line.substr(line.find('.') + 1, 6));
      candump.push_back({micros * 1000, ""});
    }
    ASSERT_FALSE(candump.empty()) << source.name;
    TakeCandumpTimes(source, candump);
    std::vector<ReadFrame> read = ReadWithAsc2log(files.asc, "can1");
    for (ReadFrame& r : read) {
      r.nanos += candump.front().nanos;
    }
    ExpectFrames(source, read, 1000, "asc2log");
  }
}

// The error frames' codes, which the readers above do not show: the FD frame broken off
// in its data field, then the flag after a lone SOF.
TEST_F(HostBusLog, ErrorFrameCodesInEveryLog) {
  Files files;
  ASSERT_TRUE(Write(sources.back(), files));
  std::vector<std::string> errors;
  for (const std::string& line : Lines(ReadFile(files.candump))) {
    if (line.find("#0000") != std::string::npos && line.find(" 20000088#") != std::string::npos) {
      errors.push_back(line.substr(line.find(' ') + 1));
    }
  }
  // Stuff errors (type 04) in the data field (location 0A) and of no known field (00).
  EXPECT_EQ(errors, (std::vector<std::string>{"vcan1 20000088#0000040A00000000",
                                              "vcan1 20000088#0000040000000000"}));
  std::vector<std::string> rows;
  for (const std::string& line : Lines(ReadFile(files.trc))) {
    if (line.find(" ER ") != std::string::npos) {
      rows.push_back(line.substr(line.find(" ER ")));
    }
  }
  EXPECT_EQ(rows, (std::vector<std::string>{" ER  2        - Rx -  5    04 01 0A 00 00\r",
                                            " ER  2        - Rx -  5    04 01 00 00 00\r"}));
  std::vector<std::string> lines;
  for (const std::string& line : Lines(ReadFile(files.asc))) {
    if (line.find("ErrorFrame") != std::string::npos) {
      lines.push_back(line.substr(line.find(' ', line.find_first_not_of(' '))));
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{" 2  ErrorFrame", " 2  ErrorFrame"}));
}

// Without --log-errors the logs hold frames only and count the error frames of no
// frame among those left out.
TEST_F(HostBusLog, ErrorFramesOnlyWhenAsked) {
  const std::string asc = dir.Path("errors.asc");
  const RunResult run = Canfd({"decode", dir.Path("errors.vcd"), "--channel", "rx", "--data-rate",
                               "4M", "--format", "candump", "--asc", asc});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "canfd: 2 frames left out of the log: cut short, ended by an error frame "
                     "or failing a check\n");
  EXPECT_EQ(run.out.find("20000088"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(asc).find("ErrorFrame"), std::string::npos);
  std::size_t frames = 0;
  for (const Expected& e : sources.back().expected) {
    frames += FramesOnly(e) ? 1 : 0;
  }
  EXPECT_EQ(Lines(run.out).size(), frames);
}

// A line decoded in pieces gives the same logs, byte for byte, as one analysis of the
// whole line, whatever the output beside them; long enough that JSON lines print pieces
// while later ones still decode.
TEST_F(HostBusLog, PiecesGiveTheSameLogs) {
  cantest::BusWriter bus(cantest::BusTiming{kReferenceRate, 1e6, 4e6});
  for (U32 k = 0; k < 400; ++k) {
    cantest::FrameSpec spec;
    spec.id = 0x100 + k;
    spec.fd = k % 2 == 1;
    spec.brs = spec.fd;
    spec.data.assign(spec.fd ? 48 : 8, static_cast<U8>(k));
    if (k % 50 == 7) {
      bus.WriteFrameWithError(spec, 30);
    } else {
      bus.WriteFrame(spec);
    }
    bus.Idle(12);
  }
  const std::string vcd = dir.Path("long.vcd");
  WriteFile(vcd, VcdText(bus.Finish(10), "10 ns", 1));
  auto logs = [&](const std::string& format, const std::string& threads) {
    const std::string base = dir.Path(format + threads);
    const RunResult run =
        Canfd({"decode", vcd, "--channel", "rx", "--data-rate", "4M", "--log-errors", "--format",
               format, "--threads", threads, "--asc", base + ".asc", "--blf", base + ".blf",
               "--trc", base + ".trc", "--pcap", base + ".pcap"});
    EXPECT_EQ(run.status, 0) << format << " " << threads << ": " << run.err;
    return std::vector<std::string>{ReadFile(base + ".asc"), ReadFile(base + ".blf"),
                                    ReadFile(base + ".trc"), ReadFile(base + ".pcap")};
  };
  const std::vector<std::string> whole = logs("table", "1");
  ASSERT_NE(whole[0].find("ErrorFrame"), std::string::npos);
  for (const char* format : {"table", "jsonl", "candump"}) {
    EXPECT_EQ(logs(format, "4"), whole) << format;
  }
}

// The candump line itself, where the readers are lenient: identifier digits, remote
// frames' DLC, the FD flags nibble, the time cut to microseconds, error frames.
TEST(HostBusLogFormat, CandumpLines) {
  struct Case {
    canfdhost::LogEntry entry;
    const char* line;
  };
  auto frame = [](U32 id, bool extended, bool fd, bool remote, std::vector<U8> data) {
    canfdhost::LogEntry e;
    e.frame.identifier = id;
    e.frame.extended = extended;
    e.frame.fd = fd;
    e.frame.remote = remote;
    e.frame.length = static_cast<U8>(data.size());
    std::copy(data.begin(), data.end(), e.frame.data.begin());
    return e;
  };
  canfdhost::LogEntry late = frame(0x7FF, false, false, false, {0xAB});
  late.nanos = 3086419725;
  canfdhost::LogEntry remote3 = frame(0x3A5, false, false, true, {});
  remote3.frame.length = 3;
  canfdhost::LogEntry both = frame(0x1FFFFFFF, true, true, false, {0x01, 0x02});
  both.frame.brs = true;
  both.frame.esi = true;
  canfdhost::LogEntry esi = frame(0x001, false, true, false, {});
  esi.frame.esi = true;
  canfdhost::LogEntry error;
  error.errorFrame = true;
  error.nanos = 397500;
  error.errorType = canfdhost::canerr::kTypeForm;
  error.errorLocation = canfdhost::canerr::kLocationAckDelimiter;
  const std::vector<Case> cases = {
      {frame(0x07B, false, false, false, {0x00, 0xFF}), "(0.000000) can0 07B#00FF"},
      {late, "(3.086419) can0 7FF#AB"},
      {frame(0x141, true, false, false, {}), "(0.000000) can0 00000141#"},
      {frame(0x3A5, false, false, true, {}), "(0.000000) can0 3A5#R"},
      {remote3, "(0.000000) can0 3A5#R3"},
      {frame(0x042, false, true, false, {0x10}), "(0.000000) can0 042##010"},
      {both, "(0.000000) can0 1FFFFFFF##30102"},
      {esi, "(0.000000) can0 001##2"},
      {error, "(0.000397) can0 20000088#0000021B00000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canfdhost::CandumpLine(c.entry, "can0"), c.line);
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
  std::vector<Case> cases = {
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
      {{"demo", "--asc", dir + "/a.asc", "--log-channel", "0"},
       2,
       "canfd: error: --log-channel: Value 0 not in range 1 to 255 (see canfd --help)\n"},
  };
  for (const auto& [option, what] :
       std::vector<std::pair<std::string, std::string>>{{"--pcap", "pcap file"},
                                                        {"--asc", "ASC log"},
                                                        {"--blf", "BLF file"},
                                                        {"--trc", "TRC trace"}}) {
    cases.push_back({{"demo", option, dir + "/no/such/dir/out"},
                     1,
                     "canfd: error: " + dir + "/no/such/dir/out: cannot write the " + what +
                         ": No such file or directory\n"});
    cases.push_back({{"demo", option, dir},
                     1,
                     "canfd: error: " + dir + ": cannot write the " + what + ": is a directory\n"});
  }
  for (const Case& c : cases) {
    const RunResult run = Canfd(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[1] << " " << c.args.back();
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/no")) << "nothing left behind";
  EXPECT_FALSE(std::filesystem::exists(dir + "/a.asc")) << "nothing left behind";
}

} // namespace
