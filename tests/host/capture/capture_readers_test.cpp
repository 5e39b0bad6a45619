// The capture readers: every format gives the same line as the reference it was
// written from, the formats' own rules (time bases, notations, chunks) hold, and bad
// files are refused with the file and line named.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "Capture.h"
#include "HostError.h"
#include "HostFixtures.h"
#include "TestSeed.h"

using namespace hostfixtures;
using canfdhost::Capture;
using canfdhost::CaptureFormat;

namespace {

// Opens the file, finds the signal by name and reads it, so an InputError from any of the three
// steps reaches the caller. Each call opens a reader of its own, because a reader gives its
// capture only once; a test that wants a second signal or another rate of the same file simply
// calls again. Without a rate the sampleRate option stays unset and the file itself has to supply
// the time base.
Capture ReadCapture(const std::string& path, const std::string& channel,
                    std::optional<U32> rate = std::nullopt,
                    CaptureFormat format = CaptureFormat::Auto) {
  auto reader = canfdhost::OpenCapture(path, format);
  canfdhost::ReadOptions options;
  options.sampleRate = rate;
  return reader->Read(canfdhost::SelectSignal(*reader, channel), options);
}

// The message of the InputError that reading throws, or "" when it reads.
std::string ReadError(const std::string& path, const std::string& channel = "",
                      std::optional<U32> rate = std::nullopt) {
  // Only InputError becomes text. Any other exception passes through and fails the calling test,
  // so a reader that throws the wrong type cannot look like one that refused properly.
  try {
    ReadCapture(path, channel, rate);
  } catch (const canfdhost::InputError& error) {
    return error.what();
  }
  return "";
}

// The ASSERT leaves this helper only, not the test that called it, so the caller runs on after a
// mismatch. With unequal counts the two edge lists are not compared, which keeps a failure down to
// two numbers instead of two long lists.
void ExpectSameLine(const ChannelCapture& got, const ChannelCapture& want) {
  EXPECT_EQ(got.initialState, want.initialState);
  EXPECT_EQ(got.lastSample, want.lastSample);
  ASSERT_EQ(got.EdgeCount(), want.EdgeCount());
  EXPECT_EQ(EdgesOf(got), EdgesOf(want));
}

// The message of the InputError that Read() of this signal number throws, or "".
std::string ReadIndexError(canfdhost::CaptureReader& reader, std::size_t signal) {
  // Goes straight to Read() with the number as given, without SelectSignal, so the reader's own
  // check of the number is what gets tested. The reader comes in by reference because the caller
  // needs the same one again to see what the first call left behind.
  try {
    reader.Read(signal, canfdhost::ReadOptions{});
  } catch (const canfdhost::InputError& error) {
    return error.what();
  }
  return "";
}

// ---------------------------------------------------------------------------
// Every reader refuses a signal number it does not have as such, and a second read.

TEST(ReaderOpening, ABadSignalNumberIsNamedAndASecondReadRefused) {
  const ReferenceTraffic reference = ReferenceLine(false);
  TempDir dir;
  // CSV is written with a row for every sample and the others carry their rate in the file,
  // because ReadIndexError passes no sample rate.
  const std::pair<std::string, std::function<void(const std::string&)>> files[] = {
      {"line.vcd",
       [&](const std::string& p) { WriteFile(p, VcdText(reference.line, "10 ns", 1)); }},
      {"line.csv",
       [&](const std::string& p) { WriteFile(p, CsvText(reference.line, CsvRows::EverySample)); }},
      {"line.sr", [&](const std::string& p) { WriteSr(p, reference.line, SrLayout{}); }},
  };
  for (const auto& [name, write] : files) {
    SCOPED_TRACE(name);
    const std::string path = dir.Path(name);
    write(path);
    auto reader = canfdhost::OpenCapture(path, CaptureFormat::Auto);
    // Signals are numbered from 0, so the count itself is the smallest number that does not exist.
    // A file with one signal must refuse number 1 with "has no signal number 1 (it has 1)".
    const std::size_t count = reader->Signals().size();
    EXPECT_EQ(ReadIndexError(*reader, count), path + ": has no signal number " +
                                                  std::to_string(count) + " (it has " +
                                                  std::to_string(count) + ")");
    // The refused number did not use up the one read.
    const std::size_t good = canfdhost::SelectSignal(*reader, name == "line.sr" ? "CAN_RX" : "rx");
    // The order of these calls is the test: bad number, good number, good number again. A reader
    // that marked itself as used before checking the number would already fail here.
    EXPECT_EQ(ReadIndexError(*reader, good), "");
    EXPECT_EQ(ReadIndexError(*reader, good), path + ": the capture was already read");
  }
}

// ---------------------------------------------------------------------------
// One reference line, written in every format and layout, reads back unchanged.

struct FormatCase {
  const char* name;
  // The file name matters for its extension as well, since these files are opened with
  // CaptureFormat::Auto.
  const char* file;
  std::function<void(const std::string& path, const ChannelCapture& line)> write;
  const char* channel;
  // Left empty where the file must yield the rate by itself; set where the format has no time base
  // or one that does not fit.
  std::optional<U32> rate; // given as --sample-rate would be
};

// GoogleTest finds this overload through the argument's namespace and prints the case by its name;
// without it the parameter would be shown as raw bytes. It has to stay in the same namespace as
// FormatCase.
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

// Combine pairs each format with both polarities, so a reader that assumes a line starting at one
// particular level fails in one of the two.
class ReaderSameLine : public ::testing::TestWithParam<std::tuple<FormatCase, bool /*inverted*/>> {
};

TEST_P(ReaderSameLine, ReadsTheReferenceLine) {
  const auto& [format, inverted] = GetParam();
  const ReferenceTraffic reference = ReferenceLine(inverted);
  TempDir dir;
  const std::string path = dir.Path(format.file);
  format.write(path, reference.line);

  const Capture capture = ReadCapture(path, format.channel, format.rate);
  // Holds for the cases without a given rate too: there the reader must work it out from the
  // timescale, the row steps or the metadata.
  EXPECT_EQ(capture.sampleRate, kReferenceRate);
  EXPECT_EQ(capture.triggerSample, 0u);
  // The streamed front() is evaluated only when the check fails, which means the list is not
  // empty, so it never touches an empty vector.
  EXPECT_TRUE(capture.warnings.empty()) << capture.warnings.front();
  ExpectSameLine(capture.line, reference.line);
}

// The VCD cases write the same instants in two ways. With "10 ns" and factor 1 a tick is a sample,
// which is 100 MHz. With "1ps" and factor 10000 a sample is 10000 ticks, again 10 ns, but a
// picosecond tick taken as a sample would mean 10^12 samples per second, beyond a U32, so that
// case must pass the rate.
const FormatCase kFormats[] = {
    {"VcdTicksAreSamples", "line.vcd",
     [](const std::string& p, const ChannelCapture& l) { WriteFile(p, VcdText(l, "10 ns", 1)); },
     "rx", std::nullopt},
    {"VcdRescaledByRate", "line.vcd",
     [](const std::string& p, const ChannelCapture& l) { WriteFile(p, VcdText(l, "1ps", 10000)); },
     "top.rx", kReferenceRate},
    {"CsvSampleColumn", "line.csv",
     [](const std::string& p, const ChannelCapture& l) {
       // Sample numbers say nothing about time, so this layout is refused unless a rate comes with
       // it.
       WriteFile(p, CsvText(l, CsvRows::SampleColumn));
     },
     "rx", kReferenceRate},
    {"CsvEverySampleRateFromSteps", "line.csv",
     [](const std::string& p, const ChannelCapture& l) {
       // With a row for every sample the step between rows is the sample period, so the rate
       // follows from the file and none is given.
       WriteFile(p, CsvText(l, CsvRows::EverySample));
     },
     "rx", std::nullopt},
    {"CsvChangesOnly", "line.csv",
     [](const std::string& p, const ChannelCapture& l) {
       // The steps between changes need not show the sample period. Without the rate the reader
       // would warn about a coarse grid, and the test's check for no warnings would fail.
       WriteFile(p, CsvText(l, CsvRows::ChangesOnly));
     },
     "rx", kReferenceRate},
    {"SrOneByteProbe1", "line.sr",
     [](const std::string& p, const ChannelCapture& l) { WriteSr(p, l, SrLayout{}); }, "CAN_RX",
     std::nullopt},
    {"SrTwoBytesProbe11SplitSamples", "line.sr",
     [](const std::string& p, const ChannelCapture& l) {
       // Probes count from 1, so probe 11 is bit 10 of the sample: bit 2 of the second byte. A
       // reader that looks only at the first byte misses it. The chunks end after 1001, 5097 and
       // 5100 bytes; at two bytes a sample the first two ends are odd, so the reader has to carry
       // one byte over into the next chunk.
       SrLayout layout;
       layout.unitSize = 2;
       layout.probe = 11;
       layout.chunkBytes = {1001, 4096, 3}; // chunk ends fall inside samples
       // A fraction with a unit: 0.1 x 10^9 is 100000000 Hz, the rate the test expects.
       layout.rateText = "0.1 GHz";
       WriteSr(p, l, layout);
     },
     "CAN_RX", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Readers, ReaderSameLine,
                         ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::Bool()),
                         [](const auto& param_info) {
                           // Test names must be unique and made of letters, digits and
                           // underscores, so a new format needs a name of that kind. The suffix
                           // separates the polarities, as in CsvChangesOnly and
                           // CsvChangesOnlyInverted.
                           return std::string(std::get<0>(param_info.param).name) +
                                  (std::get<1>(param_info.param) ? "Inverted" : "");
                         });

// ---------------------------------------------------------------------------
// VCD rules, each on a small hand-written file.

struct VcdCase {
  const char* body; // after the header below
  std::optional<U32> rate;
  BitState initial;
  // The sample numbers at which the level flips, starting from the initial level; the direction of
  // each edge follows from its place in the list.
  std::vector<U64> transitions;
  U64 lastSample;
  const char* why;
};

const char* const kVcdHeader = "$timescale 1 ns $end\n"
                               "$scope module top $end\n"
                               "$var wire 1 ! rx $end\n"
                               "$var reg 1 % tx $end\n"
                               "$var real 64 & level $end\n"
                               "$upscope $end\n$enddefinitions $end\n";

void PrintTo(const VcdCase& c, std::ostream* os) {
  *os << c.why;
}

class ReaderVcd : public ::testing::TestWithParam<VcdCase> {};

// The signal is selected by its short name, although its full name is top.rx.
TEST_P(ReaderVcd, GiveTheLine) {
  const VcdCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.Path("c.vcd"), std::string(kVcdHeader) + c.body);
  const Capture capture = ReadCapture(dir.Path("c.vcd"), "rx", c.rate);
  EXPECT_EQ(capture.line.initialState, c.initial) << c.why;
  EXPECT_EQ(EdgesOf(capture.line), c.transitions) << c.why;
  EXPECT_EQ(capture.line.lastSample, c.lastSample) << c.why;
}

// Without a rate the 1 ns ticks are the samples, so edges keep their stamps. At 100 MHz a stamp is
// divided by 10 and rounded: 12, 37 and 50 become 1, 4 and 5. In the narrow pulse case 10 and 12
// both become 1, so the fall and the rise cancel and only the edge at 30, sample 3, is left. A
// file starting at #5 keeps its stamps; its first level reaches back to sample 0 and makes no edge
// at 5.
INSTANTIATE_TEST_SUITE_P(
    Vcd, ReaderVcd,
    ::testing::Values(VcdCase{"#0\n$dumpvars\n1!\n0%\n$end\n#10\n0!\n#25\n1!\n#40\n",
                              std::nullopt,
                              HighLevel,
                              {10, 25},
                              40,
                              "scalar changes after $dumpvars; ends at the last stamp"},
                      VcdCase{"#0\nb1 !\n#7\nb0 !\n#9\nb001 !\n#12\n",
                              std::nullopt,
                              HighLevel,
                              {7, 9},
                              12,
                              "vector notation of a 1-bit signal, leading digits only pad"},
                      VcdCase{"#0\n0!\n#5\n1%\nb101 %\nr1.5 &\n1!\n#8\n0%\n",
                              std::nullopt,
                              LowLevel,
                              {5},
                              8,
                              "other signals' scalar, vector and real changes are skipped"},
                      VcdCase{"#0\n1!\n#4\nx!\n#6\n0!\n#9\nz!\n#11\n1!\n#15\n",
                              std::nullopt,
                              HighLevel,
                              {6, 11},
                              15,
                              "x and z hold the last level"},
                      VcdCase{"#0\n1!\n#3\n0!\n#3\n1!\n#8\n0!\n#10\n",
                              std::nullopt,
                              HighLevel,
                              {8},
                              10,
                              "two changes on one stamp leave the last level"},
                      VcdCase{"#0\n1!\n#12\n0!\n#37\n1!\n#50\n",
                              100000000,
                              HighLevel,
                              {1, 4},
                              5,
                              "--sample-rate rescales: t x 1 ns x 100 MHz, rounded"},
                      VcdCase{"#0\n1!\n#10\n0!\n#12\n1!\n#30\n0!\n#100\n",
                              100000000,
                              HighLevel,
                              {3},
                              10,
                              "a pulse narrower than a sample at the rate vanishes"},
                      VcdCase{"#5\n0!\n#9\n1!\n#20\n",
                              std::nullopt,
                              LowLevel,
                              {9},
                              20,
                              "before the first value the line has its first known level"},
                      VcdCase{"#0\n1!\n$comment a note $end\n#6\n0!\n$dumpoff\nx!\n$end\n#9\n",
                              std::nullopt,
                              HighLevel,
                              {6},
                              9,
                              "comments and $dumpoff blocks in the body"}),
    [](const auto& param_info) { return "Case" + std::to_string(param_info.index); });

TEST(ReaderVcdNames, FullAndShortNamesSelectAcrossScopes) {
  TempDir dir;
  // Three signals with known levels: top.phy.rx starts high and falls at 4, top.ctl.rx is low
  // throughout and rx_en high throughout. A wrong selection therefore shows in the edges or in the
  // initial level.
  WriteFile(dir.Path("s.vcd"), "$timescale 10ns $end\n$scope module top $end\n"
                               "$scope module phy $end\n$var wire 1 a rx $end\n$upscope $end\n"
                               "$scope module ctl $end\n$var wire 1 b rx $end\n"
                               "$var wire 1 c rx_en $end\n$upscope $end\n$upscope $end\n"
                               "$enddefinitions $end\n#0\n1a\n0b\n1c\n#4\n0a\n#6\n");
  EXPECT_EQ(EdgesOf(ReadCapture(dir.Path("s.vcd"), "top.phy.rx").line), std::vector<U64>{4});
  EXPECT_EQ(ReadCapture(dir.Path("s.vcd"), "rx_en").line.initialState, HighLevel);
  EXPECT_EQ(ReadCapture(dir.Path("s.vcd"), "top.ctl.rx").line.initialState, LowLevel);
  // A tick of 10 ns taken as a sample gives 100 MHz.
  EXPECT_EQ(ReadCapture(dir.Path("s.vcd"), "rx_en").sampleRate, 100000000u);
  // A short name must match the last part of the full name exactly, so rx_en is not among the
  // candidates. Two matches are an error that lists the full names; the reader must not pick the
  // first one quietly.
  const std::string ambiguous = ReadError(dir.Path("s.vcd"), "rx");
  EXPECT_NE(ambiguous.find("several signals are named 'rx'"), std::string::npos) << ambiguous;
  EXPECT_NE(ambiguous.find("'top.phy.rx', 'top.ctl.rx'"), std::string::npos) << ambiguous;
}

TEST(ReaderVcdWarnings, UnknownValuesAreReportedWithTheirLine) {
  TempDir dir;
  WriteFile(dir.Path("x.vcd"), std::string(kVcdHeader) + "#0\n1!\n#4\nx!\n#6\nz!\n#9\n");
  const Capture capture = ReadCapture(dir.Path("x.vcd"), "rx");
  ASSERT_EQ(capture.warnings.size(), 1u);
  EXPECT_EQ(capture.warnings[0], dir.Path("x.vcd") + ":11: signal 'top.rx' is x at time 4; x and "
                                                     "z are held at the last level (2 values)");
}

// ---------------------------------------------------------------------------
// CSV rules.

TEST(ReaderCsv, NegativeTimesPutTheTriggerOnTimeZero) {
  TempDir dir;
  // The quoted header cell holds a comma, so the header has two columns, not three, and the
  // signal's name includes the comma.
  WriteFile(dir.Path("t.csv"), "Time [s],\"CAN, rx\"\n-0.000002,1\n-0.000001,0\n0,1\n0.000003,1\n");
  const Capture capture = ReadCapture(dir.Path("t.csv"), "CAN, rx");
  EXPECT_EQ(capture.sampleRate, 1000000u) << "one row a microsecond";
  // The first row becomes sample 0, which shifts everything by 2 us: the times -2, -1, 0 and 3 us
  // land on samples 0, 1, 2 and 5. The trigger is the sample of time zero, so 2, and the last row
  // gives lastSample 5 although there are only four rows.
  EXPECT_EQ(capture.triggerSample, 2u);
  EXPECT_EQ(EdgesOf(capture.line), (std::vector<U64>{1, 2}));
  EXPECT_EQ(capture.line.lastSample, 5u);
}

TEST(ReaderCsv, CommentsBlankLinesAndCrLfAreAccepted) {
  TempDir dir;
  // Lines starting with '#' or ';' and blank lines may stand before the header or between rows.
  // Sample 4 occurs twice: an equal number is accepted, only a smaller one would go back. Column a
  // is 1 and then 0 there, which leaves a single falling edge at 4.
  WriteFile(dir.Path("c.csv"), "# exported\r\n\r\nsample,a,b\r\n0,1,0\r\n; note\r\n4,1,1\r\n"
                               "4,0,1\r\n9,0,1\r\n");
  // The 1000 only supplies the time base that a sample column lacks; the sample numbers are kept
  // as they are.
  const Capture capture = ReadCapture(dir.Path("c.csv"), "a", 1000);
  EXPECT_EQ(capture.line.initialState, HighLevel);
  EXPECT_EQ(EdgesOf(capture.line), std::vector<U64>{4}) << "the later row of sample 4 wins";
  EXPECT_EQ(capture.line.lastSample, 9u);
}

TEST(ReaderCsv, ChangeOnlyRowsWithoutARateWarnThatTheGridMayBeCoarse) {
  TempDir dir;
  // The steps are 4, 2 and 4 us. The finest, 2 us, becomes the sample period, so the rows fall on
  // samples 0, 2, 3 and 5 at 500 kHz. The real sampling may have been finer than the changes show,
  // which is why the reader has to warn and point to --sample-rate.
  WriteFile(dir.Path("c.csv"), "time,rx\n0,1\n0.000004,0\n0.000006,1\n0.000010,0\n");
  const Capture capture = ReadCapture(dir.Path("c.csv"), "rx");
  EXPECT_EQ(capture.sampleRate, 500000u) << "2 us, the finest step between rows";
  EXPECT_EQ(EdgesOf(capture.line), (std::vector<U64>{2, 3, 5}));
  ASSERT_EQ(capture.warnings.size(), 1u);
  EXPECT_NE(capture.warnings[0].find("--sample-rate"), std::string::npos);
}

// ---------------------------------------------------------------------------
// sigrok sessions.

TEST(ReaderSr, SampleRateUnitsAndOverride) {
  const ReferenceTraffic reference = ReferenceLine(false);
  TempDir dir;
  // Covers a bare number taken as Hz, a unit with and without a space before it, and 1 GHz, which
  // still fits a U32. The samples are the same each time; only the rate text changes.
  for (const auto& [text, rate] : std::vector<std::pair<std::string, U32>>{{"100000000", 100000000},
                                                                           {"250 kHz", 250000},
                                                                           {"40MHz", 40000000},
                                                                           {"1 GHz", 1000000000}}) {
    SrLayout layout;
    layout.rateText = text;
    WriteSr(dir.Path("r.sr"), reference.line, layout);
    EXPECT_EQ(ReadCapture(dir.Path("r.sr"), "CAN_RX").sampleRate, rate) << text;
  }
  // The file left by the last round says 1 GHz, so 5 MHz can only come from the option: a given
  // rate wins over the one in the metadata.
  EXPECT_EQ(ReadCapture(dir.Path("r.sr"), "CAN_RX", 5000000).sampleRate, 5000000u);
}

TEST(ReaderSr, ChunksAreReadInNumericOrder) {
  // Eleven chunks, so that logic-1-10 and logic-1-11 sort after logic-1-2 by number only.
  const ReferenceTraffic reference = ReferenceLine(false);
  TempDir dir;
  SrLayout layout;
  // Ten chunks of 997 bytes, and the remaining samples make the eleventh. Sorted as text,
  // logic-1-10 and logic-1-11 would come before logic-1-2 and the line would be put together in
  // the wrong order.
  layout.chunkBytes.assign(10, 997);
  WriteSr(dir.Path("c.sr"), reference.line, layout);
  ExpectSameLine(ReadCapture(dir.Path("c.sr"), "CAN_RX").line, reference.line);
}

// A probe beyond the sample's bytes is listed but cannot be read, even when asked for
// by index rather than through the signal selection.
TEST(ReaderSr, ProbeBeyondTheUnitSizeIsRefused) {
  TempDir dir;
  // With unitsize=1 a sample holds probes 1 to 8, so probe 12 has no bit in the data. Probe 1 is a
  // valid neighbour, which shows that one unusable probe does not make the whole session
  // unreadable at opening.
  WriteZip(dir.Path("p.sr"), {{"version", "2"},
                              {"metadata", "[device 1]\ncapturefile=logic-1\nsamplerate=1 MHz\n"
                                           "unitsize=1\nprobe1=CAN_RX\nprobe12=FAR\n"},
                              {"logic-1-1", std::string(64, '\x01')}});
  auto reader = canfdhost::OpenCapture(dir.Path("p.sr"), canfdhost::CaptureFormat::Sigrok);
  // Starts at the count, a number no signal has, so the assertion after the loop can tell "not
  // found" from a real index before that index is used.
  std::size_t far = reader->Signals().size();
  for (std::size_t i = 0; i < reader->Signals().size(); ++i) {
    if (reader->Signals()[i].shortName == "FAR") {
      far = i;
    }
  }
  ASSERT_LT(far, reader->Signals().size());
  // A non-empty text here marks the signal as unusable and gives the reason. The signal stays in
  // the list, so Read() has to refuse it too; a caller that passes a number never goes through
  // SelectSignal.
  EXPECT_FALSE(reader->Signals()[far].unusable.empty());
  EXPECT_THROW(reader->Read(far, {}), canfdhost::InputError);
}

// The environment variable replaces the whole shared directory; when it is unset, the directory
// beside the source tree is used. "captures" is appended in both cases, so the variable must name
// the directory above it.
std::filesystem::path SharedCaptures() {
  const char* shared = std::getenv("CANFD_SHARED_DIR");
  return (shared != nullptr ? std::filesystem::path(shared)
                            : std::filesystem::path(CANFD_SOURCE_DIR) / ".." / "shared") /
         "captures";
}

TEST(ReaderSr, RealRecordingsReadAsLoggedCanLow) {
  const std::filesystem::path dir = SharedCaptures();
  // The first recording stands for the whole set. Where it is present the other three are expected
  // as well, since opening a missing file throws and fails the test.
  if (!std::filesystem::exists(dir / "can_fd_std_brs_8.sr")) {
    GTEST_SKIP() << "no recordings in " << dir;
  }
  for (const char* file : {"can_fd_std_brs_8.sr", "can_fd_ext_brs_64.sr",
                           "can_fd_std_without_brs_8.sr", "can_fd_ext_without_brs_64.sr"}) {
    // Opened here rather than through ReadCapture, because the signal list is checked before the
    // one read.
    auto reader = canfdhost::OpenCapture((dir / file).string(), CaptureFormat::Auto);
    ASSERT_EQ(reader->Signals().size(), 1u) << file;
    EXPECT_EQ(reader->Signals()[0].Name(), "CAN_L");
    const Capture capture = reader->Read(canfdhost::SelectSignal(*reader, ""), {});
    EXPECT_EQ(capture.sampleRate, 100000000u) << file;
    // CAN_L drops during a dominant bit, so as a logic level it has the polarity of a receive
    // line: high when idle, low when dominant.
    EXPECT_EQ(capture.line.initialState, HighLevel) << file << ": the bus idles recessive, high";
    // At least SOF, the identifier's edges and the ACK: dozens of edges, all inside.
    ASSERT_GT(capture.line.EdgeCount(), 20u) << file;
    // back() needs a non-empty list, which the ASSERT on the edge count ensures; an EXPECT there
    // would not be enough.
    EXPECT_LE(EdgesOf(capture.line).back(), capture.line.lastSample) << file;
  }
}

// ---------------------------------------------------------------------------
// Bad files: one message naming the file and, for text formats, the line.

struct BadFile {
  const char* name;
  const char* file;
  std::string content; // written as is; a ".sr" file whose content starts "zip:" is a
                       // zip of entries "name=content" separated by '|'
  const char* channel;
  std::optional<U32> rate;
  // The whole rest of the message, compared for equality. It starts with ":N: " when a line is to
  // blame and with ": " when the fault belongs to the file as a whole; a fault in a session's
  // metadata names that entry too, as in ":metadata:2:".
  const char* message; // expected after "PATH"
};

void PrintTo(const BadFile& c, std::ostream* os) {
  *os << c.name;
}

class ReaderBadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(ReaderBadFiles, AreRefusedWithFileAndLine) {
  const BadFile& c = GetParam();
  TempDir dir;
  const std::string path = dir.Path(c.file);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // prefix alone decides; the file's extension is not looked at.
  if (c.content.rfind("zip:", 0) == 0) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string rest = c.content.substr(4);
    while (!rest.empty()) {
      // "version=2|logic-1-1=abc" becomes ("version", "2") and ("logic-1-1", "abc"). For the last
      // entry find() gives npos, substr then takes all that is left, and the rest becomes empty,
      // which ends the loop. No content can hold a '|'.
      const std::size_t bar = rest.find('|');
      const std::string entry = rest.substr(0, bar);
      // Only the first '=' splits, so metadata lines such as "unitsize=1" stay whole within the
      // content. An entry needs its '=': without one, npos + 1 wraps to 0 and the whole text would
      // serve as both name and content.
      const std::size_t equals = entry.find('=');
      entries.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
      rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
    }
    WriteZip(path, entries);
  } else {
    WriteFile(path, c.content);
  }
  const std::string error = ReadError(path, c.channel, c.rate);
  // A file that reads without an error gives an empty string, which can never equal a text that
  // begins with the path, so wrongly accepted files fail here as well.
  EXPECT_EQ(error, path + c.message);
}

const std::string kVcdHead = "$timescale 1ns $end\n$var wire 1 ! rx $end\n$enddefinitions $end\n";
// Begins with the entry name, so it has to follow "zip:" directly, and a further entry needs a '|'
// in front.
const std::string kSrMeta = "metadata=[device 1]\nsamplerate=1 MHz\nprobe1=rx\nunitsize=1\n";

INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderBadFiles,
    ::testing::Values(
        BadFile{"VcdTimeGoesBack", "a.vcd", kVcdHead + "#10\n1!\n#5\n0!\n", "rx", std::nullopt,
                ":6: time stamp 5 goes back from 10"},
        BadFile{"VcdNoEndDefinitions", "a.vcd", "$timescale 1ns $end\n$var wire 1 ! rx $end\n",
                "rx", std::nullopt, ":2: the file ends inside its header (no $enddefinitions)"},
        BadFile{"VcdSectionWithoutEnd", "a.vcd", "$timescale 1ns $end\n$var wire 1 ! rx\n", "rx",
                std::nullopt, ":2: '$var' has no $end"},
        BadFile{"VcdBadTimeStamp", "a.vcd", kVcdHead + "#0\n1!\n#12a\n", "rx", std::nullopt,
                ":6: bad time stamp '#12a'"},
        BadFile{"VcdValueWithoutIdentifier", "a.vcd", kVcdHead + "#0\n1\n", "rx", std::nullopt,
                ":5: value '1' without an identifier"},
        BadFile{"VcdUnexpectedToken", "a.vcd", kVcdHead + "#0\n1!\nhello\n", "rx", std::nullopt,
                ":6: unexpected 'hello'"},
        BadFile{"VcdBadTimescale", "a.vcd", "$timescale 1 parsec $end\n", "rx", std::nullopt,
                ":1: bad $timescale '1parsec': the unit must be s, ms, us, ns, ps or fs"},
        BadFile{"VcdTimescaleBeyondTheHost", "a.vcd",
                "$timescale 1 ps $end\n$var wire 1 ! rx $end\n$enddefinitions $end\n#0\n1!\n", "rx",
                std::nullopt,
                ": $timescale 1 ps means 1000000000000 samples per second, more than the "
                "4294967295 the host can handle; give the sample rate with --sample-rate"},
        BadFile{"VcdNoTimescale", "a.vcd", "$var wire 1 ! rx $end\n$enddefinitions $end\n#0\n1!\n",
                "rx", std::nullopt, ": has no $timescale; give the sample rate with --sample-rate"},
        BadFile{"VcdNeverKnown", "a.vcd", kVcdHead + "#0\nx!\n#5\n", "rx", std::nullopt,
                ": signal 'rx' never has the value 0 or 1"},
        BadFile{"VcdWideSignal", "a.vcd",
                "$timescale 1ns $end\n$var wire 8 ! bus $end\n$enddefinitions $end\n", "bus",
                std::nullopt, ": signal 'bus' cannot be decoded: 8 bits wide"},
        BadFile{"VcdUnknownChannel", "a.vcd", kVcdHead, "tx", std::nullopt,
                ": no signal named 'tx'; signals: 'rx'"},
        BadFile{"CsvBadLevel", "a.csv", "time,rx\n0,1\n0.001,2\n", "rx", std::nullopt,
                ":3: '2' in column 'rx' is not 0 or 1"},
        BadFile{"CsvColumnMissing", "a.csv", "time,rx,tx\n0,1,1\n0.001,0\n", "rx", std::nullopt,
                ":3: the row has 2 columns, the header 3"},
        BadFile{"CsvTimeGoesBack", "a.csv", "time,rx\n0.002,1\n0.001,0\n", "rx", std::nullopt,
                ":3: the time goes back from the row before"},
        BadFile{"CsvNotATime", "a.csv", "time,rx\n0,1\nsoon,0\n", "rx", std::nullopt,
                ":3: 'soon' is not a time in seconds"},
        BadFile{"CsvBadFirstColumn", "a.csv", "when,rx\n0,1\n", "rx", std::nullopt,
                ":1: the first column must be 'time' (seconds) or 'sample' (sample numbers), not "
                "'when'"},
        BadFile{"CsvSampleColumnWithoutRate", "a.csv", "sample,rx\n0,1\n", "rx", std::nullopt,
                ": has a sample column but no time base; give the sample rate with "
                "--sample-rate"},
        BadFile{"CsvNoRows", "a.csv", "time,rx\n", "rx", std::nullopt,
                ": has a header but no rows"},
        BadFile{"CsvEmpty", "a.csv", "", "rx", std::nullopt,
                ": is empty: a CSV capture needs a header row"},
        BadFile{"SrNotAZip", "a.sr", "PK\x03\x04 but no archive", "rx", std::nullopt,
                ": not a readable sigrok session (zip): Not a zip archive"},
        BadFile{"SrNoMetadata", "a.sr", "zip:version=2|logic-1-1=abc", "rx", std::nullopt,
                ": no 'metadata' entry: not a sigrok session"},
        BadFile{"SrSampleRateZero", "a.sr",
                "zip:metadata=[device 1]\nsamplerate=0 Hz\nprobe1=rx\nunitsize=1\n|logic-1-1=a",
                "rx", std::nullopt,
                ":metadata:2: bad samplerate '0 Hz' (a number of Hz, kHz, MHz or GHz, above 0 and "
                "at most 4294967295 Hz)"},
        BadFile{"SrNoUnitSize", "a.sr", "zip:metadata=[device 1]\nprobe1=rx\n|logic-1-1=a", "rx",
                std::nullopt, ":metadata: has no unitsize"},
        BadFile{"SrNoLogicData", "a.sr", "zip:" + kSrMeta, "rx", std::nullopt,
                ": holds no logic data ('logic-1-1', ...)"},
        BadFile{"SrProbeBeyondUnit", "a.sr",
                "zip:metadata=[device 1]\nprobe9=rx\nunitsize=1\n|logic-1-1=a", "rx", std::nullopt,
                ": signal 'rx' cannot be decoded: probe 9 lies beyond the 1-byte samples"},
        BadFile{"SrUnknownChannel", "a.sr", "zip:" + kSrMeta + "|logic-1-1=ab", "CAN_H",
                std::nullopt, ": no signal named 'CAN_H'; signals: 'rx'"},
        BadFile{"SrEmptyData", "a.sr", "zip:" + kSrMeta + "|logic-1-1=", "rx", std::nullopt,
                ": holds no samples"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReaderMissingFiles, MissingFileAndDirectory) {
  TempDir dir;
  // One name per format, because the message has to be the same whichever reader the extension
  // leads to.
  for (const char* name : {"none.vcd", "none.csv", "none.sr"}) {
    EXPECT_EQ(ReadError(dir.Path(name)), dir.Path(name) + ": No such file or directory");
  }
  // The directory carries a known extension, so the name alone would send it to the VCD reader; it
  // must be refused as a directory and not parsed as a file.
  std::filesystem::create_directory(dir.Path("folder.vcd"));
  EXPECT_EQ(ReadError(dir.Path("folder.vcd")), dir.Path("folder.vcd") + ": is a directory");
}

TEST(ReaderSniffing, ContentDecidesWithoutAKnownExtension) {
  const ReferenceTraffic reference = ReferenceLine(false);
  TempDir dir;
  // The line break and spaces in front check that blanks before the first '$' do not hide a VCD
  // file. The CSV file has a row for every sample because no rate is passed to these reads.
  WriteFile(dir.Path("a.dump"), "\n  " + VcdText(reference.line, "10ns", 1));
  WriteFile(dir.Path("b.txt"), CsvText(reference.line, CsvRows::EverySample));
  WriteSr(dir.Path("c.bin"), reference.line, SrLayout{});
  ExpectSameLine(ReadCapture(dir.Path("a.dump"), "rx").line, reference.line);
  ExpectSameLine(ReadCapture(dir.Path("b.txt"), "rx").line, reference.line);
  ExpectSameLine(ReadCapture(dir.Path("c.bin"), "CAN_RX").line, reference.line);
}

// ---------------------------------------------------------------------------
// Any bytes: a reader either reads or refuses with an InputError; it never crashes,
// hangs or throws anything else. Seeds are printed so that a failure can be replayed.

std::string Mutate(std::string text, std::mt19937& random) {
  // Makes 1 to 8 edits on its own copy of the text. The loop also stops once the text is empty,
  // since the position is taken modulo the size and a size of 0 would divide by zero.
  const int edits = 1 + static_cast<int>(random() % 8);
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const std::size_t at = random() % text.size();
    switch (random() % 4) {
    case 0:
      text[at] = static_cast<char>(random());
      break;
    case 1:
      // erase() stops at the end of the text, so a length that reaches beyond it is harmless.
      text.erase(at, 1 + random() % 16);
      break;
    case 2:
      text.insert(at, std::string(1 + random() % 4, static_cast<char>(random())));
      break;
    default:
      // Cuts the text at the position; position 0 empties it and thereby ends the edits.
      text.resize(at);
      break;
    }
  }
  return text;
}

TEST(ReaderAnyBytes, ReadersReadOrRefuse) {
  const ReferenceTraffic reference = ReferenceLine(false);
  TempDir dir;
  WriteSr(dir.Path("valid.sr"), reference.line, SrLayout{});
  // The first three seeds are whole files whose bytes are mutated. The last is only the metadata
  // text of a session and gets its archive in the loop, because damage to the bytes of a zip is
  // mostly caught by the archive's own checks and seldom reaches the metadata parser.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"m.vcd", VcdText(reference.line, "10 ns", 1)},
      {"m.csv", CsvText(reference.line, CsvRows::ChangesOnly)},
      {"m.sr", ReadFile(dir.Path("valid.sr"))},
      {"meta.sr", "[global]\n[device 1]\ncapturefile=logic-1\nsamplerate=100 MHz\n"
                  "probe1=rx\nprobe2=tx\nunitsize=1\n"},
  };
  const U64 seed = testseed::Seed("ReaderAnyBytes.ReadersReadOrRefuse", 524);
  // The generator uses only the low 32 bits of the seed. It runs on through all rounds and files,
  // so a failure in a late round is replayed by running from the start with the same seed, not by
  // jumping to that round.
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  int read = 0;
  int refused = 0;
  for (int round = 0; round < 150; ++round) {
    for (const auto& [name, content] : seeds) {
      const std::string mutated = Mutate(content, random);
      // The unmutated text doubles as the sample data, which works because any byte is a valid
      // one-byte sample. Only the metadata can then be the reason for a refusal.
      if (name == "meta.sr") {
        // A well-formed archive whose metadata is mangled.
        WriteZip(dir.Path(name), {{"metadata", mutated}, {"logic-1-1", content}});
      } else {
        WriteFile(dir.Path(name), mutated);
      }
      try {
        // The mutated session keeps the probe name that WriteSr gave it, CAN_RX; the other files
        // call their signal rx. With a wrong name every round would be refused at the selection
        // and the sample data never read.
        ReadCapture(dir.Path(name), name == "m.sr" ? "CAN_RX" : "rx", std::nullopt);
        ++read;
      } catch (const canfdhost::InputError&) {
        ++refused;
      } catch (const std::exception& other) {
        // Records the failure and goes on, so one run shows all the offending rounds. A crash or a
        // hang is not caught here; it shows as the test program dying or not ending.
        ADD_FAILURE() << "seed " << seed << " round " << round << " " << name
                      << ": not an InputError: " << other.what();
      }
    }
  }
  // Both outcomes occur, so neither a reader that refuses everything nor one that
  // accepts everything passes.
  EXPECT_GT(read, 0) << "seed " << seed;
  EXPECT_GT(refused, 0) << "seed " << seed;
}

} // namespace

namespace {

// A small capture file cut at every byte: each prefix reads as a shorter capture or
// is refused with a clear error, and never crashes or gives a broken line.
TEST(ReaderCutFiles, EveryPrefixReadsOrIsRefused) {
  ChannelCapture line;
  line.initialState = HighLevel;
  // Kept short because the file is written and read again for every possible length. The edges at
  // 60 and 61 put in a level that lasts a single sample.
  line.transitions = {20, 27, 33, 41, 60, 61, 75};
  line.lastSample = 90;
  TempDir dir;
  struct Source {
    const char* file;
    std::string bytes;
    std::optional<U32> rate;
    const char* channel;
  };
  WriteSr(dir.Path("full.sr"), line, SrLayout{});
  std::ifstream sr_in(dir.Path("full.sr"), std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  const std::string sr_bytes((std::istreambuf_iterator<char>(sr_in)),
                             std::istreambuf_iterator<char>());
  // The CSV source has sample numbers only and so needs its rate given; the other two carry
  // theirs, and a cut may take it away.
  const Source sources[] = {{"cut.vcd", VcdText(line, "1 us", 1), std::nullopt, "rx"},
                            {"cut.csv", CsvText(line, CsvRows::SampleColumn), 1000000, "rx"},
                            {"cut.sr", sr_bytes, std::nullopt, "CAN_RX"}};
  for (const Source& source : sources) {
    size_t read_ok = 0;
    // Runs from the empty file up to and including the full length. That last round is the one
    // that must read, and for a session perhaps the only one, since a zip keeps its directory at
    // the end and a cut removes it.
    for (size_t length = 0; length <= source.bytes.size(); ++length) {
      WriteFile(dir.Path(source.file), source.bytes.substr(0, length));
      try {
        const Capture capture = ReadCapture(dir.Path(source.file), source.channel, source.rate);
        ++read_ok;
        const std::vector<U64> t = EdgesOf(capture.line);
        for (size_t i = 0; i < t.size(); ++i) {
          // The rule for any line a reader returns: edges strictly ascending and none after the
          // last sample. A cut inside a number leaves a smaller but valid number, so this is where
          // a last sample taken from the wrong place would show.
          ASSERT_LE(t[i], capture.line.lastSample) << source.file << " cut at " << length;
          ASSERT_TRUE(i == 0 || t[i - 1] < t[i]) << source.file << " cut at " << length;
        }
        EXPECT_GT(capture.sampleRate, 0u);
      } catch (const canfdhost::InputError& error) {
        // Refusing is a good outcome at any length as long as the message names the file.
        // Exceptions of other types are not caught and fail the test.
        EXPECT_NE(std::string(error.what()).find(source.file), std::string::npos)
            << "the error names the file: " << error.what();
      }
    }
    EXPECT_GT(read_ok, 0u) << source.file << ": the whole file at least must read";
  }
}

} // namespace
