// The CSV export: row grammar on hand-made stores, progress and cancel, and a golden
// file of a capture encoded from the bus rules and decoded by the real analyzer.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AnalyzerHelpers.h"
#include "CAN_FDAnalyzer.h"
#include "CAN_FDAnalyzerResults.h"
#include "CAN_FDAnalyzerSettings.h"
#include "CanFieldKind.h"
#include "CanTestEncoder.h"

namespace {

const std::string kHeader = "Time [s],Packet,Type,Identifier,Control,Data,CRC,ACK\n";
constexpr U32 kSampleRate = 40'000'000;

// The parts of a Frame that these tests vary; AddRecords supplies the sample positions.
struct Rec {
  U8 type;
  U64 word1;
  U8 flags;
};

// clang-format off
Rec Id(U64 id, U8 flags = 0) { return {StandardId, id, flags}; }
Rec ExtId(U64 id, U8 flags = 0) { return {ExtendedId, id, flags}; }
Rec FdId(U64 id) { return {FdStandardId, id, 0}; }
Rec FdExtId(U64 id) { return {FdExtendedId, id, 0}; }
Rec Ctrl(U64 count) { return {ControlField, count, 0}; }
Rec Byte(U64 value) { return {DataByteField, value, 0}; }
Rec Crc(U64 value) { return {CrcField, value, 0}; }
// The acknowledgement travels in word1: 1 is exported as ACK and 0 as NAK.
Rec Ack(bool acknowledged) { return {AckField, acknowledged ? 1u : 0u, 0}; }
Rec Err() { return {ErrorFrame, 0, 0}; }
// clang-format on

std::string ReadFile(const std::string& path) {
  // Binary mode keeps line feeds as written. A file that cannot be opened gives an empty string,
  // which the golden test uses to notice a missing file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The text after the last line feed is kept even when empty, so n line feeds give n + 1 lines.
// "a\nb" gives two, and "a\n" gives two with an empty second one, which makes a stray final line
// feed visible in the line counts.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  lines.push_back(text.substr(begin));
  return lines;
}

// Expected numbers come from the host's own formatter, so the tests pin the bit width passed to it
// and not its text. The width sets the padding: 0x2C as a 12-bit identifier reads 0x02C in
// hexadecimal.
std::string Number(U64 value, DisplayBase base, U32 bits) {
  char text[128];
  AnalyzerHelpers::GetNumberString(value, base, bits, text, sizeof text);
  return text;
}

// The separator goes before each row but the first, so nothing trails the last one; an empty list
// gives an empty string.
std::string Join(const std::vector<std::string>& rows, const char* separator) {
  std::string joined;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    joined += (i == 0 ? "" : separator) + rows[i];
  }
  return joined;
}

// Holds an analyzer whose results store is filled by hand, without a decode. AddPacket and
// AddCancelled append records and close the packet, then Export writes the store and returns the
// file's text. The results pointer belongs to the analyzer and must be fetched again after another
// SetupResults.
class ResultsExport : public ::testing::Test {
protected:
  void SetUp() override {
    analyzer.SetSampleRate(kSampleRate);
    analyzer.SetTriggerSample(trigger);
    analyzer.SetupResults();
    results = analyzer.GetAnalyzerResults();
    ASSERT_NE(results, nullptr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name is part of the path, so tests of this fixture running side by side do not
    // overwrite each other's file.
    path = ::testing::TempDir() + "results_export_" + info->name() + ".csv";
  }

  void TearDown() override { std::remove(path.c_str()); }

  // Adds records spaced 100 samples apart; returns the first one's start sample.
  U64 AddRecords(const std::vector<Rec>& records) {
    // Remembered before the loop moves next_sample on, since the exported time is that of the
    // packet's first record. These records stay in the open packet until the caller commits or
    // cancels it.
    const U64 first = next_sample;
    for (const Rec& r : records) {
      Frame frame;
      frame.startSample = next_sample;
      // The end is inclusive: the first record covers 1000 to 1099 and the next begins at 1100, so
      // records never overlap.
      frame.endSample = next_sample + 99;
      frame.type = r.type;
      frame.word1 = r.word1;
      frame.flags = r.flags;
      results->AddFrame(frame);
      next_sample += 100;
    }
    return first;
  }

  // A committed packet; returns the time text of its first record.
  std::string AddPacket(const std::vector<Rec>& records) {
    // The returned text is the expected Time column, ready for a test to append the packet number
    // and the remaining columns.
    const U64 first = AddRecords(records);
    results->CommitPacketAndStartNewPacket();
    results->CommitResults();
    return TimeText(first);
  }

  // Records that end in a cancelled packet, as an error frame leaves them.
  void AddCancelled(const std::vector<Rec>& records) {
    // Cancelling leaves the records in the store without a packet. They produce no row, yet still
    // count in the record total that the last progress call reports.
    AddRecords(records);
    results->CancelPacketAndStartNewPacket();
    results->CommitResults();
  }

  // Measures from the fixture's trigger member, which stays 0. A test that moves the analyzer's
  // trigger has to write its expected times out itself.
  std::string TimeText(U64 sample) const {
    char text[128];
    AnalyzerHelpers::GetTimeString(sample, trigger, kSampleRate, text, sizeof text);
    return text;
  }

  // Repeated exports go to the same path and replace the earlier content, so one test can compare
  // several bases or options.
  std::string Export(DisplayBase base, U32 option = 0) {
    results->WriteExportFile(path.c_str(), base, option);
    return ReadFile(path);
  }

  CAN_FDAnalyzer analyzer;
  AnalyzerResults* results = nullptr;
  U64 trigger = 0;
  U64 next_sample = 1000;
  std::string path;
};

// One packet and the row it must give. The Time and Packet columns are left out because they
// depend on where the packet lands in the store.
struct RowCase {
  std::vector<Rec> records;
  std::string columns; // everything after the Packet column
  const char* reason;
};

// clang-format off
const RowCase kFullRows[] = {
    {{Id(0x123), Ctrl(2), Byte(0x11), Byte(0x22), Crc(0x1234), Ack(true)}, ",DATA,0x123,0x2,0x11 0x22,0x1234,ACK", "classic data frame"},
    {{Id(0x3A5, RemoteFlag), Ctrl(3), Crc(0x0042), Ack(true)}, ",REMOTE,0x3A5,0x3,,0x0042,ACK", "remote frame: empty Data column"},
    {{ExtId(0x048C0001, RemoteFlag | 0x02), Ctrl(0), Crc(0x7FFF), Ack(true)}, ",REMOTE,0x048C0001,0x0,,0x7FFF,ACK", "extended remote frame, other flags beside"},
    {{ExtId(0x048C0001, 0x02), Ctrl(1), Byte(0xFF), Crc(0x0001), Ack(true)}, ",DATA,0x048C0001,0x1,0xFF,0x0001,ACK", "a flag other than RemoteFlag: still DATA"},
    {{FdId(0x0AB), Ctrl(12), Byte(0), Byte(1), Byte(2), Byte(3), Byte(4), Byte(5), Byte(6), Byte(7), Byte(8), Byte(9), Byte(10), Byte(11), Crc(0x1ABCD), Ack(true)},
     ",DATA,0x0AB,0xC,0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0A 0x0B,0x1ABCD,ACK", "FD frame: 17-bit CRC not cut"},
    {{FdExtId(0x01ABCDEF), Ctrl(0), Crc(0x00FF), Ack(true)}, ",DATA,0x01ABCDEF,0x0,,0x00FF,ACK", "FD frame without data"},
    {{Id(0x555), Ctrl(1), Byte(0x55), Crc(0x2AAA), Ack(false)}, ",DATA,0x555,0x1,0x55,0x2AAA,NAK", "unacknowledged frame"},
};
// clang-format on

TEST_F(ResultsExport, OneRowPerPacketRecordsOutsidePacketsSkipped) {
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < std::size(kFullRows); ++i) {
    // Cancelled records before each packet make record indexes and packet numbers drift apart. The
    // expected number is still i, so rows must be numbered by committed packet.
    AddCancelled({Id(0x7EE), Ctrl(8), Byte(0xEE), Err()});
    rows.push_back(AddPacket(kFullRows[i].records) + "," + std::to_string(i) +
                   kFullRows[i].columns);
  }
  // Records after the last packet must not add a row or a final line feed.
  AddCancelled({Err()});

  const std::string file = Export(Hexadecimal);
  EXPECT_EQ(file, kHeader + Join(rows, "\n")) << "rows joined by LF, none after the last";
  const std::vector<std::string> lines = SplitLines(file);
  ASSERT_EQ(lines.size(), std::size(kFullRows) + 1);
  // The whole file was compared above; this loop repeats it by row so that a failure names the
  // case that broke.
  for (std::size_t i = 0; i < std::size(kFullRows); ++i) {
    EXPECT_EQ(lines[i + 1], rows[i]) << kFullRows[i].reason;
  }
}

// clang-format off
const RowCase kShortRows[] = {
    {{Id(0x123)}, ",DATA,0x123", "ends after the Identifier column"},
    {{Id(0x123), Ctrl(2)}, ",DATA,0x123,0x2,", "ends after the opening comma of Data"},
    {{Id(0x123), Ctrl(0), Crc(0x1234)}, ",DATA,0x123,0x0,,0x1234", "ends after the CRC column"},
    {{Id(0x123), Ctrl(2), Byte(0x11), Byte(0x22)}, ",DATA,0x123,0x2,0x11 0x22,,", "ends on a data byte: CRC and ACK empty"},
    {{Id(0x111), Ctrl(2), Byte(0xAA), Byte(0xBB), Id(0x222), Ctrl(1), Byte(0xCC), Crc(0x0F0F), Ack(true)}, ",DATA,0x111,0x2,0xAA 0xBB,,", "frame cut short, then a complete frame: nothing of the second"},
    {{Id(0x321, RemoteFlag), Ctrl(4), Id(0x222), Ctrl(1), Byte(0xCC), Crc(0x0F0F), Ack(true)}, ",REMOTE,0x321,0x4,,,", "remote frame cut short, then a complete frame"},
    {{Ctrl(1), Byte(0x11), Crc(0x1234), Ack(true)}, ",DATA,,0x1,0x11,0x1234,ACK", "no identifier record"},
    {{Byte(0x11)}, ",DATA,,,0x11,,", "a lone data byte"},
    {{Crc(0x1234), Ack(false)}, ",DATA,,,,0x1234,NAK", "starts at the CRC"},
    {{Id(0x123), Ack(true)}, ",DATA,0x123,,,,ACK", "identifier then ACK"},
    {{Err()}, ",DATA,,,,,", "a record of no column's kind"},
};
// clang-format on

TEST_F(ResultsExport, ShortPacketsGiveShortRows) {
  // Shows where a row stops when its packet lacks records. An identifier alone ends without a
  // comma, identifier and control leave the opening comma of Data, and a packet ending on a data
  // byte still gets the commas of CRC and ACK. A second identifier in the packet ends the row's
  // content.
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < std::size(kShortRows); ++i) {
    rows.push_back(AddPacket(kShortRows[i].records) + "," + std::to_string(i) +
                   kShortRows[i].columns);
  }
  const std::vector<std::string> lines = SplitLines(Export(Hexadecimal));
  ASSERT_EQ(lines.size(), std::size(kShortRows) + 1);
  EXPECT_EQ(lines[0] + "\n", kHeader);
  for (std::size_t i = 0; i < std::size(kShortRows); ++i) {
    EXPECT_EQ(lines[i + 1], rows[i]) << kShortRows[i].reason;
  }
}

TEST_F(ResultsExport, NoPacketsGivesHeaderOnly) {
  std::vector<std::pair<U64, U64>> progress;
  // Returning false lets the export go on; returning true cancels it.
  results->SetExportProgressCallback([&](U64 done, U64 total) {
    progress.emplace_back(done, total);
    return false;
  });
  EXPECT_EQ(Export(Hexadecimal), kHeader);
  // Without packets there is no per-packet call, just the closing one, which gives the record
  // count as both done and total: 0 of 0 here.
  EXPECT_EQ(progress, (std::vector<std::pair<U64, U64>>{{0, 0}}));

  // Three records and still no packet: the closing call now says 3 of 3 while the file stays at
  // its header.
  AddCancelled({Id(0x123), Ctrl(1), Err()});
  progress.clear();
  EXPECT_EQ(Export(Hexadecimal), kHeader) << "records in no packet are not exported";
  EXPECT_EQ(progress, (std::vector<std::pair<U64, U64>>{{3, 3}}));
}

// Four packets of five records and two cancelled records make 22. The calls before packets 1, 2
// and 3 count packets out of 4, and the closing call switches to records, 22 of 22. Packet 0 has
// no call of its own.
TEST_F(ResultsExport, ProgressOncePerPacketFromTheSecondThenRecordCount) {
  for (int i = 0; i < 4; ++i) {
    AddPacket({Id(0x100 + i), Ctrl(1), Byte(i), Crc(0x1000), Ack(true)});
  }
  AddCancelled({Id(0x7EE), Err()});
  std::vector<std::pair<U64, U64>> progress;
  results->SetExportProgressCallback([&](U64 done, U64 total) {
    progress.emplace_back(done, total);
    return false;
  });
  const std::string file = Export(Decimal);

  EXPECT_EQ(progress, (std::vector<std::pair<U64, U64>>{{1, 4}, {2, 4}, {3, 4}, {22, 22}}));
  // The header and four rows; a final line feed would have made a sixth, empty line.
  EXPECT_EQ(SplitLines(file).size(), 5u);
  EXPECT_NE(file.back(), '\n');
}

// Sample 44000 lies 40000 after the trigger at 4000, which is 0.001 s at 40 MHz. Sample 2000 lies
// 2000 before it, giving -0.00005 s. The second packet is earlier in time but keeps its place, as
// rows follow packet order. The texts are literals because TimeText would measure from sample 0.
TEST_F(ResultsExport, TimeIsFirstRecordSampleFromTrigger) {
  analyzer.SetTriggerSample(4000);
  next_sample = 44'000;
  AddPacket({Id(0x123), Ctrl(0), Crc(0x1234), Ack(true)});
  next_sample = 2000;
  AddPacket({Ctrl(0), Crc(0x1234), Ack(true)});
  const std::vector<std::string> lines = SplitLines(Export(Hexadecimal));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "0.00100000,0,DATA,0x123,0x0,,0x1234,ACK") << "40000 samples at 40 MHz";
  EXPECT_EQ(lines[2], "-0.00005000,1,DATA,,0x0,,0x1234,ACK") << "before the trigger";
}

// The call for packet 3 comes after the line feed that closes row 2 and before row 3 is written.
// Cancelling there leaves rows 0 to 2, so the file ends in a line feed, unlike a finished export.
TEST_F(ResultsExport, CancelAtPacketThreeKeepsRowsBefore) {
  std::vector<std::string> rows;
  for (int i = 0; i < 6; ++i) {
    rows.push_back(AddPacket({Id(0x100 + i), Ctrl(1), Byte(i), Crc(0x1000), Ack(true)}) + "," +
                   std::to_string(i) + ",DATA," + Number(0x100 + i, Hexadecimal, 12) + ",0x1," +
                   Number(i, Hexadecimal, 8) + ",0x1000,ACK");
  }
  std::vector<std::pair<U64, U64>> progress;
  results->SetExportProgressCallback([&](U64 done, U64 total) {
    progress.emplace_back(done, total);
    return done == 3;
  });

  EXPECT_EQ(Export(Hexadecimal), kHeader + rows[0] + "\n" + rows[1] + "\n" + rows[2] + "\n");
  // The list stops at the call that returned true: neither another packet nor the closing record
  // count is reported after a cancel.
  EXPECT_EQ(progress, (std::vector<std::pair<U64, U64>>{{1, 6}, {2, 6}, {3, 6}}));
}

// Cancelling at any packet leaves exactly the header and the rows before it, each
// with its line feed; never cancelling leaves every row, the last without one.
TEST_F(ResultsExport, CancelAtEveryPacketLeavesTheRowsBefore) {
  std::vector<std::string> rows;
  for (int i = 0; i < 5; ++i) {
    rows.push_back(AddPacket({Id(0x200 + i), Ctrl(0), Crc(0x0AAA), Ack(i % 2 == 0)}) + "," +
                   std::to_string(i) + ",DATA," + Number(0x200 + i, Hexadecimal, 12) + ",0x0,," +
                   "0x0AAA," + (i % 2 == 0 ? "ACK" : "NAK"));
  }
  // With five packets the per-packet calls report 1 to 4, and the closing call reports 20 records.
  // A cancel_at of 5 therefore matches no call and covers the export that runs to its end.
  for (U64 cancel_at = 1; cancel_at <= rows.size(); ++cancel_at) {
    results->SetExportProgressCallback([&](U64 done, U64) { return done == cancel_at; });
    std::string expected = kHeader;
    for (U64 r = 0; r < std::min<U64>(cancel_at, rows.size()); ++r) {
      expected += rows[r];
      // A cancelled export has a line feed after each row it kept. In the full one the last row
      // goes without: for cancel_at 5 and r 4 both comparisons are false.
      if (cancel_at < rows.size() || r + 1 < rows.size()) {
        expected += "\n";
      }
    }
    EXPECT_EQ(Export(Hexadecimal), expected) << "cancel at packet " << cancel_at;
  }
}

// A disk that is full: the host reports the failed writes, the export neither crashes
// nor reports success by itself.
TEST_F(ResultsExport, FullDiskIsReportedByTheHost) {
  // A row is about 80 characters, so 2000 of them make roughly 160 kB. That is more than a usual
  // stream buffer holds, so writes fail during the export and not just when the file is closed.
  for (int i = 0; i < 2000; ++i) {
    AddPacket({Id(0x300), Ctrl(8), Byte(1), Byte(2), Byte(3), Byte(4), Byte(5), Byte(6), Byte(7),
               Byte(8), Crc(0x1234), Ack(true)});
  }
  std::vector<std::pair<HostReportKind, std::string>> reports;
  // The handler is shared by the whole program and this one refers to the local reports, so the
  // previous handler has to be put back before the test returns.
  auto previous = AnalyzerHelpers::SetReportHandler(
      [&](HostReportKind kind, const char* message) { reports.emplace_back(kind, message); });
  // Opening /dev/full succeeds and writing to it fails for lack of space; the second path fails
  // already at opening, because its folder does not exist.
  results->WriteExportFile("/dev/full", Hexadecimal, 0);
  results->WriteExportFile("/nonexistent-folder/export.csv", Hexadecimal, 0);
  AnalyzerHelpers::SetReportHandler(previous);
  // How many reports the full disk causes depends on how the writes are buffered, so the count is
  // a lower bound. The last report has to name the second path, which ties it to the failed open.
  ASSERT_GE(reports.size(), 2u);
  for (const auto& [kind, message] : reports) {
    EXPECT_EQ(kind, HostReportKind::FileError) << message;
  }
  EXPECT_NE(reports.back().second.find("/nonexistent-folder/export.csv"), std::string::npos);
}

// The reference has a classic and an FD packet. Small, arbitrary and largest option values must
// all give the same bytes as option 0.
TEST_F(ResultsExport, OptionIdDoesNotChangeTheFile) {
  AddPacket({Id(0x123), Ctrl(2), Byte(0x11), Byte(0x22), Crc(0x1234), Ack(true)});
  AddPacket({FdExtId(0x1ABCDEF), Ctrl(1), Byte(0x33), Crc(0x1ABCD), Ack(false)});
  const std::string reference = Export(Hexadecimal, 0);
  ASSERT_EQ(SplitLines(reference).size(), 3u);
  for (U32 option : {1u, 2u, 42u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Export(Hexadecimal, option), reference) << "option " << option;
  }
}

// Every number column follows the display base; the packet number stays decimal.
TEST_F(ResultsExport, DisplayBaseChangesFieldsNotPacketNumber) {
  // Eleven packets bring the packet number to 10, where decimal and hexadecimal differ: a number
  // that followed the base would no longer read 10.
  constexpr int kPackets = 11;
  // The identifier kind cycles through all four, with their widths 12, 32, 12, 32.
  const U8 identifier_kinds[] = {StandardId, ExtendedId, FdStandardId, FdExtendedId};
  const U32 identifier_bits[] = {12, 32, 12, 32};
  std::vector<std::string> times;
  for (int i = 0; i < kPackets; ++i) {
    // Identifiers run from 0x41 to 0x4B and the bytes are 0x41 and 0x7A, which are letters in
    // ASCII. No field holds a comma or a quote, so the expected rows need no CSV quoting in any
    // base.
    times.push_back(AddPacket({Rec{identifier_kinds[i % 4], 0x41u + i, 0}, Ctrl(2), Byte(0x41),
                               Byte(0x7A), Crc(0x41), Ack(true)}));
  }
  for (DisplayBase base : {Binary, Decimal, Hexadecimal, ASCII, AsciiHex}) {
    const std::vector<std::string> lines = SplitLines(Export(base));
    ASSERT_EQ(lines.size(), kPackets + 1u) << "base " << int(base);
    for (int i = 0; i < kPackets; ++i) {
      // The widths are part of what is checked: 4 bits for Control, 8 for a data byte and 15 for
      // the CRC, which also applies to the FD identifiers here.
      const std::string expected = times[i] + "," + std::to_string(i) + ",DATA," +
                                   Number(0x41 + i, base, identifier_bits[i % 4]) + "," +
                                   Number(2, base, 4) + "," + Number(0x41, base, 8) + " " +
                                   Number(0x7A, base, 8) + "," + Number(0x41, base, 15) + ",ACK";
      EXPECT_EQ(lines[i + 1], expected) << "base " << int(base) << " packet " << i;
    }
  }
}

// In the ASCII bases a data byte, an identifier or a CRC may show as a comma or a
// quote; such a field is quoted, every other field stays as it is.
// clang-format off
const struct {
  // Expected rows follow the CSV rule of wrapping the field in quotes and doubling a quote inside
  // it. Data is quoted as one field, not byte by byte: the bytes comma and quote join with a space
  // and become ", """ in the file.
  DisplayBase base;
  std::vector<Rec> records;
  std::string columns; // everything after the Packet column
  const char* reason;
} kQuotedRows[] = {
    {ASCII, {Id(0x2C), Ctrl(2), Byte(','), Byte('"'), Crc(0x22), Ack(true)}, R"c(,DATA,",",0x2,", ""","""",ACK)c", "comma and quote in every number column"},
    {ASCII, {Id(0x41), Ctrl(3), Byte('a'), Byte('"'), Byte('b'), Crc(0x7E), Ack(true)}, R"c(,DATA,A,0x3,"a "" b",~,ACK)c", "only the field with the quote"},
    {ASCII, {Id(0x41), Ctrl(1), Byte(',')}, R"c(,DATA,A,0x1,",",,)c", "a short row ending on the quoted byte"},
    {AsciiHex, {Id(0x123), Ctrl(2), Byte(','), Byte(0x0A), Crc(0x1234), Ack(true)}, R"c(,DATA,0x123,0x2,"',' (0x2C) 0x0A",0x1234,ACK)c", "line feed shown in hex, comma quoted"},
    {AsciiHex, {Id(0x22), Ctrl(1), Byte('x'), Crc(0x1234), Ack(false)}, R"c(,DATA,"'""' (0x022)",0x1,'x' (0x78),0x1234,NAK)c", "quote in the identifier"},
    {Hexadecimal, {Id(0x2C), Ctrl(1), Byte(','), Crc(0x22), Ack(true)}, ",DATA,0x02C,0x1,0x2C,0x0022,ACK", "other bases never quote"},
};
// clang-format on

TEST_F(ResultsExport, AsciiBasesQuoteFieldsThatHoldACommaOrAQuote) {
  for (const auto& row : kQuotedRows) {
    // SetupResults replaces the store that this pointer refers to, so it is cleared first and
    // fetched again afterwards. With a new store the packet number starts over, which is why the
    // expected row below has 0 for each case.
    results = nullptr;
    analyzer.SetupResults(); // a fresh store per row
    results = analyzer.GetAnalyzerResults();
    next_sample = 1000;
    const std::string time = AddPacket(row.records);
    const std::vector<std::string> lines = SplitLines(Export(row.base));
    ASSERT_EQ(lines.size(), 2u) << row.reason;
    EXPECT_EQ(lines[1], time + ",0" + row.columns) << row.reason;
  }
}

// Runs an empty program with each candidate and takes the first that exits with 0. An empty result
// means that none could be started, and the caller then skips its test.
std::string Python() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    if (std::system((std::string(python) + " -c '' 2>/dev/null").c_str()) == 0) {
      return python;
    }
  }
  return "";
}

// The rows of the file as Python's csv module reads them.
std::vector<std::vector<std::string>> ReadWithPythonCsv(const std::string& python,
                                                        const std::string& path) {
  const std::string script =
      std::string(CANFD_SOURCE_DIR) + "/tests/plugin/tools/read_export_csv.py";
  // Single quotes keep a path with spaces together as one argument of the shell command.
  const std::string command = python + " '" + script + "' '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (pipe != nullptr) {
    char buffer[4096];
    // Blocks are appended by their length and not as C strings, so a zero byte in the output would
    // not cut the text short.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
      out.append(buffer, got);
    }
  }
  std::vector<std::vector<std::string>> rows;
  // A row has one field more than it has field separators, so the list starts with one empty
  // field, and a line without separators still gives one.
  std::vector<std::string> fields(1);
  for (const char c : out) {
    // The script's output marks the end of a row with 0x1E and the border between fields with
    // 0x1F, so commas, quotes and line feeds inside a field pass through unchanged. Text after the
    // last 0x1E belongs to no row and is dropped.
    if (c == '\x1e') {
      rows.push_back(std::move(fields));
      // The list has been moved from, so it is given a known state again before more characters
      // arrive.
      fields.assign(1, "");
    } else if (c == '\x1f') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return rows;
}

// Every byte value in the data, identifiers and CRCs of all byte values too: read
// back by a CSV parser, every row has the header's columns and each field its text.
TEST_F(ResultsExport, AsciiExportsReadBackByPythonsCsvModule) {
  const std::string python = Python();
  if (python.empty()) {
    GTEST_SKIP() << "python3 is not installed";
  }
  std::vector<std::string> times;
  // 32 packets of 8 bytes cover the values 0 to 255 once. The quote, 34, is byte 2 of packet 4 and
  // the comma, 44, is byte 4 of packet 5. Packet 3 has the quote as its identifier, 3 x 8 + 10.
  for (U64 packet = 0; packet < 32; ++packet) {
    std::vector<Rec> records = {Id(packet * 8 + 0x0A), Ctrl(8)};
    for (U64 i = 0; i < 8; ++i) {
      records.push_back(Byte(packet * 8 + i));
    }
    records.push_back(Crc(0xFF - packet * 8));
    records.push_back(Ack(true));
    times.push_back(AddPacket(records));
  }
  for (DisplayBase base : {ASCII, AsciiHex}) {
    SCOPED_TRACE(base == ASCII ? "ascii" : "asciihex");
    // Called for the file it leaves at path, which the Python script then reads; the returned text
    // is not needed.
    Export(base);
    const std::vector<std::vector<std::string>> rows = ReadWithPythonCsv(python, path);
    ASSERT_EQ(rows.size(), times.size() + 1);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Time [s]", "Packet", "Type", "Identifier",
                                                 "Control", "Data", "CRC", "ACK"}));
    for (U64 packet = 0; packet < times.size(); ++packet) {
      std::vector<std::string> bytes;
      for (U64 i = 0; i < 8; ++i) {
        bytes.push_back(Number(packet * 8 + i, base, 8));
      }
      // The expected fields are the plain texts without quoting, since the parser has already
      // undone it. A field quoted wrongly would shift the columns or change the text.
      EXPECT_EQ(
          rows[packet + 1],
          (std::vector<std::string>{times[packet], std::to_string(packet), "DATA",
                                    Number(packet * 8 + 0x0A, base, 12), Number(8, base, 4),
                                    Join(bytes, " "), Number(0xFF - packet * 8, base, 15), "ACK"}))
          << "packet " << packet;
    }
  }
}

// A capture encoded from the bus rules, decoded by the analyzer and exported. The
// golden file is written instead of compared when CANFD_REGENERATE_GOLDEN=1; its
// rows are also checked against the encoder's own fields and CRCs.
class ResultsGolden : public ::testing::Test {
protected:
  struct BusFrame {
    cantest::FrameSpec spec;
    bool errorInData; // cut inside its data field by an error flag: in no row
  };

  static cantest::FrameSpec Classic(U32 id, bool extended, std::vector<U8> data) {
    cantest::FrameSpec spec;
    spec.id = id;
    spec.extended = extended;
    spec.data = std::move(data);
    return spec;
  }

  static cantest::FrameSpec Fd(U32 id, bool extended, bool brs, std::vector<U8> data) {
    cantest::FrameSpec spec = Classic(id, extended, std::move(data));
    spec.fd = true;
    spec.brs = brs;
    return spec;
  }

  // The cast keeps the low byte, so long runs wrap around: starting at 0x01, the sixteenth byte is
  // 0x01 + 0xFF, stored as 0x00.
  static std::vector<U8> Counting(U8 first, std::size_t count) {
    std::vector<U8> bytes;
    for (std::size_t i = 0; i < count; ++i) {
      bytes.push_back(static_cast<U8>(first + 0x11 * i));
    }
    return bytes;
  }

  // The frame cut by an error stands in the middle, so the frames after it show that it takes no
  // packet number. The others mix classic and FD, both identifier lengths, remote frames, a
  // missing acknowledgement and empty data.
  static std::vector<BusFrame> Traffic() {
    cantest::FrameSpec remote = Classic(0x3A5, false, {});
    remote.remote = true;
    // A remote frame carries a length without data: its Control column shows 3 while Data stays
    // empty.
    remote.dlc = 3;
    cantest::FrameSpec remote_extended = Classic(0x00ABCDEF, true, {});
    remote_extended.remote = true;
    remote_extended.dlc = 0;
    cantest::FrameSpec nak = Classic(0x555, false, {0x55});
    nak.ack = false;
    return {
        {Classic(0x123, false, {0x11, 0x22}), false},
        {Classic(0x123u << 18 | 1u, true, {0xDE, 0xAD, 0xBE, 0xEF}), false},
        {remote, false},
        {Fd(0x0AB, false, true, Counting(0x00, 12)), false},
        {Fd(0x01ABCDEF, true, false, Counting(0xA5, 8)), false},
        {Classic(0x2F0, false, {0xC3, 0x3C, 0x99}), true},
        {nak, false},
        {Fd(0x456, false, true, Counting(0x01, 20)), false},
        {remote_extended, false},
        {Classic(0x000, false, {}), false},
    };
  }

  // The columns after Time that a frame must give, from the encoder's own fields.
  static std::string ExpectedColumns(const cantest::FrameSpec& spec, U64 packet) {
    const cantest::EncodedFrame encoded = cantest::EncodeFrame(spec);
    // Control shows a number of bytes and not the DLC code. The two differ for longer FD frames:
    // 12 bytes are sent as DLC 9 and 20 bytes as DLC 11.
    const U32 count =
        spec.fd ? cantest::FdDlcToLength(encoded.dlc) : cantest::ClassicDlcToLength(encoded.dlc);
    std::vector<std::string> bytes;
    for (U8 byte : encoded.data) {
      bytes.push_back(Number(byte, Hexadecimal, 8));
    }
    return std::to_string(packet) + (spec.remote ? ",REMOTE," : ",DATA,") +
           Number(spec.id, Hexadecimal, spec.extended ? 32 : 12) + "," +
           Number(count, Hexadecimal, 4) + "," + Join(bytes, " ") + "," +
           Number(encoded.crc, Hexadecimal, 15) + (spec.ack ? ",ACK" : ",NAK");
  }
};

TEST_F(ResultsGolden, DecodedCaptureMatchesGoldenFile) {
  constexpr double kNominalRate = 500'000;
  constexpr double kDataRate = 2'000'000;
  // At 40 MHz a nominal bit lasts 80 samples and a data bit 20. The faster rate applies to the FD
  // frames that set brs.
  cantest::BusWriter writer({kSampleRate, kNominalRate, kDataRate});
  writer.Idle(16);
  struct Expected {
    U64 sofFirst, sofLast; // samples of the SOF bit on the line
    std::string columns;
  };
  std::vector<Expected> expected;
  for (const BusFrame& frame : Traffic()) {
    if (frame.errorInData) {
      const cantest::EncodedFrame encoded = cantest::EncodeFrame(frame.spec);
      // The error flag starts well inside the 24-bit data field, after identifier and control have
      // been decoded. Those records exist by then, and the export has to leave them out.
      writer.WriteFrameWithError(frame.spec,
                                 cantest::IndexOfBit(encoded, cantest::BitKind::Data, 12));
      writer.Idle(12);
      // Skipping the push keeps the size of expected equal to the number of good frames so far,
      // which is the packet number that the next frame must get.
      continue;
    }
    const std::vector<cantest::PlacedBit> placed = writer.WriteFrame(frame.spec);
    // The size is read before the push adds the element, so the first frame gets packet number 0.
    expected.push_back({placed.front().startSample, placed.front().endSample,
                        ExpectedColumns(frame.spec, expected.size())});
    writer.Idle(4);
  }

  CAN_FDAnalyzer analyzer;
  auto* settings = static_cast<CAN_FDAnalyzerSettings*>(analyzer.GetAnalyzerSettings());
  const Channel channel(0, 0, DigitalChannel);
  // The settings are complete before SetupResults and RunAnalysis, which work with the channel and
  // rates chosen here.
  settings->canChannel = channel;
  settings->headerBitRate = static_cast<U32>(kNominalRate);
  settings->dataBitRate = static_cast<U32>(kDataRate);
  settings->inverted = false;
  analyzer.SetSampleRate(kSampleRate);
  analyzer.SetTriggerSample(0);
  // Finish turns what was written so far into the capture, so it comes after the last frame.
  analyzer.SetChannelCapture(channel, std::make_shared<ChannelCapture>(writer.Finish()));
  analyzer.SetupResults();
  EXPECT_EQ(analyzer.RunAnalysis(), AnalysisEnd::EndOfCapture) << analyzer.GetFailureText();

  const std::string path = ::testing::TempDir() + "results_golden_export.csv";
  analyzer.GetAnalyzerResults()->WriteExportFile(path.c_str(), Hexadecimal, 0);
  const std::string exported = ReadFile(path);
  std::remove(path.c_str());

  const std::vector<std::string> lines = SplitLines(exported);
  ASSERT_EQ(lines.size(), expected.size() + 1) << "one row per frame, none for the error frame";
  EXPECT_EQ(lines[0] + "\n", kHeader);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Time is split off at the first comma and checked on its own, since the test accepts any
    // sample of the SOF bit as the start. The remaining columns must match exactly.
    const std::size_t comma = lines[i + 1].find(',');
    ASSERT_NE(comma, std::string::npos) << lines[i + 1];
    EXPECT_EQ(lines[i + 1].substr(comma + 1), expected[i].columns) << "row " << i;
    const double sample = std::stod(lines[i + 1].substr(0, comma)) * kSampleRate;
    // The time text has eight decimals, steps of 10 ns or 0.4 samples at 40 MHz. Rounding moves it
    // by up to 0.2 samples, which the half-sample margin covers.
    EXPECT_GE(sample, expected[i].sofFirst - 0.5) << "row " << i << ": time inside SOF";
    EXPECT_LE(sample, expected[i].sofLast + 0.5) << "row " << i << ": time inside SOF";
  }

  const std::string golden_path = std::string(CANFD_TEST_DATA_DIR) + "/golden_export.csv";
  const char* regenerate = std::getenv("CANFD_REGENERATE_GOLDEN");
  // The skip returns from the test, so a newly written golden file is not compared with itself. A
  // failed ASSERT above returns earlier and leaves the old file in place.
  if (regenerate != nullptr && std::string(regenerate) == "1") {
    std::ofstream(golden_path, std::ios::binary) << exported;
    GTEST_SKIP() << "wrote " << golden_path;
  }
  const std::string golden = ReadFile(golden_path);
  // Reported separately, so that an absent golden file does not show up as a difference over the
  // whole export.
  ASSERT_FALSE(golden.empty()) << golden_path << " is missing";
  EXPECT_EQ(exported, golden);
}

} // namespace
