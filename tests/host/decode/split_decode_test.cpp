// A long line decoded by several analyzers at once, cut in idle stretches, must print
// exactly what one analyzer over the whole line prints: every record, packet number,
// check, marker and summary line, in every format.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CanTestEncoder.h"
#include "HostFixtures.h"
#include "MixedTraffic.h"
#include "PrintDecode.h"
#include "SplitDecode.h"

using namespace hostfixtures;

namespace {

constexpr double kSamplesPerBit = kReferenceRate / 1e6;

cantest::FrameSpec RandomFrame(std::mt19937_64& random) {
  cantest::FrameSpec spec;
  spec.fd = random() % 2 == 0;
  spec.extended = random() % 3 == 0;
  spec.id = static_cast<U32>(random() & (spec.extended ? 0x1FFFFFFF : 0x7FF));
  static const std::size_t kFdLengths[] = {0, 1, 8, 12, 20, 32, 48, 64};
  const std::size_t length = spec.fd ? kFdLengths[random() % 8] : random() % 9;
  spec.remote = !spec.fd && random() % 8 == 0;
  if (!spec.remote) {
    for (std::size_t i = 0; i < length; ++i) {
      spec.data.push_back(static_cast<U8>(random()));
    }
  }
  spec.brs = random() % 4 != 0;
  spec.esiRecessive = random() % 4 == 0;
  spec.ack = random() % 10 != 0;
  return spec;
}

// Bits [0, cut) of the frame and then nothing: its sender dropped off the bus and no
// other node flagged the error, so the line stays quiet until the next frame. The
// analyzer ends such a frame after seven recessive bits with its records still waiting
// in an open packet, which the next frame's packet takes in: a cut right behind it must
// not change that.
void WriteFrameCutShort(cantest::BusWriter& bus, const cantest::FrameSpec& spec, std::size_t cut,
                        double quiet_bits) {
  std::vector<cantest::EncodedBit> bits = cantest::EncodeFrame(spec).bits;
  bits.resize(std::min(cut, bits.size()));
  bus.WriteBits(bits);
  bus.Idle(quiet_bits);
}

// A busy bus at 1 Mbit/s / 4 Mbit/s: most frames follow each other after the three
// bits of intermission, some at once, some after long idle; some lose their ACK, some
// are broken off by an error flag, some stop in the middle and leave the line quiet,
// some are hit by a glitch.
ChannelCapture BusyBus(unsigned seed, bool inverted) {
  std::mt19937_64 random(seed);
  cantest::BusTiming timing{kReferenceRate, 1e6, 4e6};
  timing.inverted = inverted;
  cantest::BusWriter bus(timing);
  bus.Idle(12);
  for (int f = 0; f < 150; ++f) {
    const cantest::FrameSpec spec = RandomFrame(random);
    const double start = bus.Now();
    const unsigned fate = random() % 16;
    const std::size_t bits = cantest::EncodeFrame(spec).bits.size();
    if (fate < 2) {
      bus.WriteFrameWithError(spec, 1 + random() % (bits - 1));
    } else if (fate < 4) {
      WriteFrameCutShort(bus, spec, bits / 3 + random() % (bits - bits / 3), 12 + random() % 30);
    } else {
      bus.WriteFrame(spec);
    }
    if (random() % 10 == 0) {
      bus.Glitch(start + (bus.Now() - start) * static_cast<double>(random() % 1000) / 1000,
                 static_cast<double>(1 + random() % 300) * 1e-8);
    }
    const unsigned gap = random() % 10;
    bus.Idle(gap == 0 ? 0 : gap == 1 ? 2 + random() % 40 : 3);
  }
  return bus.Finish(10);
}

// Random levels: runs of one to seven bit times with now and then a long recessive one,
// which the decoder reads as frames of any shape, error frames and frames cut short.
ChannelCapture Noise(unsigned seed) {
  std::mt19937_64 random(seed);
  ChannelCapture line;
  line.initialState = HighLevel;
  U64 at = 0;
  for (int i = 0; i < 6000; ++i) {
    // The line starts recessive and edge i falls when i is even: the run before an even
    // edge is recessive.
    const bool recessive_run = i % 2 == 0;
    const double bits = recessive_run && random() % 12 == 0
                            ? 10 + static_cast<double>(random() % 30)
                            : 0.3 + static_cast<double>(random() % 70) / 10;
    at += static_cast<U64>(bits * kSamplesPerBit);
    line.transitions.push_back(at);
  }
  line.lastSample = at + static_cast<U64>(30 * kSamplesPerBit);
  return line;
}

struct SplitCase {
  const char* name;
  ChannelCapture (*line)();
  std::vector<std::string> options;
};

ChannelCapture Mixed() {
  return MixedLine(false).line;
}
ChannelCapture Busy() {
  return BusyBus(7, false);
}
ChannelCapture BusyInverted() {
  return BusyBus(8, true);
}
ChannelCapture NoiseLine() {
  return Noise(3);
}

// The demo's cycles written by the test encoder, but with the 29-bit frame that the demo
// breaks off by an error flag cut short instead, at a different bit in every cycle
// (from the identifier to the CRC): the line stays quiet for the 40 bits the demo leaves
// after it, so a cut falls right behind the broken frame. (Behind an error flag there is
// nothing left to get wrong: the error frame is read before the cut.)
ChannelCapture DemoCyclesCutShort() {
  cantest::BusWriter bus(cantest::BusTiming{kReferenceRate, 1e6, 1e6});
  bus.Idle(10);
  for (int cycle = 0; cycle < 40; ++cycle) {
    cantest::FrameSpec data_frame;
    for (int i = 0; i < 8; ++i) {
      data_frame.data.push_back(static_cast<U8>(cycle + i));
    }
    cantest::FrameSpec remote_frame;
    remote_frame.remote = true;
    for (const bool extended : {false, true}) {
      data_frame.extended = extended;
      data_frame.id = extended ? 321 : 123;
      bus.WriteFrame(data_frame);
    }
    data_frame.id = 456;
    WriteFrameCutShort(bus, data_frame, 20 + static_cast<std::size_t>(cycle) * 3, 40);
    for (const bool extended : {false, true}) {
      remote_frame.extended = extended;
      remote_frame.id = extended ? 321 : 123;
      bus.WriteFrame(remote_frame);
    }
    bus.Idle(100);
  }
  return bus.Finish(10);
}

class SplitDecode : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitDecode, PrintsWhatOneAnalyzerPrints) {
  const SplitCase& c = GetParam();
  const ChannelCapture line = c.line();
  const bool inverted =
      std::find(c.options.begin(), c.options.end(), "--inverted") != c.options.end();
  // The line must offer cuts, or the comparison below would prove nothing.
  ASSERT_GT(canfdhost::CutAtIdle(std::make_shared<const ChannelCapture>(line),
                                 inverted ? LowLevel : HighLevel, kSamplesPerBit, 20)
                .size(),
            4u);
  TempDir dir;
  WriteFile(dir.Path("line.vcd"), VcdText(line, "10 ns", 1));
  const std::vector<std::vector<std::string>> outputs = {
      {"--format", "table", "--markers"},
      {"--format", "jsonl", "--markers"},
      {"--format", "table", "--only-errors", "--markers"},
      {"--format", "jsonl", "--only-errors", "--base", "dec"},
      {"--format", "candump"},
  };
  for (const std::vector<std::string>& output : outputs) {
    std::vector<std::string> args = {"decode", dir.Path("line.vcd"), "--channel", "rx"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), output.begin(), output.end());
    std::vector<std::string> one = args;
    one.insert(one.end(), {"--threads", "1"});
    const RunResult single = Canfd(one);
    ASSERT_EQ(single.status, 0) << single.err;
    for (const char* threads : {"3", "8"}) {
      std::vector<std::string> many = args;
      many.insert(many.end(), {"--threads", threads});
      const RunResult split = Canfd(many);
      EXPECT_EQ(split.status, single.status);
      EXPECT_EQ(split.err, single.err);
      EXPECT_TRUE(split.out == single.out)
          << c.name << " " << output[1] << " with " << threads << " threads differs";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SplitDecode,
    ::testing::Values(SplitCase{"mixed", Mixed, {"--data-rate", "4M"}},
                      // Read at the wrong data rate, FD frames fall apart into errors and frames
                      // cut short, whose records join the packet of a frame in the next piece.
                      SplitCase{"mixed_wrong_rate", Mixed, {}},
                      SplitCase{"busy", Busy, {"--data-rate", "4M"}},
                      SplitCase{"busy_inverted", BusyInverted, {"--data-rate", "4M", "--inverted"}},
                      SplitCase{"busy_wrong_rate", Busy, {"--data-rate", "2M"}},
                      SplitCase{"noise", NoiseLine, {"--data-rate", "4M"}},
                      SplitCase{"demo_cycles_cut_short", DemoCyclesCutShort, {}}),
    [](const ::testing::TestParamInfo<SplitCase>& param) { return std::string(param.param.name); });

TEST(SplitDecodeDemo, SimulatedCyclesPrintAlike) {
  // The demo's own path through the pieces. Its cycles hold a frame broken off by an
  // error flag, which its piece reads whole; frames cut short right before a cut are the
  // demo_cycles_cut_short row above.
  const RunResult single = Canfd({"demo", "--cycles", "40", "--markers", "--threads", "1"});
  const RunResult split = Canfd({"demo", "--cycles", "40", "--markers", "--threads", "6"});
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(split.status, 0);
  EXPECT_TRUE(split.out == single.out);
}

// A thousand random frames, a few of them cut short, some after long idle: a line of
// more edges than a line needs to be cut on one thread.
ChannelCapture LongLine() {
  std::mt19937_64 random(21);
  cantest::BusWriter bus(cantest::BusTiming{kReferenceRate, 1e6, 4e6});
  bus.Idle(12);
  for (int f = 0; f < 1000; ++f) {
    const cantest::FrameSpec spec = RandomFrame(random);
    if (random() % 20 == 0) {
      const std::size_t bits = cantest::EncodeFrame(spec).bits.size();
      WriteFrameCutShort(bus, spec, bits / 2 + random() % (bits / 2), 12 + random() % 20);
    } else {
      bus.WriteFrame(spec);
    }
    bus.Idle(random() % 8 == 0 ? 15 + random() % 30 : 3);
  }
  return bus.Finish(10);
}

// On one thread a long line is decoded in pieces too, one after the other, and prints
// what one analysis of it prints (the page asks for one analysis).
TEST(SplitDecodeOneThread, LongLineIsCutAndPrintsWhatOneAnalysisPrints) {
  const ChannelCapture line = LongLine();
  ASSERT_GE(line.transitions.size(), std::size_t{1} << 16);
  canfdhost::Line decoded{line, static_cast<U32>(kReferenceRate), 0, "line.vcd", "rx", 0};
  canfdhost::AcceptedSettings accepted;
  accepted.headerRate = 1000000;
  accepted.dataRate = 4000000;
  canfdhost::CommonArgs args;
  args.threads = 1;
  EXPECT_GT(canfdhost::PiecesToDecode(decoded, accepted, args, 0).size(), 1u);
  args.htmlFile = "page.html";
  EXPECT_TRUE(canfdhost::PiecesToDecode(decoded, accepted, args, 0).empty());

  TempDir dir;
  WriteFile(dir.Path("line.vcd"), VcdText(line, "10 ns", 1));
  for (const char* format : {"jsonl", "table"}) {
    const std::vector<std::string> args_in_pieces = {
        "decode", dir.Path("line.vcd"), "--channel", "rx",       "--data-rate", "4M", "--threads",
        "1",      "--format",           format,      "--markers"};
    std::vector<std::string> args_whole = args_in_pieces;
    args_whole.insert(args_whole.end(), {"--html", dir.Path("page.html")});
    const RunResult pieces = Canfd(args_in_pieces);
    const RunResult whole = Canfd(args_whole);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(pieces.status, 0);
    EXPECT_EQ(pieces.err, whole.err);
    EXPECT_FALSE(whole.out.empty());
    EXPECT_TRUE(pieces.out == whole.out) << format << " differs";
  }
}

// The pieces hold every edge once, in order, each cut inside a long recessive stretch;
// they share the line's edges, which live on while the pieces do.
TEST(CutAtIdle, CutsOnlyInLongRecessiveStretches) {
  for (const bool inverted : {false, true}) {
    auto shared = std::make_shared<const ChannelCapture>(BusyBus(11, inverted));
    const ChannelCapture line = *shared;
    const BitState recessive = inverted ? LowLevel : HighLevel;
    const std::vector<ChannelCapture> pieces =
        canfdhost::CutAtIdle(shared, recessive, kSamplesPerBit, 16);
    shared.reset();
    ASSERT_GT(pieces.size(), 4u);
    std::vector<U64> joined;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const ChannelCapture& piece = pieces[k];
      EXPECT_TRUE(piece.IsView());
      EXPECT_EQ(piece.initialState, k == 0 ? line.initialState : recessive);
      const std::vector<U64> piece_edges = EdgesOf(piece);
      joined.insert(joined.end(), piece_edges.begin(), piece_edges.end());
      if (k + 1 == pieces.size()) {
        EXPECT_EQ(piece.lastSample, line.lastSample);
        continue;
      }
      // The cut (this piece's end + 1) lies 9 bits into a recessive stretch of at least 10
      // that ends with the next piece's first edge.
      const U64 cut = piece.lastSample + 1;
      ASSERT_GT(pieces[k + 1].EdgeCount(), 0u);
      const U64 next_edge = pieces[k + 1].Edges()[0];
      ASSERT_FALSE(piece_edges.empty());
      const U64 stretch_start = piece_edges.back();
      EXPECT_EQ(line.StateAt(stretch_start), recessive);
      EXPECT_EQ(cut - stretch_start, static_cast<U64>(9 * kSamplesPerBit));
      EXPECT_GE(next_edge - stretch_start, static_cast<U64>(10 * kSamplesPerBit));
      // A piece holds at least its share of the edges and ends at the first such stretch
      // after them: none lies between its share's last edge and its end.
      const std::size_t share = line.transitions.size() / 16;
      const std::vector<U64>& edges = piece_edges;
      ASSERT_GE(edges.size(), share);
      for (std::size_t j = share - 1; j + 1 < edges.size(); ++j) {
        const bool long_recessive =
            line.StateAt(edges[j]) == recessive && edges[j + 1] - edges[j] >= 10 * kSamplesPerBit;
        EXPECT_FALSE(long_recessive) << "piece " << k << " passes a cut at its edge " << j;
      }
    }
    EXPECT_EQ(joined, line.transitions);
  }
}

TEST(CutAtIdle, KeepsTheLineWholeWithoutRoomForACut) {
  // Frames back to back: eight recessive bits between them, too few for a cut.
  cantest::BusWriter bus(cantest::BusTiming{kReferenceRate, 1e6, 4e6});
  std::mt19937_64 random(5);
  for (int f = 0; f < 20; ++f) {
    bus.WriteFrame(RandomFrame(random));
  }
  const ChannelCapture tight = bus.Finish(10);
  EXPECT_EQ(canfdhost::CutAtIdle(std::make_shared<const ChannelCapture>(tight), HighLevel,
                                 kSamplesPerBit, 8)
                .size(),
            1u);
  // One piece wanted: no cut even where there is room.
  const ChannelCapture mixed = MixedLine(false).line;
  const std::vector<ChannelCapture> whole = canfdhost::CutAtIdle(
      std::make_shared<const ChannelCapture>(mixed), HighLevel, kSamplesPerBit, 1);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(EdgesOf(whole[0]), mixed.transitions);
  EXPECT_EQ(whole[0].lastSample, mixed.lastSample);
}

} // namespace
