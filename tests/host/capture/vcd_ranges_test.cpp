// The VCD body parsed in byte ranges on several threads gives exactly what the
// one-pass parse gives (the line, the sample rate, the warnings, or the same error with
// the same line number) wherever the ranges happen to start.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "Capture.h"
#include "HostError.h"
#include "HostFixtures.h"

using namespace hostfixtures;
using canfdhost::Capture;

namespace {

struct Outcome {
  Capture capture;
  std::string error; // empty when the file was read
};

// Reads with the given thread count and checks the progress reports on the way: they
// never go back nor beyond the file size, and a body read in ranges ends at the size.
Outcome ReadWith(const std::string& path, const std::string& channel, unsigned threads,
                 std::optional<U32> rate = std::nullopt) {
  Outcome outcome;
  std::vector<std::pair<U64, U64>> reports;
  try {
    auto reader = canfdhost::OpenCapture(path, canfdhost::CaptureFormat::Vcd);
    canfdhost::ReadOptions options;
    options.sampleRate = rate;
    options.threads = threads;
    // One thread is the reference: the one-pass parse.
    options.onePass = threads == 1;
    options.progress = [&reports](U64 done, U64 total) { reports.emplace_back(done, total); };
    outcome.capture = reader->Read(canfdhost::SelectSignal(*reader, channel), options);
  } catch (const canfdhost::InputError& error) {
    outcome.error = error.what();
  }
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_LE(reports[i].first, reports[i].second) << "progress report " << i;
    if (i > 0) {
      EXPECT_GE(reports[i].first, reports[i - 1].first) << "progress report " << i;
    }
  }
  if (outcome.error.empty() && outcome.capture.bodyRanges > 1) {
    EXPECT_FALSE(reports.empty());
    if (!reports.empty()) {
      EXPECT_EQ(reports.back().first, reports.back().second);
    }
  }
  return outcome;
}

void ExpectSame(const Outcome& got, const Outcome& want) {
  ASSERT_EQ(got.error, want.error);
  if (!want.error.empty()) {
    return;
  }
  EXPECT_EQ(got.capture.line.initialState, want.capture.line.initialState);
  EXPECT_EQ(got.capture.line.lastSample, want.capture.line.lastSample);
  EXPECT_EQ(EdgesOf(got.capture.line), EdgesOf(want.capture.line));
  EXPECT_EQ(got.capture.sampleRate, want.capture.sampleRate);
  EXPECT_EQ(got.capture.triggerSample, want.capture.triggerSample);
  EXPECT_EQ(got.capture.signalName, want.capture.signalName);
  EXPECT_EQ(got.capture.warnings, want.capture.warnings);
}

// Two 1-bit signals: "a" with the one-character identifier '!' (the first signal) and
// "b" with the two-character identifier "%&" (not the first), beside a bus and a signal
// whose identifier starts with a's.
const std::string kHeader = "$timescale 1 ns $end\n"
                            "$scope module top $end\n"
                            "$var wire 1 ! a $end\n"
                            "$var wire 4 \" bus [3:0] $end\n"
                            "$var wire 1 %& b $end\n"
                            "$var wire 1 !# c $end\n"
                            "$upscope $end\n"
                            "$enddefinitions $end\n";

// A body of the test's own making: values of both signals before the first time stamp,
// then stamps that stay or advance by a few ticks, with 0, 1, x and z in scalar and
// vector notation (the identifier sometimes on the next line), other signals'
// changes, comments that hold lines starting with '#', $dumpvars blocks, blank lines,
// several tokens on one line and lines ending in "\r\n".
std::string RandomBody(unsigned seed, bool unknowns) {
  std::mt19937 random(seed);
  const char* const values = unknowns ? "0101010101xz" : "01";
  const std::size_t value_count = unknowns ? 12 : 2;
  auto value = [&] { return values[random() % value_count]; };
  std::string body = std::string(1, value()) + "!\n" + value() + "%&\n";
  U64 time = 0;
  for (int step = 0; step < 1500; ++step) {
    const unsigned kind = random() % 32;
    const char* end = kind == 31 ? "\r\n" : "\n";
    if (kind < 10) {
      time += random() % 4 == 0 ? 0 : random() % 20;
      body += "#" + std::to_string(time) + end;
    } else if (kind < 17) {
      body += value() + std::string("%&") + end;
    } else if (kind < 22) {
      body += value() + std::string("!") + end;
    } else if (kind == 22) {
      body += std::string("b0") + value() + (random() % 2 == 0 ? " %&" : "\n%&") + end;
    } else if (kind == 23) {
      body += std::string("b") + value() + " !" + end;
    } else if (kind == 24) {
      body += random() % 2 == 0 ? "b1010 \"\n" : std::string(1, value()) + "!#\n";
    } else if (kind == 25) {
      body += "$comment a note\n#12 inside it\n$end\n";
    } else if (kind == 26) {
      body += std::string("$dumpvars\n") + value() + "%&\n$end\n";
    } else if (kind == 27) {
      body += "\n\t\n";
    } else if (kind == 28) {
      time += 3;
      body += "#" + std::to_string(time) + " " + value() + "%& " + value() + "!\n";
    } else {
      body += std::string("  ") + value() + "%&\t\n";
    }
  }
  return body + "#" + std::to_string(time + 5) + "\n";
}

// Lines of other signals only, without time stamps, that make up most of the file:
// whatever the thread count, a range's share then ends inside them and the next range
// starts at the first line starting with '#' after them.
std::string Filler(const std::string& line) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += line;
  }
  return text;
}

// How a body is read with 2 to 16 threads.
enum class Split {
  OnePass,    // sent to the one-pass parse with every thread count
  SomeCounts, // in ranges with some thread counts, sent to the one-pass parse with others
  EveryCount, // in ranges with every thread count
};

struct BodyCase {
  const char* name;
  std::string body;
  const char* channel;
  std::optional<U32> rate;
  Split split;
};

void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kOthers = Filler("1!\n0!\nb0110 \"\n");

// Rising time stamps of 1 to 19 digits, mixed ones in every place, each written with as
// many digits as it needs and then padded with leading zeros to every length up to 20,
// each time with a change of b.
std::string StampsOfEveryLength() {
  std::string body = "#0\n1%&\n";
  char level = '0';
  for (U64 time = 1; time < 9000000000000000000ull; time = time / 4 * 5 + time % 4 + 7) {
    const std::string digits = std::to_string(time);
    for (std::size_t length = digits.size(); length <= 20; ++length) {
      body += "#" + std::string(length - digits.size(), '0') + digits + "\n" + level + "%&\n";
      level = level == '0' ? '1' : '0';
    }
  }
  return body + "#9000000000000000000\n";
}

std::vector<BodyCase> BodyCases() {
  std::vector<BodyCase> cases{
      {"RandomA", RandomBody(1, false), "a", std::nullopt, Split::SomeCounts},
      {"RandomB", RandomBody(2, false), "b", std::nullopt, Split::SomeCounts},
      {"RandomUnknownsB", RandomBody(3, true), "b", std::nullopt, Split::SomeCounts},
      {"RandomUnknownsRescaled", RandomBody(4, true), "b", 100000000, Split::SomeCounts},
      {"SameLevelOnBothSides", "#0\n1%&\n#10\n0%&\n" + kOthers + "#10\n0%&\n#20\n1%&\n#30\n", "b",
       std::nullopt, Split::EveryCount},
      {"PulseOnTheFirstStampOfARange",
       "#0\n1%&\n#10\n0%&\n" + kOthers + "#10\n1%&\n#10\n0%&\n#10\n1%&\n#20\n0%&\n#30\n", "b",
       std::nullopt, Split::EveryCount},
      {"StampsOnOneSampleAcrossRanges", "#0\n1%&\n#12\n0%&\n" + kOthers + "#14\n1%&\n#40\n", "b",
       100000000, Split::EveryCount},
      {"EqualStampsAcrossRanges", "#0\n1!\n#50\n0!\n" + kOthers + "#50\n1!\n#60\n", "a",
       std::nullopt, Split::EveryCount},
      {"ValuesBeforeTheFirstStamp", "1%&\n0!\n" + kOthers + "#7\n0%&\n#9\n", "b", std::nullopt,
       Split::EveryCount},
      {"ManyValuesUnderOneStamp", "#0\n1%&\n#5\n" + Filler("0%&\n1%&\n") + "#8\n0%&\n#9\n", "b",
       std::nullopt, Split::EveryCount},
      {"FirstUnknownInALateRange", "#0\n1%&\n" + kOthers + "#60\nx%&\n#61\n0%&\nz%&\n#70\n", "b",
       std::nullopt, Split::EveryCount},
      {"NoLineEndAtTheEnd", "#0\n1%&\n" + kOthers + "#60\n0%&\n#70", "b", std::nullopt,
       Split::EveryCount},
      {"CarriageReturns", "#0\r\n1%&\r\n" + Filler("1!\r\n0!\r\n") + "#60\r\n0%&\r\n#70\r\n", "b",
       std::nullopt, Split::EveryCount},
      {"TwentyDigitStamp",
       "#0\n1!\n" + kOthers + "#10000000000000000000\n0!\n#10000000000000000001\n", "a",
       std::nullopt, Split::EveryCount},
      {"CommentAcrossRanges",
       "#5\n1%&\n$comment a long note\n" + Filler("#5\n0%&\n") + "$end\n#60\n0%&\n#70\n", "b",
       std::nullopt, Split::OnePass},
      {"VectorIdentifierLooksLikeAStamp", "#5\n0!\n" + kOthers + "b1\n#6\n1!\n#9\n0!\n#12\n", "a",
       std::nullopt, Split::OnePass},
      {"TimeGoesBackAtARange", "#0\n1%&\n#50\n0%&\n" + kOthers + "#40\n1%&\n#70\n", "b",
       std::nullopt, Split::OnePass},
      {"TimeGoesBackInALateRange", "#0\n1%&\n" + kOthers + "#50\n0%&\n#40\n1%&\n#70\n", "b",
       std::nullopt, Split::OnePass},
      {"BadTokenInALateRange", "#0\n1%&\n" + kOthers + "#60\n1%&\nhello\n#70\n", "b", std::nullopt,
       Split::OnePass},
      {"ValueWithoutIdentifierLate", "#0\n1%&\n" + kOthers + "#60\n1\n#70\n", "b", std::nullopt,
       Split::OnePass},
      {"StampTooLargeLate", "#0\n1%&\n" + kOthers + "#60\n#99999999999999999999\n", "b",
       std::nullopt, Split::OnePass},
      {"SampleBeyondTheHostLate", "#0\n1%&\n" + kOthers + "#5000000000000000000\n0%&\n", "b",
       4294967295u, Split::OnePass},
      {"BadVectorDigitLate", "#0\n1%&\n" + kOthers + "#60\nb2 %&\n", "b", std::nullopt,
       Split::OnePass},
      {"CommentWithoutEnd", "#0\n1%&\n" + kOthers + "#60\n$comment to the end\n#70\n", "b",
       std::nullopt, Split::OnePass},
      {"NeverKnown", "#0\nx%&\n" + kOthers + "#60\nz%&\n#70\n1!\n", "b", std::nullopt,
       Split::OnePass},
      {"TokenLongerThanAReadBuffer",
       "#0\n1%&\n" + kOthers + "#60\n$comment " + std::string(1536 * 1024, 'w') +
           " $end\n0%&\n#70\n",
       "b", std::nullopt, Split::OnePass},
  };
  // Time stamps read eight digits at a time.
  const BodyCase stamps[] = {
      {"StampsOfEveryLength", StampsOfEveryLength(), "b", std::nullopt, Split::EveryCount},
      {"StampsOfEveryLengthRescaled", StampsOfEveryLength(), "b", 100000000, Split::EveryCount},
      // The first byte after the digits is next to them in the character set, or beyond it.
      {"ColonAfterAStamp", "#0\n1%&\n" + kOthers + "#60\n0%&\n#61:\n1%&\n", "b", std::nullopt,
       Split::OnePass},
      {"SlashAfterAStamp", "#0\n1%&\n" + kOthers + "#60\n0%&\n#1234567/\n1%&\n", "b", std::nullopt,
       Split::OnePass},
      {"ColonAfterEightDigits", "#0\n1%&\n" + kOthers + "#60\n0%&\n#12345678:\n1%&\n", "b",
       std::nullopt, Split::OnePass},
      {"HighByteAfterAStamp", "#0\n1%&\n" + kOthers + "#60\n0%&\n#123456789\xb9\n1%&\n", "b",
       std::nullopt, Split::OnePass},
      {"HashWithoutDigitsAtTimeZero", "#0\n" + kOthers + "#0\n1%&\n#\n0%&\n", "b", std::nullopt,
       Split::OnePass},
      {"HighByteInAStamp", "#0\n1%&\n" + kOthers + "#60\n0%&\n#12\37745\n1%&\n", "b", std::nullopt,
       Split::OnePass},
  };
  cases.insert(cases.end(), std::begin(stamps), std::end(stamps));
  // A last stamp of each length without a line end: fewer than eight bytes, or a few
  // more, are left of the body where the stamp's digits are read.
  const struct {
    const char* name;
    std::size_t digits;
  } last_stamps[] = {{"LastStampWithoutLineEnd1", 1},  {"LastStampWithoutLineEnd3", 3},
                     {"LastStampWithoutLineEnd7", 7},  {"LastStampWithoutLineEnd8", 8},
                     {"LastStampWithoutLineEnd9", 9},  {"LastStampWithoutLineEnd16", 16},
                     {"LastStampWithoutLineEnd17", 17}};
  for (const auto& last : last_stamps) {
    cases.push_back({last.name,
                     "#0\n1%&\n" + kOthers + "#5\n0%&\n#" + std::string(last.digits - 1, '0') + "9",
                     "b", std::nullopt, Split::EveryCount});
  }
  return cases;
}

class VcdRanges : public ::testing::TestWithParam<BodyCase> {};

TEST_P(VcdRanges, GiveWhatTheOnePassParseGives) {
  const BodyCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.Path("r.vcd");
  WriteFile(path, kHeader + c.body);
  const Outcome one_pass = ReadWith(path, c.channel, 1, c.rate);
  EXPECT_EQ(one_pass.capture.bodyRanges, 1u);
  std::size_t most_ranges = 1;
  for (unsigned threads = 2; threads <= canfdhost::kMaxReadThreads; ++threads) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Outcome in_ranges = ReadWith(path, c.channel, threads, c.rate);
    ExpectSame(in_ranges, one_pass);
    most_ranges = std::max(most_ranges, in_ranges.capture.bodyRanges);
    if (c.split == Split::EveryCount) {
      EXPECT_GT(in_ranges.capture.bodyRanges, 1u) << "sent to the one-pass parse";
    }
  }
  if (c.split != Split::OnePass) {
    EXPECT_GT(most_ranges, 1u) << "never read in ranges";
  }
}

INSTANTIATE_TEST_SUITE_P(Vcd, VcdRanges, ::testing::ValuesIn(BodyCases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A long capture of frames from the independent encoder, in the test writer's VCD,
// read with the thread count picked from the machine: the reference line comes back.
TEST(VcdRangesLong, ReadsTheReferenceLineOnTheMachinesThreads) {
  cantest::BusTiming timing{kReferenceRate, 1e6, 4e6};
  cantest::BusWriter bus(timing);
  bus.Idle(12);
  for (U32 i = 0; i < 6000; ++i) {
    cantest::FrameSpec frame;
    frame.fd = i % 3 != 0;
    frame.extended = i % 5 == 0;
    frame.id = (i * 2654435761u) & (frame.extended ? 0x1FFFFFFFu : 0x7FFu);
    frame.data.resize(frame.fd ? 16 : 8);
    for (std::size_t b = 0; b < frame.data.size(); ++b) {
      frame.data[b] = static_cast<U8>(i * 13 + b * 29);
    }
    bus.WriteFrame(frame);
    bus.Idle(3);
  }
  const ChannelCapture reference = bus.Finish(10);
  TempDir dir;
  const std::string path = dir.Path("long.vcd");
  WriteFile(path, VcdText(reference, "10 ns", 1));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  ASSERT_GT(info.st_size, 6 << 20) << "the file should span several ranges";

  const Outcome automatic = ReadWith(path, "rx", 0);
  ASSERT_EQ(automatic.error, "");
  EXPECT_EQ(automatic.capture.line.initialState, reference.initialState);
  EXPECT_EQ(automatic.capture.line.lastSample, reference.lastSample);
  EXPECT_EQ(EdgesOf(automatic.capture.line), reference.transitions);
  EXPECT_EQ(automatic.capture.sampleRate, kReferenceRate);
  EXPECT_TRUE(automatic.capture.warnings.empty());
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(automatic.capture.bodyRanges, 1u);
  }
  ExpectSame(ReadWith(path, "rx", 1), automatic);

  // On one thread a body this long is scanned as one range (its line a view of the
  // range's store), and gives what the one pass gives.
  auto reader = canfdhost::OpenCapture(path, canfdhost::CaptureFormat::Vcd);
  canfdhost::ReadOptions one_thread;
  one_thread.threads = 1;
  const canfdhost::Capture single =
      reader->Read(canfdhost::SelectSignal(*reader, "rx"), one_thread);
  EXPECT_TRUE(single.line.IsView());
  EXPECT_EQ(single.bodyRanges, 1u);
  EXPECT_EQ(single.line.lastSample, reference.lastSample);
  EXPECT_EQ(EdgesOf(single.line), reference.transitions);
}

// Standard input and pipes have no byte ranges to hand out: they are read in one pass
// whatever the thread count.
TEST(VcdRangesLong, APipeIsReadInOnePass) {
  TempDir dir;
  const std::string text = kHeader + "#0\n1%&\n" + kOthers + "#10\n0%&\n#20\n";
  WriteFile(dir.Path("r.vcd"), text);
  const std::string fifo = dir.Path("p.vcd");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { WriteFile(fifo, text); });
  const Outcome piped = ReadWith(fifo, "b", 4);
  writer.join();
  EXPECT_EQ(piped.capture.bodyRanges, 1u);
  ExpectSame(piped, ReadWith(dir.Path("r.vcd"), "b", 4));
}

} // namespace
