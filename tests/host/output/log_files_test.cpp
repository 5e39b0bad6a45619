// The ASC, BLF and TRC logs read back by readers of their own: python-can's ASCReader,
// BLFReader and TRCReader, can-utils' asc2log and tshark; the TRC rows python-can does
// not read and the fields no reader shows, against values worked out by hand from the
// formats' descriptions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>

#include "AscLog.h"
#include "BlfLog.h"
#include "HostFixtures.h"
#include "LogEntries.h"
#include "LogReaders.h"
#include "TrcLog.h"

using namespace hostfixtures;
using canfdhost::LogEntry;

namespace {

// As the readers give it: DescribeFrame's text, or "error".
std::string Describe(const LogEntry& entry) {
  if (entry.errorFrame) {
    return "error";
  }
  const canfdhost::LoggedFrame& f = entry.frame;
  std::vector<U8> data;
  for (std::size_t i = 0; !f.remote && i < f.length; ++i) {
    data.push_back(f.data[i]);
  }
  return DescribeFrame(f.identifier, f.extended, f.fd, f.brs, f.esi, f.remote, f.length, data);
}

LogEntry Frame(U64 nanos, U32 id, bool extended, std::size_t length) {
  LogEntry entry;
  entry.nanos = nanos;
  entry.durationNanos = 98765;
  entry.frame.identifier = id;
  entry.frame.extended = extended;
  entry.frame.length = static_cast<U8>(length);
  for (std::size_t i = 0; i < length; ++i) {
    entry.frame.data[i] = static_cast<U8>(0xA5 ^ (i * 29));
  }
  return entry;
}

LogEntry Remote(U64 nanos, U32 id, bool extended, std::size_t length) {
  LogEntry entry = Frame(nanos, id, extended, 0);
  entry.frame.remote = true;
  entry.frame.length = static_cast<U8>(length);
  return entry;
}

LogEntry Fd(U64 nanos, U32 id, bool extended, bool brs, bool esi, std::size_t length) {
  LogEntry entry = Frame(nanos, id, extended, length);
  entry.frame.fd = true;
  entry.frame.brs = brs;
  entry.frame.esi = esi;
  entry.crc = 0x1B77F;
  return entry;
}

LogEntry Error(U64 nanos, U8 type, U8 location) {
  LogEntry entry;
  entry.errorFrame = true;
  entry.nanos = nanos;
  entry.durationNanos = 6000;
  entry.errorType = type;
  entry.errorLocation = location;
  return entry;
}

// Every kind of record the logs hold, at instants that use every digit of each format's
// resolution; one error frame broke off a known frame, one came before any identifier.
std::vector<LogEntry> EveryKind() {
  using namespace canfdhost::canerr;
  LogEntry broken = Error(3000000123, kTypeStuff, kLocationData);
  broken.frameKnown = true;
  broken.frame = Frame(0, 0x141, true, 2).frame;
  broken.brokenDlc = 8;
  return {Frame(1234567891, 0x7B, false, 8),
          Frame(1300000001, 0x1ABCDE5, true, 3),
          Frame(1300100002, 0x000, false, 0),
          Remote(1400000999, 0x3A5, false, 3),
          Remote(1400500000, 0xABCDEF, true, 0),
          Fd(1500000000, 0x42, false, true, false, 12),
          Fd(1600000000, 0x1234567, true, false, true, 3),
          Fd(1700000000, 0x456, false, true, true, 64),
          Fd(1800000000, 0x7FF, false, false, false, 8),
          broken,
          Error(3500000000, kTypeStuff, kLocationUnspecified),
          Fd(12345678901, 0x1FFFFFFF, true, true, false, 20)};
}

// The wall-clock start the files name: 24 December 2025, 17:51:44.123 UTC.
constexpr long long kStartMillis = 1766598704123LL;

canfdhost::LogFileInfo Info() {
  canfdhost::LogFileInfo info;
  info.startUnixMillis = kStartMillis;
  info.channel = 3;
  return info;
}

// The entries a reader should give and the time at its resolution.
void ExpectRead(const std::vector<LogEntry>& entries, const std::vector<ReadFrame>& read,
                U64 resolution, U64 tolerance, const char* reader) {
  std::vector<std::string> expected;
  std::vector<std::string> got;
  for (const LogEntry& entry : entries) {
    expected.push_back(Describe(entry));
  }
  for (const ReadFrame& r : read) {
    got.push_back(r.frame);
  }
  ASSERT_EQ(got, expected) << reader;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const U64 want = entries[i].nanos / resolution * resolution;
    EXPECT_LE(read[i].nanos, want + tolerance) << reader << " entry " << i;
    EXPECT_GE(read[i].nanos + tolerance, want) << reader << " entry " << i;
  }
}

class HostLogFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // The headers give local times; the checks below are worked out in UTC.
    const char* tz = std::getenv("TZ");
    savedTz = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
    entries = EveryKind();
  }
  void TearDown() override {
    if (savedTz) {
      setenv("TZ", savedTz->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  std::vector<LogEntry> Only(bool (*keep)(const LogEntry&)) const {
    std::vector<LogEntry> kept;
    for (const LogEntry& entry : entries) {
      if (keep(entry)) {
        kept.push_back(entry);
      }
    }
    return kept;
  }

  std::optional<std::string> savedTz;
  TempDir dir;
  std::vector<LogEntry> entries;
};

TEST_F(HostLogFiles, PythonCanReadsEveryFormat) {
  if (!HavePythonCan()) {
    GTEST_SKIP() << "python3 with python-can is not installed (Debian package python3-can)";
  }
  const std::string asc = dir.Path("bus.asc");
  const std::string blf = dir.Path("bus.blf");
  const std::string trc = dir.Path("bus.trc");
  canfdhost::WriteAscFile(asc, entries, Info());
  canfdhost::WriteBlfFile(blf, entries, Info());
  canfdhost::WriteTrcFile(trc, entries, Info());

  ExpectRead(entries, ReadWithPythonCan("asc", asc, "2"), 1000, 0, "python-can ASC");
  // python-can adds the header's start to every time stamp as a double, which keeps
  // about a quarter of a microsecond of a nanosecond stamp.
  std::string header;
  ExpectRead(entries, ReadWithPythonCan("blf", blf, "2", &header), 1, 500, "python-can BLF");
  EXPECT_EQ(header, "start " + std::to_string(kStartMillis / 1000) + ".123 objects " +
                        std::to_string(entries.size()) + " size " +
                        std::to_string(std::filesystem::file_size(blf)));
  // python-can 4.1 reads the DT rows of a version 2.1 trace and passes over the others.
  ExpectRead(
      Only([](const LogEntry& e) { return !e.errorFrame && !e.frame.fd && !e.frame.remote; }),
      ReadWithPythonCan("trc", trc, "3"), 1000, 0, "python-can TRC");
}

// asc2log writes candump lines: "(SECONDS) canN ID#DATA R", the channel counted from 0;
// error frames carry the error flag in the identifier. It cannot read the date of the
// header without the en_US locale and then counts from the time it runs, so the times
// are compared from the first frame on.
TEST_F(HostLogFiles, Asc2logReadsTheAscLog) {
  if (!HaveProgram("asc2log")) {
    GTEST_SKIP() << "asc2log is not installed (Debian package can-utils)";
  }
  const std::string asc = dir.Path("bus.asc");
  canfdhost::WriteAscFile(asc, entries, Info());
  std::vector<ReadFrame> read = ReadWithAsc2log(asc, "can2");
  for (ReadFrame& r : read) {
    r.nanos += entries.front().nanos / 1000 * 1000;
  }
  ExpectRead(entries, read, 1000, 0, "asc2log");
}

// tshark 4.0 reads CAN_MESSAGE2 and CAN_FD_MESSAGE_64 objects as SocketCAN frames and
// gives their time to the nanosecond; it hands every one over as a classic frame, the
// FD flags dropped, and passes over CAN_ERROR_EXT objects (see the README).
TEST_F(HostLogFiles, TsharkReadsTheBlfFile) {
  if (!HaveProgram("tshark")) {
    GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
  }
  const std::string blf = dir.Path("bus.blf");
  canfdhost::WriteBlfFile(blf, entries, Info());
  const std::vector<ReadFrame> read =
      ReadBlfWithTshark(blf, static_cast<U64>(kStartMillis) * 1000000);
  std::vector<LogEntry> classic = Only([](const LogEntry& e) { return !e.errorFrame; });
  for (LogEntry& entry : classic) {
    entry.frame.fd = entry.frame.brs = entry.frame.esi = false;
  }
  ExpectRead(classic, read, 1, 0, "tshark");
}

// A file of several containers, deflated on several threads: every object in order,
// none split between two containers.
TEST_F(HostLogFiles, BlfOfManyContainers) {
  std::vector<LogEntry> many;
  for (U64 k = 0; k < 4000; ++k) {
    const LogEntry& pattern = entries[k % entries.size()];
    many.push_back(pattern);
    many.back().nanos = 1000 + k * 1733;
    many.back().frame.identifier = pattern.errorFrame ? 0 : static_cast<U32>(0x100 + k % 0x600);
    many.back().frame.extended = false;
  }
  const std::string blf = dir.Path("many.blf");
  canfdhost::WriteBlfFile(blf, many, Info());
  ASSERT_GT(std::filesystem::file_size(blf), 128u * 1024 / 8) << "more than one container";
  if (HavePythonCan()) {
    ExpectRead(many, ReadWithPythonCan("blf", blf, "2"), 1, 500, "python-can BLF");
  }
  if (HaveProgram("tshark")) {
    std::vector<LogEntry> classic;
    for (LogEntry entry : many) {
      if (!entry.errorFrame) {
        entry.frame.fd = entry.frame.brs = entry.frame.esi = false;
        classic.push_back(entry);
      }
    }
    ExpectRead(classic, ReadBlfWithTshark(blf, static_cast<U64>(kStartMillis) * 1000000), 1, 0,
               "tshark");
  }
}

// The rows worked out by hand from the TRC 2.1 description: columns N,O,T,B,I,d,R,L,D,
// the time in milliseconds to the microsecond, L the data length code.
TEST_F(HostLogFiles, TrcRowsOfEveryType) {
  // The fixture's data bytes, "A5 B8 9F ...".
  auto bytes = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", static_cast<U8>(0xA5 ^ (i * 29)));
      text += byte;
    }
    return text;
  };
  const std::vector<std::string> rows = {
      "      1      1234.567 DT  3     007B Rx -  8    " + bytes(8),
      "      2      1300.000 DT  3 01ABCDE5 Rx -  3    " + bytes(3),
      "      3      1300.100 DT  3     0000 Rx -  0",
      "      4      1400.000 RR  3     03A5 Rx -  3",
      "      5      1400.500 RR  3 00ABCDEF Rx -  0",
      "      6      1500.000 FB  3     0042 Rx -  9    " + bytes(12),
      "      7      1600.000 FE  3 01234567 Rx -  3    " + bytes(3),
      "      8      1700.000 BI  3     0456 Rx -  15   " + bytes(64),
      "      9      1800.000 FD  3     07FF Rx -  8    " + bytes(8),
      // Stuff error (4), received (1), in the data field (segment 0x0A), no counters.
      "     10      3000.000 ER  3        - Rx -  5    04 01 0A 00 00",
      "     11      3500.000 ER  3        - Rx -  5    04 01 00 00 00",
      "     12     12345.678 FB  3 1FFFFFFF Rx -  11   " + bytes(20),
  };
  ASSERT_EQ(rows.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string row;
    canfdhost::AppendTrcRow(row, entries[i], i + 1, 3);
    EXPECT_EQ(row, rows[i] + "\r\n");
  }
  // 17:51:44.123 on 24 December 2025 is day 46015 since 30 December 1899, and
  // (17 * 3600 + 51 * 60 + 44.123) / 86400 = 0.7442606829 of it.
  const std::string header = canfdhost::TrcHeader(Info());
  const std::string opening = ";$FILEVERSION=2.1\r\n;$STARTTIME=46015.7442606829\r\n"
                              ";$COLUMNS=N,O,T,B,I,d,R,L,D\r\n";
  EXPECT_EQ(header.substr(0, opening.size()), opening);
}

// What no reader above shows: the header's start and end, and the error record's
// codes, read from the inflated containers.
TEST_F(HostLogFiles, BlfHeaderAndErrorRecord) {
  const std::string blf = dir.Path("bus.blf");
  canfdhost::WriteBlfFile(blf, entries, Info());
  const std::string file = ReadFile(blf);
  ASSERT_GE(file.size(), 144u);
  auto u16 = [](const std::string& bytes, std::size_t at) {
    return static_cast<U32>(static_cast<U8>(bytes[at]) | static_cast<U8>(bytes[at + 1]) << 8);
  };
  auto u32 = [&u16](const std::string& bytes, std::size_t at) {
    return u16(bytes, at) | u16(bytes, at + 2) << 16;
  };
  EXPECT_EQ(file.substr(0, 4), "LOGG");
  EXPECT_EQ(u32(file, 4), 144u);
  EXPECT_EQ(u32(file, 16), file.size());
  EXPECT_EQ(u32(file, 32), entries.size());
  // Start 2025-12-24 (a Wednesday) 17:51:44.123; end 12.345 s later.
  const std::vector<U32> start = {2025, 12, 3, 24, 17, 51, 44, 123};
  const std::vector<U32> end = {2025, 12, 3, 24, 17, 51, 56, 468};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(u16(file, 40 + 2 * i), start[i]) << i;
    EXPECT_EQ(u16(file, 56 + 2 * i), end[i]) << i;
  }
  // One container here; its objects inflated.
  ASSERT_EQ(file.substr(144, 4), "LOBJ");
  ASSERT_EQ(u32(file, 156), 10u);
  const U32 object_size = u32(file, 152);
  std::string objects(u32(file, 168), '\0');
  uLongf size = static_cast<uLongf>(objects.size());
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(objects.data()), &size,
                       reinterpret_cast<const Bytef*>(file.data() + 176), object_size - 32),
            Z_OK);
  ASSERT_EQ(144 + object_size + object_size % 4, file.size());
  std::vector<U32> types;
  for (std::size_t at = 0; at + 16 <= objects.size(); at += u32(objects, at + 8)) {
    ASSERT_EQ(objects.substr(at, 4), "LOBJ");
    ASSERT_EQ(u32(objects, at + 8) % 4, 0u);
    types.push_back(u32(objects, at + 12));
    if (types.back() == 73 && types.size() == 10) {
      const std::size_t e = at + 32;
      EXPECT_EQ(u16(objects, e), 3u);        // channel
      EXPECT_EQ(u32(objects, e + 4), 0x0Bu); // SJA1000 code, CAN core code, length valid
      EXPECT_EQ(static_cast<U8>(objects[e + 8]), 0x80 | 0x20 | 0x0A);   // stuff, rx, data
      EXPECT_EQ(static_cast<U8>(objects[e + 10]), 8);                   // the broken frame's DLC
      EXPECT_EQ(u32(objects, e + 12), 6000u);                           // ns
      EXPECT_EQ(u32(objects, e + 16), 0x80000141u);                     // its identifier
      EXPECT_EQ(u16(objects, e + 20), 0x2000u | 2u << 6 | 0x20 | 0x0A); // not ACK, stuff
    }
    if (types.back() == 101 && types.size() == 6) {
      const std::size_t m = at + 32;
      EXPECT_EQ(static_cast<U8>(objects[m + 1]), 9); // DLC of 12 bytes
      EXPECT_EQ(u32(objects, m + 12), 0x3000u);      // EDL and BRS
      EXPECT_EQ(u32(objects, m + 36), 0x1B77Fu);     // CRC
    }
  }
  EXPECT_EQ(types, (std::vector<U32>{86, 86, 86, 86, 86, 101, 101, 101, 101, 73, 73, 101}));
}

} // namespace
