// The sampling table, the raw capture of one frame and the bit readers, seen from
// inside the analyzer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DecodeHarness.h"

using namespace decode_harness;

namespace {

// Exposes the analyzer's decoding state and steps to the tests.
class WhiteBoxAnalyzer : public CAN_FDAnalyzer {
public:
  using CAN_FDAnalyzer::AddDataPhaseReadings;
  using CAN_FDAnalyzer::AnalyzeRawFrame;
  using CAN_FDAnalyzer::brsPending;
  using CAN_FDAnalyzer::channelData;
  using CAN_FDAnalyzer::dataPhase;
  using CAN_FDAnalyzer::DecodeFrame;
  using CAN_FDAnalyzer::dominantCount;
  using CAN_FDAnalyzer::errorDetected;
  using CAN_FDAnalyzer::errorEndSample;
  using CAN_FDAnalyzer::errorStartSample;
  using CAN_FDAnalyzer::esiEarliest;
  using CAN_FDAnalyzer::esiFixed;
  using CAN_FDAnalyzer::esiLatest;
  using CAN_FDAnalyzer::firstDataEdge;
  using CAN_FDAnalyzer::frameStartSample;
  using CAN_FDAnalyzer::GetFixedFormFrameBit;
  using CAN_FDAnalyzer::GetRawFrame;
  using CAN_FDAnalyzer::grids;
  using CAN_FDAnalyzer::idleSamples;
  using CAN_FDAnalyzer::InitSampleOffsets;
  using CAN_FDAnalyzer::markers;
  using CAN_FDAnalyzer::otherReadings;
  using CAN_FDAnalyzer::rateRatio;
  using CAN_FDAnalyzer::rawBitCount;
  using CAN_FDAnalyzer::rawBits;
  using CAN_FDAnalyzer::RawGrid;
  using CAN_FDAnalyzer::rawIndex;
  using CAN_FDAnalyzer::recessiveCount;
  using CAN_FDAnalyzer::sampleOffsets;
  using CAN_FDAnalyzer::sampleRateHz;
  using CAN_FDAnalyzer::SampleRawBits;
  using CAN_FDAnalyzer::SampleRawBitsThrough;
  using CAN_FDAnalyzer::StartRawFrame;
  using CAN_FDAnalyzer::TimingTrial;
  using CAN_FDAnalyzer::UnstuffFixedStuffBit;
  using CAN_FDAnalyzer::UnstuffRawFrameBit;
  using CAN_FDAnalyzer::WaitFor7RecessiveBits;

  CAN_FDAnalyzerSettings& Settings() {
    return *static_cast<CAN_FDAnalyzerSettings*>(GetAnalyzerSettings());
  }

  void Configure(U32 header, U32 data, U32 sample_rate) {
    Settings().canChannel = TestChannel();
    Settings().headerBitRate = header;
    Settings().dataBitRate = data;
    sampleRateHz = sample_rate;
    InitSampleOffsets();
  }

  // Gives the analyzer a cursor over a capture; the capture must reach well past
  // whatever the test reads, since running off its end unwinds the worker.
  void Attach(const ChannelCapture& capture) {
    SetupResults();
    SetChannelCapture(TestChannel(), std::make_shared<ChannelCapture>(capture));
    channelData = GetAnalyzerChannelData(Settings().canChannel);
  }

  // Raw bits as the reader sees them, without a capture.
  void LoadRawBits(const std::string& levels) {
    rawBits.clear();
    for (char c : levels) {
      rawBits.push_back(c == 'r' ? Settings().Recessive() : Settings().Dominant());
    }
    rawBitCount = static_cast<U32>(rawBits.size());
    frameStartSample = 1000;
    dataPhase = false;
    brsPending = false;
  }
};

// Builds a capture from one level per bit time of `samples_per_bit` samples:
// 'd' dominant (low), 'r' recessive (high).
ChannelCapture CaptureFromBits(const std::string& levels, U64 samples_per_bit,
                               U64 trailing_idle_samples) {
  ChannelCapture capture;
  capture.initialState = HighLevel;
  BitState level = HighLevel;
  U64 sample = 0;
  for (char c : levels) {
    const BitState next = c == 'd' ? LowLevel : HighLevel;
    if (next != level) {
      capture.transitions.push_back(sample);
      level = next;
    }
    sample += samples_per_bit;
  }
  if (level != HighLevel) {
    capture.transitions.push_back(sample);
  }
  capture.lastSample = sample + trailing_idle_samples;
  return capture;
}

TEST(DecoderSampleTable, OffsetsAndIdleLength) {
  struct Case {
    U32 sample_rate, header, data;
    std::vector<U32> first_offsets;
    U32 idle, ratio;
    size_t size;
    const char* why;
  } cases[] = {
      {5000000, 500000, 2000000, {1, 3, 6, 8, 11, 13, 16, 18}, 70, 4, 3200, "2.5 samples a bit"},
      {10000000, 1000000, 1000000, {5, 15, 25, 35}, 70, 1, 1440, "whole samples, ratio 1"},
      {41000000, 1200000, 3600000, {5, 17, 28, 39, 51}, 239, 3, 2400, "11.39 samples a bit"},
      {40000000, 500000, 4000000, {5, 15, 25}, 560, 8, 6400, "table grows with the ratio"},
      {32000000, 1, 8000000, {2, 6, 10}, 224000000, 8000000, 1048576, "table capped"},
  };
  for (const Case& c : cases) {
    WhiteBoxAnalyzer analyzer;
    analyzer.Configure(c.header, c.data, c.sample_rate);
    EXPECT_EQ(analyzer.rateRatio, c.ratio) << c.why;
    EXPECT_EQ(analyzer.idleSamples, c.idle) << c.why;
    EXPECT_EQ(analyzer.sampleOffsets.size(), c.size) << c.why;
    for (size_t i = 0; i < c.first_offsets.size(); ++i) {
      EXPECT_EQ(analyzer.sampleOffsets[i], c.first_offsets[i]) << c.why << " offset " << i;
    }
    // Offset i stays the whole part of (i + 0.5) samples-per-bit: no drift.
    const double s = static_cast<double>(c.sample_rate) / c.data;
    const size_t last = analyzer.sampleOffsets.size() - 1;
    EXPECT_NEAR(analyzer.sampleOffsets[last], static_cast<double>((last + 0.5) * s), 1.0) << c.why;
  }
}

// 10 samples per bit at ratio 1: raw position i is sampled at 10 i + 5.
class RawCapture : public ::testing::Test {
protected:
  void Capture(const std::string& levels) {
    analyzer.Configure(1000000, 1000000, 10000000);
    analyzer.Attach(CaptureFromBits(std::string(20, 'r') + levels, 10, 100000));
    analyzer.WaitFor7RecessiveBits();
    analyzer.channelData->AdvanceToNextEdge();
    analyzer.GetRawFrame();
  }
  WhiteBoxAnalyzer analyzer;
};

TEST_F(RawCapture, SevenRecessiveBitsEndTheFrame) {
  Capture("d"
          "rrrrrr"
          "d"
          "rrrrrrr"
          "d");
  EXPECT_FALSE(analyzer.errorDetected);
  EXPECT_EQ(analyzer.frameStartSample, 200u);
  // The six-bit run does not end it; the seven-bit one does and stays in the bits.
  EXPECT_EQ(analyzer.rawBitCount, 15u);
}

TEST_F(RawCapture, SixDominantBitsAreAnErrorFrame) {
  Capture("d"
          "rrr"
          "dddddd"
          "rrrrrrr");
  EXPECT_TRUE(analyzer.errorDetected);
  EXPECT_EQ(analyzer.rawBitCount, 4u); // the bits before the run
  // From the run's second bit time to the raw position after it.
  EXPECT_EQ(analyzer.errorStartSample, 200u + 55u);
  EXPECT_EQ(analyzer.errorEndSample, 200u + 105u);
}

TEST_F(RawCapture, AFrameThatNeverEndsIsCutAtTheTableEnd) {
  std::string busy;
  while (busy.size() < 2000) {
    busy += "drrd";
  }
  Capture(busy);
  EXPECT_FALSE(analyzer.errorDetected);
  EXPECT_EQ(analyzer.rawBitCount, 1440u);
}

TEST_F(RawCapture, ErrorRunEndingOnTheLastTablePosition) {
  std::string levels = "d";
  while (levels.size() < 1434) {
    levels += "rrd";
  }
  levels.resize(1434);
  levels += "dddddd";
  levels += std::string(20, 'r');
  Capture(levels);
  ASSERT_TRUE(analyzer.errorDetected);
  EXPECT_EQ(analyzer.rawBitCount, 1434u);
  EXPECT_EQ(analyzer.errorStartSample, 200u + analyzer.sampleOffsets[1435]);
  // No table entry follows the run: the record ends one bit time after the last one.
  EXPECT_EQ(analyzer.errorEndSample, 200u + analyzer.sampleOffsets[1439] + 10u);
}

// The readers over hand-made raw bits at ratio 4: where each read lands.
class BitReaders : public ::testing::Test {
protected:
  void SetUp() override { analyzer.Configure(500000, 2000000, 40000000); }
  WhiteBoxAnalyzer analyzer;
};

TEST_F(BitReaders, NominalStepFromTheResetRead) {
  std::string raw;
  for (char c : std::string("drdrdrdrdr")) {
    raw += std::string(4, c);
  }
  analyzer.LoadRawBits(raw);
  BitState bit;
  U64 sample;
  ASSERT_FALSE(analyzer.UnstuffRawFrameBit(bit, sample, true));
  EXPECT_EQ(sample, 1000u + analyzer.sampleOffsets[1]);
  std::vector<U32> positions;
  for (int i = 0; i < 4; ++i) {
    positions.push_back(analyzer.rawIndex);
    ASSERT_FALSE(analyzer.UnstuffRawFrameBit(bit, sample, false));
  }
  EXPECT_EQ(positions, (std::vector<U32>{5, 9, 13, 17}));
}

TEST_F(BitReaders, StuffBitAfterFiveEqualBitsIsSteppedOver) {
  // Nominal bits (one raw position each shown, ratio 4): r r r r r [stuff d] d r
  std::string raw;
  for (char c : std::string("rrrrrddr")) {
    raw += std::string(4, c);
  }
  analyzer.LoadRawBits(raw);
  BitState bit;
  U64 sample;
  ASSERT_FALSE(analyzer.UnstuffRawFrameBit(bit, sample, true));
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(analyzer.UnstuffRawFrameBit(bit, sample, false));
  }
  ASSERT_FALSE(analyzer.UnstuffRawFrameBit(bit, sample, false));
  EXPECT_EQ(bit, analyzer.Settings().Dominant());
  EXPECT_EQ(sample, 1000u + analyzer.sampleOffsets[25]);
  EXPECT_EQ(analyzer.dominantCount, 2u); // the stuff bit started the dominant run
  ASSERT_EQ(analyzer.markers.size(), 7u);
  EXPECT_EQ(analyzer.markers[5].stuffBit, 1u);
  EXPECT_EQ(analyzer.markers[5].sampleNumber, 1000u + analyzer.sampleOffsets[21]);
  EXPECT_EQ(analyzer.markers[6].stuffBit, 0u);
}

TEST_F(BitReaders, DataPhaseStartsAfterARecessiveBrs) {
  struct Case {
    U32 header, data;
    U32 brs_position;
    std::vector<U32> next;
    const char* why;
  } cases[] = {
      {500000, 2000000, 29, {31, 32, 33}, "ratio 4: two positions on, then one each"},
      {1000000, 2000000, 15, {16, 17, 18}, "ratio 2: at least one position on"},
      {1000000, 3000000, 16, {17, 18, 19}, "ratio 3"},
      {1000000, 1000000, 7, {8, 9, 10}, "ratio 1"},
  };
  for (const Case& c : cases) {
    analyzer.Configure(c.header, c.data, 40000000);
    analyzer.LoadRawBits(std::string(64, 'r').replace(0, 1, "d").replace(3, 1, "d"));
    analyzer.rawIndex = c.brs_position;
    analyzer.dataPhase = false;
    analyzer.recessiveCount = 0;
    analyzer.dominantCount = 1;
    analyzer.brsPending = true;
    BitState bit;
    U64 sample;
    ASSERT_FALSE(analyzer.UnstuffRawFrameBit(bit, sample, false)) << c.why;
    analyzer.brsPending = false;
    EXPECT_TRUE(analyzer.dataPhase) << c.why;
    std::vector<U32> positions;
    for (size_t i = 0; i < c.next.size(); ++i) {
      positions.push_back(analyzer.rawIndex);
      analyzer.recessiveCount = 0;
      ASSERT_FALSE(analyzer.UnstuffRawFrameBit(bit, sample, false)) << c.why;
    }
    EXPECT_EQ(positions, c.next) << c.why;
  }
}

TEST_F(BitReaders, ReadsAtTheEndReportItWithoutMarkers) {
  analyzer.LoadRawBits("drdr");
  BitState bit = LowLevel;
  U64 sample = 0;
  analyzer.rawIndex = 4;
  analyzer.markers.clear();
  EXPECT_TRUE(analyzer.UnstuffRawFrameBit(bit, sample, false));
  EXPECT_TRUE(analyzer.UnstuffFixedStuffBit(bit, sample, false));
  EXPECT_TRUE(analyzer.GetFixedFormFrameBit(bit, sample));
  EXPECT_TRUE(analyzer.markers.empty());
}

TEST_F(BitReaders, FixedFormBitIgnoresTheStuffRule) {
  analyzer.LoadRawBits(std::string(40, 'r'));
  analyzer.rawIndex = 1;
  analyzer.recessiveCount = 5;
  analyzer.dominantCount = 0;
  analyzer.markers.clear();
  BitState bit;
  U64 sample;
  ASSERT_FALSE(analyzer.GetFixedFormFrameBit(bit, sample));
  EXPECT_EQ(bit, analyzer.Settings().Recessive());
  EXPECT_EQ(analyzer.recessiveCount, 5u);
  ASSERT_EQ(analyzer.markers.size(), 1u);
  EXPECT_EQ(analyzer.markers[0].stuffBit, 0u);
  EXPECT_EQ(analyzer.rawIndex, 5u);
}

// Rates that only a settings string can give must not divide by zero or loop.
// A grid whose nominal bits are counted from an origin other than its anchor, as the
// one kept after the data phase when the fixed reads lie well inside the ACK: an edge
// at the start of a data bit that lies between two of those nominal bits is a whole
// data bit off the grid and moves it, though it falls on a nominal step from the anchor.
TEST(DecoderGrid, EdgeBetweenTheNominalBitsOfAGridCountedFromItsOriginMovesIt) {
  WhiteBoxAnalyzer analyzer;
  analyzer.Configure(1000000, 2000000, 40000000); // 20 samples a position, 2 a nominal bit
  // Ten idle positions, then the frame from sample 200: position p starts at 200 + 20 p.
  // Falling edges at positions 4 and 7, rising ones at 2, 6 and 9.
  const std::string levels = "rrrrrrrrrr"
                             "ddrrddrddrrrr"
                             "drdrdrdrdr"
                             "rrrrrrrrrrrrrrrrrrrr";
  analyzer.Attach(CaptureFromBits(levels, 20, 4000));
  analyzer.channelData->AdvanceToNextEdge();
  analyzer.StartRawFrame();
  // Anchored at position 3 (sample 260), nominal bits from position 4 on: 4, 6, 8, ...
  analyzer.grids.push_back(WhiteBoxAnalyzer::RawGrid{4, 3, 260, 2, 4});
  analyzer.SampleRawBits(4);
  analyzer.SampleRawBitsThrough(12);
  // Position 4's edge (sample 280) starts a nominal bit: no move. Position 7's (340)
  // lies a data bit from the nominal bits at 6 and 8: the grid is anchored on it.
  ASSERT_GE(analyzer.grids.size(), 3u);
  const auto& moved = analyzer.grids[2];
  EXPECT_EQ(moved.sample, 340u);
  EXPECT_EQ(analyzer.grids[1].sample, 260u);
}

// The readings of an FD frame's switch to the data phase tried when its checks fail: the
// fixed place, the data phase's first edge taken as the start of each bit in reach, and
// whole positions from the fixed place. Their number grows with the ratio; at ratios no
// bus uses it is bounded, so that a frame that fails there does not take minutes.
TEST(DecoderDataPhaseReadings, EveryOneInReachAtBusRatiosAndABoundedNumberBeyond) {
  struct Case {
    U32 header;
    U32 data;
    bool bounded;
  } cases[] = {{1000000, 4000000, false},
               {125000, 8000000, false}, // a ratio of 64
               {1000, 2000000, true}};   // 2000
  for (const Case& c : cases) {
    WhiteBoxAnalyzer analyzer;
    analyzer.Configure(c.header, c.data, c.data * 10);
    const U32 ratio = c.data / c.header;
    // BRS from sample 10,000 on, ten samples a data bit; ESI's fixed place a data bit
    // before the nominal end of BRS, the data phase's first edge three bits after it.
    const double brs_start = 10000;
    analyzer.esiEarliest = brs_start + 10.0 * ratio * 0.4;
    analyzer.esiLatest = brs_start + 10.0 * ratio + 15.0;
    analyzer.esiFixed = brs_start + 10.0 * ratio - 10.0;
    analyzer.firstDataEdge = static_cast<U64>(analyzer.esiFixed + 30.0);
    std::vector<WhiteBoxAnalyzer::TimingTrial> readings;
    analyzer.AddDataPhaseReadings(readings);

    ASSERT_FALSE(readings.empty());
    EXPECT_FALSE(readings[0].esiFromEdge) << ratio;
    EXPECT_EQ(readings[0].esiShift, 0) << ratio;
    // The edge taken as the start of the bits after ESI, nearest the fixed place first:
    // the third one, then the second and fourth.
    ASSERT_GE(readings.size(), 4u);
    EXPECT_EQ(readings[1].esiEdgeBits, 3) << ratio;
    EXPECT_EQ(readings[2].esiEdgeBits + readings[3].esiEdgeBits, 6) << ratio;
    // Each whole shift in reach once; the window spans 0.6 of a nominal bit and 1.5 data
    // bits, so about 0.6 shifts and 0.6 edge readings per data bit of a nominal bit.
    std::size_t shifts = 0;
    for (const auto& r : readings) {
      shifts += !r.esiFromEdge && r.esiShift != 0 ? 1 : 0;
    }
    if (c.bounded) {
      EXPECT_LE(readings.size(), 192u) << ratio;
    } else {
      const std::size_t in_reach = static_cast<std::size_t>(0.6 * ratio + 1.5);
      EXPECT_GE(shifts, in_reach) << ratio;
      EXPECT_GE(readings.size(), 2 * in_reach) << ratio;
    }
  }
}

// At two samples a bit a frame that fails its checks is read again many ways, each time
// over the whole frame. At the ratios buses use every reading offered is tried, also
// where they sample more than a table's worth together (a long frame at ratio 64); at a
// ratio no bus uses, where the frame spans the table, the readings stop once they have
// sampled about a table's worth.
TEST(DecoderOtherReadings, AllTriedAtBusRatiosAndBoundedInPositionsBeyond) {
  struct Case {
    U32 header, data;
    bool bounded;
    bool overTable; // the readings sample more than a table's worth together
  } cases[] = {
      {500000, 2000000, false, false}, {125000, 8000000, false, true}, {1000, 8000000, true, true}};
  for (const Case& c : cases) {
    const U32 ratio = c.data / c.header;
    const U64 bit = U64{2} * ratio; // samples a nominal bit
    // A frame of about 200 nominal bits, in runs of one to four bits and one sample:
    // every run lies halfway between whole data bits.
    ChannelCapture capture;
    capture.initialState = HighLevel;
    U64 sample = 10 * bit;
    for (U32 k = 0; k < 80; ++k) {
      capture.transitions.push_back(sample);
      sample += (1 + (k * 7 + 3) % 4) * bit + 1;
    }
    capture.lastSample = sample + 40 * bit + 100000;
    WhiteBoxAnalyzer analyzer;
    analyzer.Configure(c.header, c.data, c.data * 2);
    analyzer.Attach(capture);
    analyzer.channelData->AdvanceToNextEdge(); // onto the start of frame
    analyzer.StartRawFrame();
    analyzer.DecodeFrame();

    const auto& readings = analyzer.otherReadings;
    ASSERT_GT(readings.offered, 20u) << ratio;
    ASSERT_GT(readings.tried, 0u) << ratio;
    const U64 table = U64{1} << 20;
    const U64 per_reading = readings.positions / readings.tried;
    if (c.bounded) {
      EXPECT_LT(readings.tried, readings.offered) << ratio;
      EXPECT_LE(readings.positions, table + per_reading) << ratio;
    } else {
      EXPECT_EQ(readings.tried, readings.offered) << ratio;
    }
    if (c.overTable && !c.bounded) {
      EXPECT_GT(readings.positions, table) << ratio;
    }
  }
}

TEST(DecoderBadRates, ReportedOnceAndNothingDecoded) {
  struct Case {
    U32 header, data;
    const char* why;
  } cases[] = {{0, 1000000, "header 0"},
               {1000000, 0, "data 0"},
               {2000000, 1000000, "data below header"},
               {0, 0, "both 0"}};
  ChannelCapture capture = CaptureFromBits(std::string(30, 'r') + "drdrddrrrrrrrrrr", 40, 1000);
  for (const Case& c : cases) {
    AssertionRecorder recorder;
    CAN_FDAnalyzer analyzer;
    auto& settings = *static_cast<CAN_FDAnalyzerSettings*>(analyzer.GetAnalyzerSettings());
    settings.canChannel = TestChannel();
    settings.headerBitRate = c.header;
    settings.dataBitRate = c.data;
    analyzer.SetupResults();
    analyzer.SetSampleRate(40000000);
    analyzer.SetChannelCapture(TestChannel(), std::make_shared<ChannelCapture>(capture));
    EXPECT_EQ(analyzer.RunAnalysis(), AnalysisEnd::Returned) << c.why;
    EXPECT_EQ(recorder.Messages().size(), 1u) << c.why;
    EXPECT_EQ(analyzer.GetAnalyzerResults()->GetNumFrames(), 0u) << c.why;
  }
}

} // namespace
