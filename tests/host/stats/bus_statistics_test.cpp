// The statistics over traffic from the independent encoder whose every frame time is
// known: identifiers sent at set periods with set jitter, error frames cutting chosen
// fields, an overload frame, a frame cut by the end of the capture. The expected load is
// summed from the encoder's own bit times, never from the decoder's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BusStatistics.h"
#include "CanTestEncoder.h"
#include "DecodeHarness.h"
#include "FrameChecker.h"
#include "StatsReport.h"

using canfdhost::BusStatistics;
using canfdhost::CutField;
using canfdhost::FrameVerdict;
using canfdhost::IdentifierStats;
using canfdhost::StatsCollector;
using canfdhost::StatsConfig;
using cantest::BitKind;
using cantest::ClassicFrame;
using cantest::FrameSpec;
using cantest::PlacedBit;

namespace {

constexpr double kSampleRate = 40e6;
constexpr double kHeaderRate = 500e3;
constexpr double kDataRate = 2e6;

cantest::BusTiming Timing() {
  cantest::BusTiming timing{kSampleRate, kHeaderRate, kDataRate};
  // Puts the decoder's data-phase reads inside each data bit at a ratio of 4.
  timing.nominalSamplePoint = 0.75;
  timing.dataSamplePoint = 0.8;
  return timing;
}

FrameSpec Fd(U32 id, std::size_t bytes, bool extended, bool brs) {
  FrameSpec spec = ClassicFrame(id, {}, extended);
  spec.fd = true;
  spec.brs = brs;
  for (std::size_t i = 0; i < bytes; ++i) {
    spec.data.push_back(static_cast<U8>(0xA5 ^ (i * 29)));
  }
  return spec;
}

FrameSpec Remote(U32 id, int dlc) {
  FrameSpec spec = ClassicFrame(id, {});
  spec.remote = true;
  spec.dlc = dlc;
  return spec;
}

// What the encoder put on the line, in samples.
struct Truth {
  U64 frameSamples = 0;
  U64 errorSamples = 0;
  U64 overloadSamples = 0;
  std::map<U32, std::vector<U64>> sofs;  // by identifier
  std::vector<std::pair<U64, U64>> busy; // every busy span, for the windows
};

class Bus {
public:
  Bus() : writer(Timing()) {}

  // Idle up to `seconds`, then the frame, whole.
  void FrameAt(double seconds, const FrameSpec& spec) {
    IdleUntil(seconds);
    const std::vector<PlacedBit> bits = writer.WriteFrame(spec);
    Count(bits.front().startTime, bits.back().endTime, truth.frameSamples);
    truth.sofs[spec.id].push_back(writer.SampleAt(bits.front().startTime));
  }
  // The frame's bits before `kind`'s n-th bit, then an error flag and its delimiter. The
  // flag begins after a recessive bit, so that its start is an edge on the line.
  void CutFrameAt(double seconds, const FrameSpec& spec, BitKind kind, std::size_t n) {
    const cantest::EncodedFrame encoded = cantest::EncodeFrame(spec);
    std::size_t cut = cantest::IndexOfBit(encoded, kind, n);
    while (!encoded.bits[cut - 1].recessive) {
      ++cut;
    }
    ASSERT_EQ(encoded.bits[cut].kind, kind) << "no recessive bit right before the cut";
    IdleUntil(seconds);
    const std::vector<PlacedBit> bits = writer.WriteFrameWithError(spec, cut);
    const double flag = bits[cut].startTime;
    Count(bits.front().startTime, flag, truth.frameSamples);
    Count(flag, bits.back().endTime, truth.errorSamples);
    truth.sofs[spec.id].push_back(writer.SampleAt(bits.front().startTime));
  }
  // A frame, one bit of intermission, an overload flag and its delimiter.
  void FrameWithOverloadAt(double seconds, const FrameSpec& spec) {
    FrameAt(seconds, spec);
    writer.Idle(1);
    const double start = writer.Now();
    writer.Level(false, 6 / kHeaderRate);
    writer.Level(true, 8 / kHeaderRate);
    Count(start, writer.Now(), truth.overloadSamples);
  }
  // An error flag on the idle bus.
  void ErrorFlagAt(double seconds) {
    IdleUntil(seconds);
    const double start = writer.Now();
    writer.Level(false, 6 / kHeaderRate);
    writer.Level(true, 8 / kHeaderRate);
    Count(start, writer.Now(), truth.errorSamples);
  }
  // The line ends `bits_sent` bits into this frame, held recessive as the host does.
  ChannelCapture FinishInsideFrame(double seconds, const FrameSpec& spec, std::size_t bits_sent) {
    IdleUntil(seconds);
    std::vector<cantest::EncodedBit> bits = cantest::EncodeFrame(spec).bits;
    bits.resize(bits_sent);
    const std::vector<PlacedBit> placed = writer.WriteBits(bits);
    const ChannelCapture line = writer.Finish(10);
    const U64 sof = writer.SampleAt(placed.front().startTime);
    truth.frameSamples += line.lastSample + 1 - sof;
    truth.busy.emplace_back(sof, line.lastSample + 1);
    truth.sofs[spec.id].push_back(sof);
    return line;
  }
  ChannelCapture Finish() const { return writer.Finish(20); }

  Truth truth;
  cantest::BusWriter writer;

private:
  void IdleUntil(double seconds) {
    ASSERT_GE(seconds, writer.Now()) << "frames overlap in the schedule";
    writer.Idle((seconds - writer.Now()) * kHeaderRate);
  }
  void Count(double start, double end, U64& into) {
    const U64 first = writer.SampleAt(start);
    const U64 last = writer.SampleAt(end);
    into += last - first;
    truth.busy.emplace_back(first, last);
  }
};

struct Decoded {
  ChannelCapture line;
  decode_harness::DecodeResult result;
  std::vector<FrameVerdict> verdicts;
};

Decoded Decode(ChannelCapture line) {
  Decoded d;
  d.line = std::move(line);
  decode_harness::DecodeSettings settings;
  settings.headerRate = static_cast<U32>(kHeaderRate);
  settings.dataRate = static_cast<U32>(kDataRate);
  settings.sampleRate = static_cast<U32>(kSampleRate);
  d.result = decode_harness::Decode(d.line, settings);
  std::vector<canfdhost::BitMarker> markers;
  for (const decode_harness::Marker& m : d.result.markers) {
    markers.push_back({m.sample, m.type == HighlightedBit});
  }
  d.verdicts = canfdhost::CheckFrames(d.result.records, markers, d.line, HighLevel);
  return d;
}

StatsConfig ConfigFor(const ChannelCapture& line, double window_seconds) {
  StatsConfig config;
  config.sampleRate = static_cast<U32>(kSampleRate);
  config.headerRate = static_cast<U32>(kHeaderRate);
  config.recessive = HighLevel;
  config.lastSample = line.lastSample;
  config.windowSamples = static_cast<U64>(std::llround(window_seconds * kSampleRate));
  return config;
}

BusStatistics Collect(const Decoded& d, const StatsConfig& config) {
  StatsCollector collector(config);
  collector.Add(d.result.records, d.verdicts, d.line);
  return collector.Result();
}

const IdentifierStats* Find(const BusStatistics& stats, U32 id) {
  for (const IdentifierStats& entry : stats.identifiers) {
    if (entry.key.identifier == id) {
      return &entry;
    }
  }
  return nullptr;
}

// 10 ms, 20 ms and 100 ms identifiers over 300 ms, the 10 ms one with a known jitter, a
// burst of extra frames in the third 50 ms window, error frames cutting three fields, an
// error flag on the idle bus, an overload frame, and a last frame cut by the capture.
struct Scenario {
  Decoded decoded;
  Truth truth;
};

constexpr U32 kFast = 0x100;        // 10 ms, classic 8 bytes (one of 2), jittered
constexpr U32 kMedium = 0x18FF0001; // 20 ms, 29-bit FD with BRS, 12 bytes
constexpr U32 kSlow = 0x7FF;        // 100 ms, classic remote
constexpr U32 kBurst = 0x055;       // only in the burst
constexpr U32 kLast = 0x321;        // the frame the capture cuts

// The 10 ms identifier's offsets from its period, in microseconds.
constexpr double kJitterUs[] = {0, 40, -30, 10, -20, 50, 0, -40, 30, -10};

const Scenario& TheScenario() {
  static const Scenario scenario = [] {
    Bus bus;
    struct Event {
      double time;
      int what;
      int k;
    };
    std::vector<Event> events;
    for (int k = 0; k < 30; ++k) {
      events.push_back({0.001 + k * 0.010 + kJitterUs[k % 10] * 1e-6, 0, k});
    }
    for (int k = 0; k < 15; ++k) {
      events.push_back({0.004 + k * 0.020, 1, k});
    }
    for (int k = 0; k < 3; ++k) {
      events.push_back({0.007 + k * 0.100, 2, k});
    }
    for (int k = 0; k < 30; ++k) {
      events.push_back({0.1115 + k * 0.0003, 3, k});
    }
    events.push_back({0.2355, 4, 0});
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.time < b.time; });
    for (const Event& e : events) {
      switch (e.what) {
      case 0:
        if (e.k == 5) {
          bus.CutFrameAt(e.time, ClassicFrame(kFast, {1, 2, 3, 4, 5, 6, 7, 8}), BitKind::Data, 20);
        } else if (e.k == 12) {
          bus.FrameWithOverloadAt(e.time, ClassicFrame(kFast, {0xF0, 0x0F}));
        } else {
          bus.FrameAt(e.time, ClassicFrame(kFast, {1, 2, 3, 4, 5, 6, 7, U8(e.k)}));
        }
        break;
      case 1:
        if (e.k == 3) {
          bus.CutFrameAt(e.time, Fd(kMedium, 12, true, true), BitKind::Crc, 6);
        } else if (e.k == 9) {
          bus.CutFrameAt(e.time, Fd(kMedium, 12, true, true), BitKind::Dlc, 1);
        } else {
          bus.FrameAt(e.time, Fd(kMedium, 12, true, true));
        }
        break;
      case 2:
        bus.FrameAt(e.time, Remote(kSlow, 4));
        break;
      case 3:
        bus.FrameAt(e.time, ClassicFrame(kBurst, {0x55, 0xAA, U8(e.k)}));
        break;
      default:
        bus.ErrorFlagAt(e.time);
        break;
      }
    }
    Scenario s;
    const ChannelCapture line =
        bus.FinishInsideFrame(0.302, ClassicFrame(kLast, {9, 8, 7, 6, 5, 4, 3, 2}), 40);
    s.truth = bus.truth;
    s.decoded = Decode(line);
    return s;
  }();
  return scenario;
}

TEST(BusStatistics, PerIdentifierFiguresMatchTheSchedule) {
  const Scenario& s = TheScenario();
  const BusStatistics stats = Collect(s.decoded, ConfigFor(s.decoded.line, 0.05));
  struct Row {
    U32 id;
    bool extended, fd, brs, remote;
    U64 failed, errorFrames;
    std::vector<std::size_t> lengths;
  };
  const std::vector<Row> rows = {
      {kFast, false, false, false, false, 1, 1, {2, 8}}, // one cut in its data field
      {kMedium, true, true, true, false, 2, 2, {12}},    // one cut in DLC, one in CRC
      {kSlow, false, false, false, true, 0, 0, {4}},     // remote: the length asked for
      {kBurst, false, false, false, false, 0, 0, {3}},
      {kLast, false, false, false, false, 1, 0, {8}}, // cut by the capture
  };
  ASSERT_EQ(stats.identifiers.size(), rows.size());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const IdentifierStats* entry = Find(stats, row.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->key.extended, row.extended);
    EXPECT_EQ(entry->key.fd, row.fd);
    EXPECT_EQ(entry->key.brs, row.brs);
    EXPECT_EQ(entry->key.remote, row.remote);
    EXPECT_EQ(entry->failed, row.failed);
    EXPECT_EQ(entry->errorFrames, row.errorFrames);
    for (std::size_t n = 0; n <= 64; ++n) {
      const bool expected =
          std::find(row.lengths.begin(), row.lengths.end(), n) != row.lengths.end();
      EXPECT_EQ(entry->lengths.test(n), expected) << "length " << n;
    }

    // Periods from the start-of-frame samples the encoder wrote.
    const std::vector<U64>& sofs = s.truth.sofs.at(row.id);
    ASSERT_EQ(entry->frames, sofs.size());
    EXPECT_EQ(entry->firstSof, sofs.front());
    EXPECT_EQ(entry->lastSof, sofs.back());
    if (sofs.size() < 2) {
      EXPECT_EQ(entry->periods.count, 0u);
      continue;
    }
    std::vector<double> periods;
    for (std::size_t i = 1; i < sofs.size(); ++i) {
      periods.push_back(double(sofs[i] - sofs[i - 1]));
    }
    double mean = 0;
    for (double p : periods) {
      mean += p / periods.size();
    }
    double variance = 0;
    for (double p : periods) {
      variance += (p - mean) * (p - mean) / periods.size();
    }
    EXPECT_EQ(entry->periods.count, periods.size());
    EXPECT_NEAR(entry->periods.Mean(), mean, 1e-6 * mean);
    EXPECT_EQ(double(entry->periods.min), *std::min_element(periods.begin(), periods.end()));
    EXPECT_EQ(double(entry->periods.max), *std::max_element(periods.begin(), periods.end()));
    EXPECT_NEAR(entry->periods.Deviation(), std::sqrt(variance), 1e-6 * mean);
  }
  // The 10 ms identifier's periods are the schedule's.
  double shortest = 1;
  double longest = 0;
  for (int k = 0; k + 1 < 30; ++k) {
    const double period = 0.010 + (kJitterUs[(k + 1) % 10] - kJitterUs[k % 10]) * 1e-6;
    shortest = std::min(shortest, period);
    longest = std::max(longest, period);
  }
  const IdentifierStats* fast = Find(stats, kFast);
  EXPECT_NEAR(fast->periods.Mean() / kSampleRate, 0.010, 0.0001);
  EXPECT_NEAR(double(fast->periods.min) / kSampleRate, shortest, 1e-7);
  EXPECT_NEAR(double(fast->periods.max) / kSampleRate, longest, 1e-7);
  EXPECT_NEAR(Find(stats, kSlow)->periods.Deviation(), 0, 1.0);
}

TEST(BusStatistics, TotalsCountErrorFramesByTheFieldTheyCut) {
  const Scenario& s = TheScenario();
  const BusStatistics stats = Collect(s.decoded, ConfigFor(s.decoded.line, 0.05));
  const canfdhost::BusTotals& t = stats.totals;
  EXPECT_EQ(t.frames, 30u + 15 + 3 + 30 + 1);
  EXPECT_EQ(t.fd, 15u);
  EXPECT_EQ(t.classic, 30u + 3 + 30 + 1);
  EXPECT_EQ(t.remote, 3u);
  EXPECT_EQ(t.complete, t.frames - 4);
  EXPECT_EQ(t.failed, 4u);
  EXPECT_EQ(t.cutByCapture, 1u);
  EXPECT_EQ(t.endedShort, 0u);
  EXPECT_EQ(t.errorFrames, 4u);
  EXPECT_EQ(t.errorFramesIn[size_t(CutField::Arbitration)], 1u); // the flag on the idle bus
  EXPECT_EQ(t.errorFramesIn[size_t(CutField::Control)], 1u);
  EXPECT_EQ(t.errorFramesIn[size_t(CutField::Data)], 1u);
  EXPECT_EQ(t.errorFramesIn[size_t(CutField::Crc)], 1u);
  EXPECT_EQ(t.errorFramesIn[size_t(CutField::Ack)], 0u);
  EXPECT_EQ(t.overloadFrames, 1u);
}

TEST(BusStatistics, LoadIsTheEncodersBitTimeOverTheCapture) {
  const Scenario& s = TheScenario();
  const BusStatistics stats = Collect(s.decoded, ConfigFor(s.decoded.line, 0.05));
  const Truth& truth = s.truth;
  // Each span's ends lie on the sample grid; one sample each way per span at most.
  const double spans = double(truth.busy.size());
  EXPECT_EQ(stats.spanSamples, s.decoded.line.lastSample + 1);
  EXPECT_NEAR(double(stats.busy.frames), double(truth.frameSamples), spans);
  EXPECT_NEAR(double(stats.busy.errorFrames), double(truth.errorSamples), 8);
  EXPECT_NEAR(double(stats.busy.overloadFrames), double(truth.overloadSamples), 2);
  const double expected = double(truth.frameSamples + truth.errorSamples + truth.overloadSamples) /
                          double(s.decoded.line.lastSample + 1);
  EXPECT_NEAR(stats.Load(stats.busy.Total()), expected, 1e-5);
  EXPECT_GT(expected, 0.03); // a bus that is not nearly idle, so the check above means much

  // The busiest of the six 50 ms windows is the one with the burst, at 100 ms.
  ASSERT_TRUE(stats.busiest.has_value());
  EXPECT_EQ(stats.busiest->index, 2u);
  const U64 width = stats.windowSamples;
  U64 in_window = 0;
  for (const auto& [first, end] : truth.busy) {
    const U64 lo = std::max(first, 2 * width);
    const U64 hi = std::min(end, 3 * width);
    in_window += hi > lo ? hi - lo : 0;
  }
  EXPECT_NEAR(double(stats.busiest->busy.Total()), double(in_window), spans);
}

// Collected in two stretches and merged, the figures are those of one collection,
// wherever the line is cut; the stretches' records are numbered from 0 each, as the
// pieces of a split decode are.
TEST(BusStatistics, MergedStretchesGiveTheWholeLinesFigures) {
  const Scenario& s = TheScenario();
  const StatsConfig config = ConfigFor(s.decoded.line, 0.05);
  const std::string whole =
      canfdhost::StatsJson(Collect(s.decoded, config), canfdhost::StatsSort::Id).dump();
  const std::vector<Frame>& records = s.decoded.result.records;
  for (std::size_t cut : {std::size_t{1}, std::size_t{30}, std::size_t{45},
                          s.decoded.verdicts.size() / 2, s.decoded.verdicts.size() - 1}) {
    SCOPED_TRACE(cut);
    const U64 split = s.decoded.verdicts[cut].firstRecord;
    std::vector<FrameVerdict> head(s.decoded.verdicts.begin(), s.decoded.verdicts.begin() + cut);
    std::vector<FrameVerdict> tail(s.decoded.verdicts.begin() + cut, s.decoded.verdicts.end());
    for (FrameVerdict& v : tail) {
      v.firstRecord -= split;
      v.lastRecord -= split;
    }
    const std::vector<Frame> head_records(records.begin(), records.begin() + split);
    const std::vector<Frame> tail_records(records.begin() + split, records.end());
    StatsCollector first(config);
    first.Add(head_records, head, s.decoded.line);
    StatsCollector second(config);
    second.Add(tail_records, tail, s.decoded.line);
    first.Merge(second);
    EXPECT_EQ(canfdhost::StatsJson(first.Result(), canfdhost::StatsSort::Id).dump(), whole);
  }
}

// Back-to-back frames with only the intermission between them, and the same frames with
// three times their length of idle after each.
TEST(BusStatistics, DenseAndQuarterLoadedLines) {
  for (const double idle_factor : {0.0, 3.0}) {
    SCOPED_TRACE(idle_factor);
    Bus bus;
    bus.writer.Idle(20);
    for (int k = 0; k < 60; ++k) {
      const FrameSpec spec = k % 2 == 0 ? ClassicFrame(0x200 + k, {U8(k), 0x33, 0x44, 0x55})
                                        : Fd(0x1000 + k, 16, true, true);
      const double start = bus.writer.Now();
      bus.FrameAt(start, spec);
      const double length = bus.writer.Now() - start;
      bus.writer.Idle(3 + idle_factor * length * kHeaderRate);
    }
    const Decoded decoded = Decode(bus.Finish());
    const BusStatistics stats = Collect(decoded, ConfigFor(decoded.line, 0));
    ASSERT_EQ(stats.totals.frames, 60u);
    EXPECT_EQ(stats.totals.failed, 0u);
    EXPECT_NEAR(double(stats.busy.frames), double(bus.truth.frameSamples), 60);
    const double load = stats.Load(stats.busy.Total());
    if (idle_factor == 0) {
      EXPECT_GT(load, 0.9); // only intermission and the ends of the capture are idle
    } else {
      EXPECT_NEAR(load, 0.25, 0.01);
    }
  }
}

// With a filter only the frames it keeps are counted, and a time window is the span.
TEST(BusStatistics, FilteredStatisticsCountOnlyKeptFrames) {
  const Scenario& s = TheScenario();
  canfdhost::FrameFilter filter;
  filter.AddId("0x18FF0000/0x1FFF0000");
  filter.SetFrom("100ms");
  filter.SetTo("0.2");
  StatsConfig config = ConfigFor(s.decoded.line, 0);
  config.filter = &filter;
  const BusStatistics stats = Collect(s.decoded, config);
  ASSERT_EQ(stats.identifiers.size(), 1u);
  EXPECT_EQ(stats.identifiers[0].key.identifier, kMedium);
  const std::vector<U64>& sofs = s.truth.sofs.at(kMedium);
  const auto in_window = std::count_if(sofs.begin(), sofs.end(), [](U64 sof) {
    return sof >= 0.1 * kSampleRate && sof <= 0.2 * kSampleRate;
  });
  EXPECT_EQ(stats.identifiers[0].frames, U64(in_window));
  EXPECT_EQ(stats.spanSamples, U64(0.1 * kSampleRate) + 1);
  EXPECT_EQ(stats.totals.errorFrames, 1u); // the one cutting a DLC at 184 ms
  EXPECT_EQ(stats.totals.overloadFrames, 0u);
}

} // namespace
