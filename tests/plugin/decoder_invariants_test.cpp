// Randomized traffic, written by the independent encoder and disturbed by glitches,
// error flags and early capture ends, decoded by the real analyzer: whatever the
// line held, every decode must keep the properties in DecodeInvariants.h.
//
// The run's seed is printed; CANFD_TEST_SEED=<seed> replays it (see TestSeed.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "CanTestEncoder.h"
#include "DecodeHarness.h"
#include "DecodeInvariants.h"
#include "TestSeed.h"

using cantest::BusTiming;
using cantest::BusWriter;
using cantest::FrameSpec;

namespace {

U64 RunSeed() {
  static const U64 seed = testseed::Seed("DecoderInvariants", 7001);
  return seed;
}

// The kinds of bus a capture is drawn from.
struct Profile {
  std::vector<U32> ratios;
  std::vector<U32> headerRates; // a rate too high for a ratio is divided down
  double minSamplesPerDataBit;
  double maxSamplesPerDataBit;
  int maxFrames;
  bool cutCaptures; // end some captures early, often close to an error flag
  // When nonzero, every capture ends within this many nominal bit times.
  double maxNominalBits = 0;
};

struct Traffic {
  decode_harness::DecodeSettings settings;
  ChannelCapture capture;
  int frames = 0;
};

template <typename T> const T& Pick(std::mt19937_64& rng, const std::vector<T>& options) {
  return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
}

bool Chance(std::mt19937_64& rng, double p) {
  return std::bernoulli_distribution(p)(rng);
}

double Uniform(std::mt19937_64& rng, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(rng);
}

FrameSpec RandomSpec(std::mt19937_64& rng) {
  FrameSpec spec;
  spec.fd = Chance(rng, 0.5);
  spec.extended = Chance(rng, 0.4);
  spec.id = static_cast<U32>(rng()) & (spec.extended ? 0x1FFFFFFFu : 0x7FFu);
  const U32 dlc = static_cast<U32>(rng() % 16);
  if (spec.fd) {
    spec.data.resize(cantest::FdDlcToLength(dlc));
    spec.brs = Chance(rng, 0.75);
    spec.esiRecessive = Chance(rng, 0.3);
    spec.rrsRecessive = Chance(rng, 0.05);
    spec.resRecessive = Chance(rng, 0.05);
  } else {
    spec.remote = Chance(rng, 0.15);
    spec.dlc = static_cast<int>(dlc);
    spec.data.resize(spec.remote ? 0 : cantest::ClassicDlcToLength(dlc));
    spec.r0Recessive = Chance(rng, 0.03);
    spec.r1Recessive = Chance(rng, 0.03);
  }
  spec.srrRecessive = !Chance(rng, 0.05);
  for (U8& byte : spec.data) {
    // Runs of equal bits exercise stuffing; other bytes are random.
    byte = Chance(rng, 0.2) ? (Chance(rng, 0.5) ? 0x00 : 0xFF) : static_cast<U8>(rng());
  }
  spec.ack = Chance(rng, 0.9);
  spec.eofBits = Chance(rng, 0.85) ? 7 : static_cast<int>(rng() % 7);
  return spec;
}

void EndCaptureAt(ChannelCapture& capture, U64 last_sample) {
  auto& edges = capture.transitions;
  edges.erase(std::upper_bound(edges.begin(), edges.end(), last_sample), edges.end());
  capture.lastSample = last_sample;
}

Traffic RandomTraffic(std::mt19937_64& rng, const Profile& profile) {
  Traffic traffic;
  const U32 ratio = Pick(rng, profile.ratios);
  U32 header = Pick(rng, profile.headerRates);
  while (header > 1 && U64{header} * ratio > 8000000) {
    header /= 2;
  }
  traffic.settings.headerRate = header;
  traffic.settings.dataRate = header * ratio;
  traffic.settings.inverted = Chance(rng, 0.3);
  // Exactly four samples per data bit, the least the analyzer asks for, when in range.
  const bool four_in_range =
      profile.minSamplesPerDataBit <= 4.0 && 4.0 <= profile.maxSamplesPerDataBit;
  const double per_bit =
      four_in_range && Chance(rng, 0.15)
          ? 4.0
          : Uniform(rng, profile.minSamplesPerDataBit, profile.maxSamplesPerDataBit);
  const double sample_rate =
      std::min(4294967295.0, std::round(per_bit * traffic.settings.dataRate));
  traffic.settings.sampleRate = static_cast<U32>(std::max(1.0, sample_rate));

  BusTiming timing;
  timing.sampleRate = traffic.settings.sampleRate;
  timing.nominalRate = header;
  timing.dataRate = traffic.settings.dataRate;
  timing.nominalSamplePoint = Uniform(rng, 0.6, 0.9);
  timing.dataSamplePoint = Uniform(rng, 0.6, 0.9);
  timing.inverted = traffic.settings.inverted;
  BusWriter writer(timing);

  const double nominal = 1.0 / header;
  const double data_bit = 1.0 / traffic.settings.dataRate;
  writer.Idle(Chance(rng, 0.9) ? 11 + static_cast<double>(rng() % 20)
                               : static_cast<double>(rng() % 5));
  traffic.frames = 1 + static_cast<int>(rng() % static_cast<U64>(profile.maxFrames));
  // Where error flags reach six bit times: a capture that ends there ends the run too.
  std::vector<U64> flag_ends;
  for (int f = 0; f < traffic.frames; ++f) {
    const FrameSpec spec = RandomSpec(rng);
    if (Chance(rng, 0.15)) {
      const std::size_t length = cantest::EncodeFrame(spec).bits.size();
      const std::vector<cantest::PlacedBit> bits = writer.WriteFrameWithError(
          spec, static_cast<std::size_t>(rng() % (length + 1)), 6 + static_cast<int>(rng() % 7), 8);
      const auto flag = std::find_if(bits.begin(), bits.end(), [](const cantest::PlacedBit& b) {
        return b.bit.kind == cantest::BitKind::ErrorFlag;
      });
      flag_ends.push_back(flag[5].endSample);
    } else {
      writer.WriteFrame(spec);
    }
    if (Chance(rng, 0.1)) {
      // A stretch of either level that is no frame at all.
      writer.Level(Chance(rng, 0.5), nominal * Uniform(rng, 0.1, 14.0));
    }
    writer.Idle(static_cast<double>(rng() % 16));
  }
  const int glitches = static_cast<int>(rng() % 4);
  for (int g = 0; g < glitches; ++g) {
    const double width =
        Chance(rng, 0.5) ? data_bit * Uniform(rng, 0.05, 2.0) : nominal * Uniform(rng, 0.2, 8.0);
    writer.Glitch(Uniform(rng, 0.0, writer.Now()), width);
  }
  traffic.capture = writer.Finish(static_cast<double>(rng() % 24));

  if (profile.cutCaptures && Chance(rng, 0.5) && traffic.capture.lastSample > 0) {
    U64 cut = rng() % traffic.capture.lastSample;
    if (!flag_ends.empty() && Chance(rng, 0.7)) {
      // Within a nominal bit time of a flag's sixth bit.
      const double spread = nominal * traffic.settings.sampleRate;
      const double near = static_cast<double>(Pick(rng, flag_ends)) + Uniform(rng, -spread, spread);
      cut = std::min<U64>(traffic.capture.lastSample, static_cast<U64>(std::max(0.0, near)));
    }
    EndCaptureAt(traffic.capture, cut);
  }
  if (profile.maxNominalBits > 0) {
    const double limit = profile.maxNominalBits * nominal * traffic.settings.sampleRate;
    EndCaptureAt(traffic.capture,
                 std::min<U64>(traffic.capture.lastSample, static_cast<U64>(limit)));
  }
  return traffic;
}

// The n-th capture of a profile's run with this salt: the same one each time.
Traffic NthTraffic(const Profile& profile, U64 salt, int n) {
  std::mt19937_64 rng(RunSeed() ^ (salt * 0x9E3779B97F4A7C15ull) ^ static_cast<U64>(n));
  return RandomTraffic(rng, profile);
}

decode_invariants::StoredDecode Stored(const decode_harness::DecodeResult& result) {
  decode_invariants::StoredDecode stored;
  stored.records = result.records;
  stored.packets = result.packets;
  for (const decode_harness::Marker& marker : result.markers) {
    stored.markerSamples.push_back(marker.sample);
  }
  return stored;
}

struct Totals {
  std::size_t packets = 0;
  std::size_t errorRecords = 0;
  std::size_t records = 0;
};

// Decodes `count` random captures of the profile and reports every one that breaks an
// invariant, with the seed that rebuilds it; stops after a few failing captures.
Totals RunProfile(const Profile& profile, int count, U64 salt) {
  Totals totals;
  int failing = 0;
  for (int n = 0; n < count && failing < 3; ++n) {
    const Traffic traffic = NthTraffic(profile, salt, n);
    const decode_harness::DecodeResult result =
        decode_harness::Decode(traffic.capture, traffic.settings);
    const std::vector<std::string> problems =
        decode_invariants::CheckDecode(Stored(result), traffic.capture.lastSample);

    std::string context = "capture " + std::to_string(n) + " of seed " + std::to_string(RunSeed()) +
                          ": header " + std::to_string(traffic.settings.headerRate) +
                          " bit/s, data " + std::to_string(traffic.settings.dataRate) +
                          " bit/s, sample rate " + std::to_string(traffic.settings.sampleRate) +
                          " Hz" + (traffic.settings.inverted ? ", inverted" : "") + ", " +
                          std::to_string(traffic.frames) + " frames, last sample " +
                          std::to_string(traffic.capture.lastSample);
    const bool ok =
        problems.empty() && result.assertions.empty() && result.end == AnalysisEnd::EndOfCapture;
    EXPECT_EQ(result.end, AnalysisEnd::EndOfCapture) << context;
    EXPECT_TRUE(result.assertions.empty())
        << context << ": " << (result.assertions.empty() ? "" : result.assertions.front());
    for (const std::string& problem : problems) {
      ADD_FAILURE() << context << ": " << problem;
    }
    failing += ok ? 0 : 1;
    totals.records += result.records.size();
    totals.packets += result.packets.size();
    totals.errorRecords += result.OfType(ErrorFrame).size();
  }
  return totals;
}

TEST(DecoderInvariants, OrdinaryRatesAndRatios) {
  const Profile profile{{1, 2, 3, 4, 5, 8}, {125000, 250000, 500000, 1000000}, 3.0, 24.0, 6, false};
  const Totals totals = RunProfile(profile, 200, 1);
  // The checks above must have had frames to look at: most clean frames decode.
  EXPECT_GT(totals.packets, 200u);
  EXPECT_GT(totals.errorRecords, 10u);
}

TEST(DecoderInvariants, SparseSamplingAndCapturesCutShort) {
  const Profile profile{{1, 2, 4, 8}, {50000, 500000, 1000000}, 0.6, 4.5, 4, true};
  const Totals totals = RunProfile(profile, 150, 2);
  EXPECT_GT(totals.records, 150u);
}

TEST(DecoderInvariants, RatiosBeyondTheOrdinaryAndVerySlowHeaders) {
  // Header rates of a few bit/s against data rates of megabits, and ratios that put a
  // frame sent without a data phase beyond the decoder's sampling table.
  const Profile huge{{1000000, 100000}, {1, 3, 8}, 2.0, 6.0, 1, false, 16};
  RunProfile(huge, 4, 3);
  // One sample in eight million bit times: a frame's sampling points all fall on one
  // sample, and the analysis must still move on to the capture's end.
  const Profile sparse{{1000000}, {8}, 1.25e-7, 1.25e-7, 2, false};
  RunProfile(sparse, 2, 5);
  const Profile large{{16, 40, 100, 250}, {1000, 20000, 100000}, 2.0, 12.0, 3, true};
  const Totals totals = RunProfile(large, 40, 4);
  EXPECT_GT(totals.packets, 10u);
}

// The decoder samples only as far ahead of its reads as they need until a frame can no
// longer switch to the data bit time, and owes the rest; the same captures decoded with
// the whole look-ahead sampled at every request must give the same records, packets and
// markers.
class FullLookAheadAnalyzer : public CAN_FDAnalyzer {
public:
  FullLookAheadAnalyzer() { deferLookAhead = false; }
};

void ExpectSameDecodes(const Profile& profile, int count, U64 salt) {
  int differing = 0;
  for (int n = 0; n < count && differing < 3; ++n) {
    const Traffic traffic = NthTraffic(profile, salt, n);
    const decode_harness::DecodeResult deferred =
        decode_harness::Decode(traffic.capture, traffic.settings);
    const decode_harness::DecodeResult full =
        decode_harness::Decode<FullLookAheadAnalyzer>(traffic.capture, traffic.settings);
    const std::string context = "capture " + std::to_string(n) + " of seed " +
                                std::to_string(RunSeed()) + ", salt " + std::to_string(salt);
    bool same = deferred.records.size() == full.records.size() &&
                deferred.packets == full.packets && deferred.packetOf == full.packetOf &&
                deferred.markers.size() == full.markers.size() && deferred.end == full.end;
    for (std::size_t i = 0; same && i < deferred.records.size(); ++i) {
      const Frame& a = deferred.records[i];
      const Frame& b = full.records[i];
      same = a.type == b.type && a.startSample == b.startSample && a.endSample == b.endSample &&
             a.word1 == b.word1 && a.word2 == b.word2 && a.flags == b.flags;
    }
    for (std::size_t i = 0; same && i < deferred.markers.size(); ++i) {
      same = deferred.markers[i].sample == full.markers[i].sample &&
             deferred.markers[i].type == full.markers[i].type;
    }
    EXPECT_TRUE(same) << context << ": " << deferred.records.size() << " records and "
                      << deferred.markers.size() << " markers against " << full.records.size()
                      << " and " << full.markers.size();
    differing += same ? 0 : 1;
  }
}

TEST(DecoderLookAhead, DeferredReadsAsTheWholeLookAhead) {
  ExpectSameDecodes({{2, 3, 4, 5, 8}, {125000, 250000, 500000, 1000000}, 3.0, 24.0, 6, false}, 300,
                    11);
  ExpectSameDecodes({{2, 4, 8}, {50000, 500000, 1000000}, 0.6, 4.5, 4, true}, 150, 12);
  ExpectSameDecodes({{16, 40, 100}, {1000, 20000, 100000}, 2.0, 12.0, 3, true}, 30, 13);
}

} // namespace
