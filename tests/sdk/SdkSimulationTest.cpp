// The simulated line writer and the bit clock that times it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "SimulationChannelDescriptor.h"

namespace {

TEST(SdkSimulatedLine, StartsLowAtSampleZero) {
  SimulationChannelDescriptor line;
  EXPECT_EQ(line.GetCurrentBitState(), LowLevel);
  EXPECT_EQ(line.GetCurrentSampleNumber(), 0u);
  EXPECT_EQ(line.GetSampleRate(), 0u);
  EXPECT_TRUE(line.GetTransitions().empty());
}

TEST(SdkSimulatedLine, TransitionsToggleAndCancelAtTheSamePosition) {
  SimulationChannelDescriptor line;
  line.SetInitialBitState(HighLevel);
  EXPECT_EQ(line.GetCurrentBitState(), HighLevel);
  line.Advance(5);
  line.Transition();
  EXPECT_EQ(line.GetCurrentBitState(), LowLevel);
  line.Transition(); // back again at the same sample: no edge at all
  EXPECT_EQ(line.GetCurrentBitState(), HighLevel);
  EXPECT_TRUE(line.GetTransitions().empty());
  line.TransitionIfNeeded(HighLevel);
  EXPECT_TRUE(line.GetTransitions().empty());
  line.Advance(3);
  line.TransitionIfNeeded(LowLevel);
  line.TransitionIfNeeded(LowLevel);
  line.Advance(2);
  line.Transition();
  EXPECT_EQ(line.GetTransitions(), (std::vector<U64>{8, 10}));
  EXPECT_EQ(line.GetCurrentSampleNumber(), 10u);
}

// The capture made from a written line holds, at every sample, the level written there.
TEST(SdkSimulatedLine, CaptureHoldsTheLevelsWritten) {
  SimulationChannelDescriptor line;
  line.SetInitialBitState(HighLevel);
  std::vector<BitState> written; // written[s]: the level in force at sample s
  const BitState pattern[] = {LowLevel, LowLevel, HighLevel, LowLevel, HighLevel, HighLevel};
  const U32 lengths[] = {3, 1, 4, 2, 5, 1};
  line.TransitionIfNeeded(LowLevel); // an edge at sample 0
  for (int i = 0; i < 6; ++i) {
    line.TransitionIfNeeded(pattern[i]);
    for (U32 k = 0; k < lengths[i]; ++k) {
      written.push_back(pattern[i]);
    }
    line.Advance(lengths[i]);
  }
  written.push_back(line.GetCurrentBitState());

  const ChannelCapture capture = line.ToCapture();
  EXPECT_EQ(capture.initialState, HighLevel);
  EXPECT_EQ(capture.lastSample, line.GetCurrentSampleNumber());
  EXPECT_EQ(capture.transitions, (std::vector<U64>{0, 4, 8, 10}));
  ASSERT_EQ(written.size(), capture.lastSample + 1);
  for (U64 s = 0; s <= capture.lastSample; ++s) {
    EXPECT_EQ(capture.StateAt(s), written[s]) << "sample " << s;
  }
}

std::vector<U32> Steps(double frequency, U32 sample_rate, double multiple, int count) {
  ClockGenerator clock;
  clock.Init(frequency, sample_rate);
  std::vector<U32> steps;
  for (int i = 0; i < count; ++i) {
    steps.push_back(clock.AdvanceByHalfPeriod(multiple));
  }
  return steps;
}

TEST(SdkClock, StepsFollowTheHalfPeriod) {
  struct Case {
    double frequency;
    U32 sample_rate;
    double multiple;
    std::vector<U32> steps;
  };
  const Case cases[] = {
      {1000000.0, 10000000, 1.0, {10, 10, 10}},   // whole ratio
      {1000000.0, 10000000, 8.0, {80, 80}},       // several half periods at once
      {2.0, 3, 1.0, {1, 2, 1, 2}},                // 1.5 samples: the fraction carries
      {500000.0, 1000000, 0.5, {1, 1, 1}},        // half a 2-sample half period
      {0.1, 10, 1.0, {100, 100, 100}},            // inexact double frequency, whole ratio
      {1000000.0 / 3.0, 1000000, 1.0, {3, 3, 3}}, // inexact frequency, whole ratio
      {0.0, 10000000, 1.0, {0, 0}},               // no frequency
      {-5.0, 10000000, 1.0, {0}},                 // negative frequency
      {1000.0, 0, 1.0, {0}},                      // no sample rate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Steps(c.frequency, c.sample_rate, c.multiple, static_cast<int>(c.steps.size())),
              c.steps)
        << c.frequency << " Hz at " << c.sample_rate << ", " << c.multiple << " per step";
  }
  ClockGenerator never_initialised;
  EXPECT_EQ(never_initialised.AdvanceByHalfPeriod(1.0), 0u);
}

TEST(SdkClock, FractionalRatioDoesNotDriftOverAMillionSteps) {
  ClockGenerator clock;
  clock.Init(3000000.0, 40000000); // 13.333... samples per half period
  U64 total = 0;
  for (U64 n = 1; n <= 1000000; ++n) {
    total += clock.AdvanceByHalfPeriod(1.0);
    ASSERT_EQ(total, n * 40 / 3) << "after " << n << " half periods";
  }
}

TEST(SdkClock, MixedStepsSumToTheSameTotal) {
  ClockGenerator clock;
  clock.Init(1000000.0 / 3.0, 1000000); // an inexact frequency: the floating-point path
  U64 total = 0;
  U64 half_periods = 0;
  const double multiples[] = {1.0, 10.0, 8.0, 40.0, 100.0};
  for (int round = 0; round < 20000; ++round) {
    const double m = multiples[round % 5];
    total += clock.AdvanceByHalfPeriod(m);
    half_periods += static_cast<U64>(m);
  }
  EXPECT_EQ(total, 3 * half_periods);
}

} // namespace
