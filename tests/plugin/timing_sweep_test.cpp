// Frames sent the way real controllers time them: the sender's sample points decide
// where the data phase begins and ends, its clock runs a little off the analyser's, and
// error-passive senders give no edge at ESI. Every frame must be read as it was sent.
#include <gtest/gtest.h>

#include <cstdio>

#include "TimingSweep.h"

using timing_sweep::BusConfig;

namespace {

struct RatePair {
  U32 header, data, sampleRate;
};

// Rate pairs and analyser sample rates from 10 to 50 samples a data bit.
const RatePair kRates[] = {
    {500000, 2000000, 100000000}, {500000, 2000000, 25000000},   {1000000, 2000000, 100000000},
    {1000000, 4000000, 40000000}, {1000000, 5000000, 100000000}, {500000, 4000000, 100000000},
    {500000, 5000000, 50000000},  {1000000, 8000000, 80000000},  {250000, 1000000, 25000000},
};
const double kNominalPoints[] = {0.7, 0.75, 0.8, 0.875};
const double kDataPoints[] = {0.7, 0.8};

struct Sweep {
  double clockError;
  bool classicOnly;
};

void PrintTo(const Sweep& s, std::ostream* os) {
  *os << (s.clockError * 100) << "%" << (s.classicOnly ? " classic" : "");
}

class TimingSweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(TimingSweep, EveryFrameIsReadAsSent) {
  const Sweep sweep = GetParam();
  int configs = 0;
  int configs_right = 0;
  int frames = 0;
  int frames_right = 0;
  int reported = 0;
  unsigned seed = 1;
  for (const RatePair& rates : kRates) {
    for (double nominal : kNominalPoints) {
      for (double data : kDataPoints) {
        for (bool passive : {false, true}) {
          if (sweep.classicOnly && (passive || data != kDataPoints[0])) {
            continue; // classic frames have no data phase and no ESI
          }
          BusConfig config{
              rates.header,           rates.data, rates.sampleRate,  nominal,       data,
              1.0 + sweep.clockError, passive,    sweep.classicOnly, nominal == 0.8};
          const auto results = timing_sweep::RunBus(config, seed++, 10);
          ++configs;
          bool all = true;
          for (const auto& r : results) {
            ++frames;
            frames_right += r.right ? 1 : 0;
            if (!r.right) {
              all = false;
              if (reported++ < 5) {
                ADD_FAILURE() << timing_sweep::Describe(config) << "\n  sent:    " << r.sent
                              << "\n  decoded: " << r.decoded;
              }
            }
          }
          configs_right += all ? 1 : 0;
        }
      }
    }
  }
  std::printf("clock %+.1f %%%s: %d of %d configurations right, %d of %d frames (%.1f %%)\n",
              sweep.clockError * 100, sweep.classicOnly ? ", classic frames" : "", configs_right,
              configs, frames_right, frames, 100.0 * frames_right / frames);
  EXPECT_EQ(frames_right, frames);
}

INSTANTIATE_TEST_SUITE_P(Clocks, TimingSweep,
                         ::testing::Values(Sweep{0.0, false}, Sweep{0.001, false},
                                           Sweep{-0.001, false}, Sweep{0.003, false},
                                           Sweep{-0.003, false}, Sweep{0.005, true},
                                           Sweep{-0.005, true}),
                         [](const auto& test_info) {
                           const Sweep& s = test_info.param;
                           std::string name =
                               s.clockError == 0
                                   ? "exact"
                                   : (s.clockError > 0 ? "slow" : "fast") +
                                         std::to_string(int(std::abs(s.clockError) * 1000 + 0.5));
                           return name + (s.classicOnly ? "_classic" : "");
                         });

} // namespace
