// The statistics of a real bus: the NMEA 2000 recording at two samples per bit. Its busy
// time is worked out here from the line alone, by CAN's framing rather than by the
// decoder: each frame is a burst of edges after bus idle, and it ends eight recessive
// bits (ACK delimiter and end of frame) after its last dominant bit, the ACK slot.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BusStatistics.h"
#include "Capture.h"
#include "DecodeHarness.h"
#include "FrameChecker.h"
#include "MixedTraffic.h"
#include "StatsReport.h"

namespace {

TEST(RealBusStatistics, Nmea2000LoadMatchesTheLinesOwnBursts) {
  const std::filesystem::path path = hostfixtures::SharedCapture("nmea2000_snippet.sr");
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << path << " is missing";
  }
  auto reader = canfdhost::OpenCapture(path.string(), canfdhost::CaptureFormat::Auto);
  canfdhost::Capture capture = reader->Read(0, {});
  const U32 rate = capture.sampleRate;
  constexpr U32 kBitRate = 250000;
  const double bit = double(rate) / kBitRate;
  ASSERT_EQ(rate, 500000u);

  // Bursts: edges closer than ten bit times belong to one frame. Dominant is low.
  const std::vector<U64> edges = hostfixtures::EdgesOf(capture.line);
  ASSERT_EQ(capture.line.initialState, HighLevel);
  struct Burst {
    U64 start; // SOF
    U64 end;   // eight bits after the end of the ACK slot
  };
  std::vector<Burst> bursts;
  for (std::size_t i = 0; i < edges.size();) {
    std::size_t j = i;
    while (j + 1 < edges.size() && double(edges[j + 1] - edges[j]) < 10 * bit) {
      ++j;
    }
    bursts.push_back({edges[i], edges[j] + U64(8 * bit)});
    i = j + 1;
  }
  EXPECT_EQ(bursts.size(), 113u); // the recording's frame starts

  decode_harness::DecodeSettings settings;
  settings.headerRate = kBitRate;
  settings.dataRate = kBitRate;
  settings.sampleRate = rate;
  const decode_harness::DecodeResult decoded = decode_harness::Decode(capture.line, settings);
  std::vector<canfdhost::BitMarker> markers;
  for (const decode_harness::Marker& m : decoded.markers) {
    markers.push_back({m.sample, m.type == HighlightedBit});
  }
  const std::vector<canfdhost::FrameVerdict> verdicts =
      canfdhost::CheckFrames(decoded.records, markers, capture.line, HighLevel);

  canfdhost::StatsConfig config;
  config.sampleRate = rate;
  config.headerRate = kBitRate;
  config.recessive = HighLevel;
  config.lastSample = capture.line.lastSample;
  config.windowSamples = rate / 2; // 500 ms
  canfdhost::StatsCollector collector(config);
  collector.Add(decoded.records, verdicts, capture.line);
  const canfdhost::BusStatistics stats = collector.Result();

  // At two samples per bit a frame can still be misread, and the load counts what was
  // read. The identifiers whose every frame passes its checks must take exactly their
  // bursts.
  U64 all_busy = 0;
  for (const Burst& burst : bursts) {
    all_busy += burst.end - burst.start;
  }
  std::size_t clean_identifiers = 0;
  for (const canfdhost::IdentifierStats& entry : stats.identifiers) {
    if (entry.failed > 0 || entry.errorFrames > 0) {
      continue;
    }
    ++clean_identifiers;
    U64 expected = 0;
    for (const canfdhost::FrameVerdict& v : verdicts) {
      if (v.identifier != entry.key.identifier) {
        continue;
      }
      for (const Burst& burst : bursts) {
        expected +=
            v.startSample >= burst.start && v.startSample < burst.end ? burst.end - burst.start : 0;
      }
    }
    EXPECT_NEAR(double(entry.busySamples), double(expected), double(entry.frames))
        << std::hex << entry.key.identifier;
  }
  EXPECT_GE(clean_identifiers, 4u);
  const double span = double(capture.line.lastSample + 1);
  EXPECT_LE(stats.Load(stats.busy.Total()), double(all_busy) / span);
  EXPECT_GE(stats.Load(stats.busy.Total()), 0.9 * double(all_busy) / span);
}

} // namespace
