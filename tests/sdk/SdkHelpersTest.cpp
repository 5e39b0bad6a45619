// Host helpers: number and time texts, export files, assertions and the
// simulation's sample conversion.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "AnalyzerHelpers.h"

namespace {

using namespace std::string_literals;

// Checks the static functions of AnalyzerHelpers by calling each with chosen input and comparing
// the outcome with literal expectations. The text tests go through two small wrappers that hand
// the helper a buffer and return what it wrote, while the capacity tests call the helper directly
// on a buffer filled with a marker character. Assertions and file errors reach the tests through a
// replaceable report handler: a fixture installs one that records each report, and puts the
// earlier one back afterwards. That handler is state shared beyond a single test, so the order of
// installing and restoring matters.
constexpr U64 kU64Max = std::numeric_limits<U64>::max();

// The longest text expected through this wrapper is 66 characters, a 64-bit binary number with its
// prefix, so 256 bytes keep truncation out of the formatting tests.
std::string Number(U64 value, DisplayBase base, U32 bits) {
  char text[256];
  AnalyzerHelpers::GetNumberString(value, base, bits, text, sizeof text);
  return text;
}

std::string Time(U64 sample, U64 trigger, U32 rate) {
  char text[128];
  AnalyzerHelpers::GetTimeString(sample, trigger, rate, text, sizeof text);
  return text;
}

// One row of the table: the arguments and the complete text expected, prefix and padding included.
struct NumberCase {
  U64 value;
  DisplayBase base;
  U32 bits;
  const char* text;
};

// Lets the test framework print a failing row readably instead of as raw bytes. It is found by
// argument lookup, so it has to stay in the namespace of the type.
std::ostream& operator<<(std::ostream& os, const NumberCase& c) {
  return os << c.value << " base " << static_cast<int>(c.base) << " bits " << c.bits << " -> \""
            << c.text << '"';
}

class SdkNumberText : public ::testing::TestWithParam<NumberCase> {};

TEST_P(SdkNumberText, Formats) {
  const NumberCase& c = GetParam();
  EXPECT_EQ(Number(c.value, c.base, c.bits), c.text);
}

// The bit count sets a minimum number of digits, never a maximum. Hexadecimal takes one digit for
// every four bits begun: 15 bits give (15 + 3) / 4 = 4 digits, so 0x15 becomes 0x0015, while
// 0x1ABCD keeps its five.
INSTANTIATE_TEST_SUITE_P(
    Sdk, SdkNumberText,
    ::testing::Values(NumberCase{123, Decimal, 12, "123"}, // decimal is never padded
                      NumberCase{0, Decimal, 0, "0"},      // zero
                      NumberCase{kU64Max, Decimal, 64, "18446744073709551615"}, // widest decimal
                      NumberCase{0x7B, Hexadecimal, 12, "0x07B"},               // 12 bits: 3 digits
                      NumberCase{0x141, Hexadecimal, 32, "0x00000141"},         // 32 bits: 8 digits
                      NumberCase{8, Hexadecimal, 4, "0x8"},                     // 4 bits: 1 digit
                      NumberCase{5, Hexadecimal, 8, "0x05"},                    // 8 bits: 2 digits
                      NumberCase{0x74DF, Hexadecimal, 15, "0x74DF"},            // 15 bits: 4 digits
                      NumberCase{0x15, Hexadecimal, 15, "0x0015"},              // 15 bits padded
                      NumberCase{0x1ABCD, Hexadecimal, 15,
                                 "0x1ABCD"},                    // wider than 15 bits: in full
                      NumberCase{64, Hexadecimal, 4, "0x40"},   // byte count 64 in 4 bits
                      NumberCase{0x7B, Hexadecimal, 0, "0x7B"}, // no width: no padding
                      NumberCase{0, Hexadecimal, 0, "0x0"},     // zero without width
                      NumberCase{kU64Max, Hexadecimal, 64, "0xFFFFFFFFFFFFFFFF"}, // widest hex
                      NumberCase{5, Binary, 4, "0b0101"},          // padded to the bits
                      NumberCase{0x1F, Binary, 3, "0b11111"},      // wider than its bits: in full
                      NumberCase{0, Binary, 0, "0b0"},             // zero without width
                      NumberCase{1, Binary, 12, "0b000000000001"}, // 12 bits
                      NumberCase{'A', ASCII, 8, "A"},              // printable: the character
                      NumberCase{' ', ASCII, 8, " "},              // lowest printable
                      NumberCase{'~', ASCII, 8, "~"},              // highest printable
                      NumberCase{0x0A, ASCII, 8, "0x0A"},          // control: as hex
                      NumberCase{0x7F, ASCII, 8, "0x7F"},          // delete: as hex
                      NumberCase{0x141, ASCII, 12, "0x141"},       // beyond a byte: as hex
                      NumberCase{'A', AsciiHex, 8, "'A' (0x41)"},  // character and hex
                      NumberCase{0x80, AsciiHex, 8, "0x80"}));     // not printable: hex only

TEST(SdkNumberTextLong, BinaryOfASixtyFourBitWidth) {
  EXPECT_EQ(Number(1, Binary, 64), "0b" + std::string(63, '0') + "1");
  // With no width the value alone decides the length, and the top bit set makes that 64 digits.
  EXPECT_EQ(Number(kU64Max, Binary, 0), "0b" + std::string(64, '1'));
}

// The text is cut to the capacity, always terminated, and nothing after the
// capacity is touched.
TEST(SdkNumberTextLong, NeverWritesPastTheCapacity) {
  const std::string full = "0x07B";
  // The full text has five characters and needs six bytes with its terminator. Capacity 5
  // therefore loses one character, 6 is the first exact fit and 7 leaves a byte over.
  for (U32 capacity : {0u, 1u, 3u, 5u, 6u, 7u}) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    AnalyzerHelpers::GetNumberString(0x7B, Hexadecimal, 12, buffer, capacity);
    // Runs for capacity 0 as well, where it demands that the whole buffer is untouched.
    for (std::size_t i = capacity; i < sizeof buffer; ++i) {
      ASSERT_EQ(buffer[i], '#') << "capacity " << capacity << ", byte " << i;
    }
    // Nothing was written, not even a terminator, so building a string from the buffer below would
    // read past its end.
    if (capacity == 0) {
      continue;
    }
    // One byte goes to the terminator: capacity 3 keeps "0x", and capacity 1 keeps an empty text.
    const std::size_t kept = std::min<std::size_t>(full.size(), capacity - 1);
    EXPECT_EQ(std::string(buffer), full.substr(0, kept)) << "capacity " << capacity;
  }
  AnalyzerHelpers::GetNumberString(1, Decimal, 0, nullptr, 10); // no buffer: nothing to do
}

// At full width the single 1 would be the last of 4294967295 digits. Eight bytes hold the prefix,
// five of the leading zeros and the terminator, so the 1 never shows.
TEST(SdkNumberTextLong, HugeWidthIsBoundedByTheCapacity) {
  char buffer[12];
  std::memset(buffer, '#', sizeof buffer);
  AnalyzerHelpers::GetNumberString(1, Binary, std::numeric_limits<U32>::max(), buffer, 8);
  EXPECT_EQ(std::string(buffer), "0b00000");
  EXPECT_EQ(buffer[8], '#');
}

struct TimeCase {
  U64 sample;
  U64 trigger;
  U32 rate;
  const char* text;
};

std::ostream& operator<<(std::ostream& os, const TimeCase& c) {
  return os << c.sample << " from " << c.trigger << " at " << c.rate << " Hz -> \"" << c.text
            << '"';
}

class SdkTimeText : public ::testing::TestWithParam<TimeCase> {};

TEST_P(SdkTimeText, Formats) {
  const TimeCase& c = GetParam();
  EXPECT_EQ(Time(c.sample, c.trigger, c.rate), c.text);
}

// The number of decimals is the smallest d for which 10^d reaches the sample rate: 40 MHz needs 8,
// since 10^7 is too small. Further digits are cut, not rounded, and negative times are cut toward
// zero as well. The two rows spanning the whole 64-bit range have differences that no signed
// 64-bit integer can hold, so the sign has to be handled apart from the magnitude.
INSTANTIATE_TEST_SUITE_P(
    Sdk, SdkTimeText,
    ::testing::Values(TimeCase{1, 0, 40000000, "0.00000002"},        // 25 ns, cut to 8 decimals
                      TimeCase{2, 0, 40000000, "0.00000005"},        // 50 ns
                      TimeCase{3, 0, 40000000, "0.00000007"},        // 75 ns, cut
                      TimeCase{40000001, 1, 40000000, "1.00000000"}, // exactly one second
                      TimeCase{0, 1, 40000000, "-0.00000002"},       // before the trigger
                      TimeCase{5, 5, 40000000, "0.00000000"},        // the trigger itself
                      TimeCase{5, 2, 1, "3"},                        // 1 Hz: whole seconds only
                      TimeCase{15, 0, 10, "1.5"},                    // 10 Hz: one decimal
                      TimeCase{1, 0, 999, "0.001"},                  // 10^3 >= 999
                      TimeCase{1, 0, 1001, "0.0009"},                // 10^4 needed for 1001
                      TimeCase{2500001, 1000000, 1000000, "1.500001"},
                      TimeCase{kU64Max, 0, 1, "18446744073709551615"},
                      TimeCase{0, kU64Max, 1, "-18446744073709551615"},
                      TimeCase{7, 0, 0, "?"})); // no sample rate

// One sample lasts 1/rate seconds, which is at least one unit of the last decimal because 10^d >=
// rate. Cutting can then never give two adjacent samples the same text; one decimal fewer could.
TEST(SdkTimeTextRates, NeighbouringSamplesDiffer) {
  for (U32 rate : {3u, 10u, 999u, 1001u, 12345u, 40000000u, 50000000u, 4294967295u}) {
    // Base 0 lies before the trigger at 100 and gives negative times. At 2^40 samples, multiplying
    // the count by 10^8 or more before dividing would no longer fit in 64 bits.
    for (U64 base : {U64{0}, U64{rate} - 1, U64{1} << 40}) {
      std::string previous = Time(base, 100, rate);
      for (U64 s = base + 1; s < base + 50; ++s) {
        const std::string current = Time(s, 100, rate);
        ASSERT_NE(current, previous) << "rate " << rate << " sample " << s;
        previous = current;
      }
    }
  }
}

// Five bytes leave room for four characters of "0.00000002" and the terminator.
TEST(SdkTimeTextRates, CutToTheCapacity) {
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  AnalyzerHelpers::GetTimeString(1, 0, 40000000, buffer, 5);
  EXPECT_EQ(std::string(buffer), "0.00");
  EXPECT_EQ(buffer[5], '#');
}

// The expected value is target * simulation_rate / rate, rounded up so that the simulated stretch
// reaches at least as far in time as the target.
TEST(SdkSimulationTarget, ConvertsToTheSimulationRateRoundingUp) {
  struct Case {
    U64 target;
    U32 rate;
    U32 simulation_rate;
    U64 expected;
  };
  // For the halved maximum, (2^64 - 1) / 2 rounds up to 2^63, a result that fits although the
  // inputs are extreme. Doubling the maximum does not fit and stays at the maximum instead of
  // wrapping round.
  const Case cases[] = {
      {100, 0, 50, 100},                  // no rate: unchanged
      {100, 10, 10, 100},                 // same rate: unchanged
      {100, 10, 20, 200},                 // faster simulation
      {10, 3, 1, 4},                      // 3.33 rounds up
      {9, 3, 1, 3},                       // exact
      {0, 5, 7, 0},                       // start
      {kU64Max, 1, 2, kU64Max},           // saturates
      {kU64Max, 2, 1, (kU64Max / 2) + 1}, // no overflow in the product
      {1, 4294967295u, 1, 1},             // tiny fraction still covers
      {4294967295u, 4294967295u, 4294967294u, 4294967294u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnalyzerHelpers::AdjustSimulationTargetSample(c.target, c.rate, c.simulation_rate),
              c.expected)
        << c.target << " at " << c.rate << " -> " << c.simulation_rate;
  }
}

// Collects what is reported while it lives, and puts the previous handler back.
class SdkReports : public ::testing::Test {
protected:
  // The handler captures this fixture by pointer, so it must not stay installed after the fixture
  // is gone. The message is copied into a string, so a record does not depend on the caller's
  // text.
  void SetUp() override {
    previous = AnalyzerHelpers::SetReportHandler(
        [this](HostReportKind kind, const char* message) { reports.emplace_back(kind, message); });
  }
  // Runs even when an assertion ends the test body early, so a failed test does not leave a
  // handler pointing at a destroyed fixture.
  void TearDown() override { AnalyzerHelpers::SetReportHandler(previous); }

  std::string TempPath(const char* name) const { return ::testing::TempDir() + name; }

  AnalyzerHelpers::ReportHandler previous;
  // Kept in order of arrival, which the tests rely on when they index it.
  std::vector<std::pair<HostReportKind, std::string>> reports;
};

// Reaching the second call shows that an assertion does not end the program. A null message
// arrives at the handler as an empty text.
TEST_F(SdkReports, AssertReportsAndReturns) {
  AnalyzerHelpers::Assert("GetFrameOrError assumes we start DOMINANT");
  AnalyzerHelpers::Assert(nullptr);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].first, HostReportKind::Assertion);
  EXPECT_EQ(reports[0].second, "GetFrameOrError assumes we start DOMINANT");
  EXPECT_EQ(reports[1].second, "");
}

TEST_F(SdkReports, SwappingHandlersReturnsTheOneInPlace) {
  int other_calls = 0;
  // What comes back is the fixture's recording handler, needed to reinstall it. The replacement
  // refers to a local counter and so has to be swapped out before this test returns.
  AnalyzerHelpers::ReportHandler mine =
      AnalyzerHelpers::SetReportHandler([&](HostReportKind, const char*) { ++other_calls; });
  AnalyzerHelpers::Assert("to the other handler");
  AnalyzerHelpers::SetReportHandler(mine);
  AnalyzerHelpers::Assert("back to mine");
  EXPECT_EQ(other_calls, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, "back to mine");
}

TEST_F(SdkReports, DefaultHandlerWritesToStandardError) {
  // Null selects the default handler, so nothing is recorded in the fixture here. TearDown still
  // restores the handler that was in place before the test.
  AnalyzerHelpers::SetReportHandler(nullptr);
  ::testing::internal::CaptureStderr();
  AnalyzerHelpers::Assert("settings string does not belong");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "assertion: settings string does not belong\n");
}

TEST_F(SdkReports, FileThatCannotBeOpenedGivesNullAndIsReported) {
  const std::string path = "/nonexistent-directory/out.csv";
  EXPECT_EQ(AnalyzerHelpers::StartFile(path.c_str()), nullptr);
  EXPECT_EQ(AnalyzerHelpers::StartFile(nullptr, true), nullptr);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].first, HostReportKind::FileError);
  EXPECT_EQ(reports[0].second, "cannot open " + path + " for writing: " + std::strerror(ENOENT));
  EXPECT_EQ(reports[1].first, HostReportKind::FileError);

  // A null handle is accepted by both calls, so a caller may carry on after a failed open without
  // a second report.
  const U8 bytes[] = {'x'};
  AnalyzerHelpers::AppendToFile(bytes, 1, nullptr);
  AnalyzerHelpers::EndFile(nullptr);
  EXPECT_EQ(reports.size(), 2u) << "append and end on null report nothing";
}

TEST_F(SdkReports, FilesGetTheBytesUnchangedInBothModes) {
  // Line ends of both kinds and a NUL inside: bytes a text-mode write could change or stop at.
  const std::string content = "line\r\nnext\n\0end"s;
  for (bool binary : {false, true}) {
    const std::string path = TempPath(binary ? "sdk_file_binary.out" : "sdk_file_text.out");
    void* file = AnalyzerHelpers::StartFile(path.c_str(), binary);
    ASSERT_NE(file, nullptr);
    const U8* data = reinterpret_cast<const U8*>(content.data());
    AnalyzerHelpers::AppendToFile(data, 6, file);
    // Null data with a nonzero length must add no bytes and raise no report; it sits between two
    // real writes so that any stray byte would break the comparison.
    AnalyzerHelpers::AppendToFile(nullptr, 3, file);
    AnalyzerHelpers::AppendToFile(data + 6, static_cast<U32>(content.size() - 6), file);
    // The file has to be closed before it is read back, since written bytes may still be buffered
    // until then.
    AnalyzerHelpers::EndFile(file);
    // Opened in binary mode so that the reading side cannot translate line ends and hide a change.
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(written, content) << (binary ? "binary" : "text");
    std::remove(path.c_str());
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(SdkReports, WriteFailureIsReported) {
  // This Linux device opens normally but refuses written data as if the disk were full, which
  // brings out failures after a successful open.
  void* file = AnalyzerHelpers::StartFile("/dev/full");
  if (file == nullptr) {
    GTEST_SKIP() << "no /dev/full on this system";
  }
  // A small write could sit in a stream buffer and fail only on closing; blocks this large exceed
  // the usual buffer sizes.
  const std::vector<U8> block(100000, 'x');
  AnalyzerHelpers::AppendToFile(block.data(), static_cast<U32>(block.size()), file);
  // Writes again to a file that has already failed, to show that the failure is not reported once
  // per call.
  AnalyzerHelpers::AppendToFile(block.data(), static_cast<U32>(block.size()), file);
  AnalyzerHelpers::EndFile(file);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(reports.empty());
  for (const auto& report : reports) {
    EXPECT_EQ(report.first, HostReportKind::FileError);
  }
  EXPECT_LE(reports.size(), 2u) << "one report for the writes, at most one for the close";
}

} // namespace
