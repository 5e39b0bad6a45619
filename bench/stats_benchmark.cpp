// The bus statistics of a decode: StatsCollector over the records and verdicts of a
// decode of mixed traffic, as `canfd --stats` gathers them after the checks, and the
// statistics' text and JSON line. BM_CheckFrames times the check of the same decode, the
// step before, for comparison.
//
// The capture is 10,000 frames from the independent test encoder (classic and FD,
// standard and extended identifiers, every data length, some remote frames), 1 Mbit/s
// header and 4 Mbit/s data at 40 MHz, with identifiers drawn from a pool of
// `state.range(0)` values: 64 as on a vehicle bus, 10,000 for a row per frame.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BusStatistics.h"
#include "CAN_FDAnalyzer.h"
#include "CanTestEncoder.h"
#include "FrameChecker.h"
#include "StatsReport.h"

namespace {

constexpr U32 kHeaderRate = 1000000;
constexpr U32 kDataRate = 4000000;
constexpr U32 kSampleRate = 40000000;
constexpr size_t kFrames = 10000;
const Channel kChannel(1, 0, DigitalChannel);

ChannelCapture MixedCapture(U32 identifiers) {
  cantest::BusTiming timing;
  timing.sampleRate = kSampleRate;
  timing.nominalRate = kHeaderRate;
  timing.dataRate = kDataRate;
  cantest::BusWriter writer(timing);
  writer.Idle(20);
  for (size_t i = 0; i < kFrames; ++i) {
    const U32 mix = static_cast<U32>(i * 2654435761u);
    const U32 pick = static_cast<U32>((i * 40503u) % identifiers);
    cantest::FrameSpec spec;
    spec.fd = pick % 2 == 1;
    spec.extended = pick % 3 == 0;
    spec.id = (pick * 2654435761u >> 7) & (spec.extended ? 0x1FFFFFFFu : 0x7FFu);
    spec.remote = !spec.fd && pick % 8 == 0;
    const size_t length = spec.fd ? cantest::FdDlcToLength((mix >> 15) % 16) : (mix >> 15) % 9;
    spec.data.resize(spec.remote ? 0 : length);
    for (size_t b = 0; b < spec.data.size(); ++b) {
      spec.data[b] = static_cast<U8>(i * 31 + b * 7);
    }
    writer.WriteFrame(spec);
    writer.Idle(3 + static_cast<double>(mix % 64));
  }
  return writer.Finish();
}

// The decode and check of the capture of `identifiers` identifiers, done once per case.
struct Checked {
  explicit Checked(U32 identifiers) : line(MixedCapture(identifiers)) {
    auto& settings = *static_cast<CAN_FDAnalyzerSettings*>(analyzer.GetAnalyzerSettings());
    settings.canChannel = kChannel;
    settings.headerBitRate = kHeaderRate;
    settings.dataBitRate = kDataRate;
    analyzer.SetupResults();
    analyzer.SetSampleRate(kSampleRate);
    analyzer.SetChannelCapture(kChannel, std::make_shared<ChannelCapture>(line));
    analyzer.RunAnalysis();
    verdicts = canfdhost::CheckFrames(Results(), kChannel, line, HighLevel);
  }
  const AnalyzerResults& Results() { return *analyzer.GetAnalyzerResults(); }
  canfdhost::StatsConfig Config() const {
    canfdhost::StatsConfig config;
    config.sampleRate = kSampleRate;
    config.headerRate = kHeaderRate;
    config.lastSample = line.lastSample;
    config.windowSamples = kSampleRate / 100; // 10 ms
    return config;
  }

  ChannelCapture line;
  CAN_FDAnalyzer analyzer;
  std::vector<canfdhost::FrameVerdict> verdicts;
};

Checked& CheckedFor(U32 identifiers) {
  static std::map<U32, std::unique_ptr<Checked>> done;
  auto& slot = done[identifiers];
  if (!slot) {
    slot = std::make_unique<Checked>(identifiers);
  }
  return *slot;
}

void BM_GatherStatistics(benchmark::State& state) {
  Checked& checked = CheckedFor(static_cast<U32>(state.range(0)));
  size_t rows = 0;
  while (state.KeepRunning()) {
    canfdhost::StatsCollector collector(checked.Config());
    collector.Add(checked.Results(), checked.verdicts, checked.line);
    const canfdhost::BusStatistics stats = collector.Result();
    rows = stats.identifiers.size();
    benchmark::DoNotOptimize(stats.busy.frames);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(checked.verdicts.size()) * state.iterations(),
                         benchmark::Counter::kIsRate);
}

void BM_StatisticsText(benchmark::State& state) {
  Checked& checked = CheckedFor(static_cast<U32>(state.range(0)));
  canfdhost::StatsCollector collector(checked.Config());
  collector.Add(checked.Results(), checked.verdicts, checked.line);
  const canfdhost::BusStatistics stats = collector.Result();
  size_t bytes = 0;
  while (state.KeepRunning()) {
    const std::string text = canfdhost::StatsText(stats, canfdhost::StatsSort::Count);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_StatisticsJson(benchmark::State& state) {
  Checked& checked = CheckedFor(static_cast<U32>(state.range(0)));
  canfdhost::StatsCollector collector(checked.Config());
  collector.Add(checked.Results(), checked.verdicts, checked.line);
  const canfdhost::BusStatistics stats = collector.Result();
  size_t bytes = 0;
  while (state.KeepRunning()) {
    const std::string text = canfdhost::StatsJsonText(stats, canfdhost::StatsSort::Id);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The step before: the checks of the same decode.
void BM_CheckFrames(benchmark::State& state) {
  Checked& checked = CheckedFor(static_cast<U32>(state.range(0)));
  while (state.KeepRunning()) {
    std::vector<canfdhost::FrameVerdict> verdicts =
        canfdhost::CheckFrames(checked.Results(), kChannel, checked.line, HighLevel);
    benchmark::DoNotOptimize(verdicts.data());
  }
}

} // namespace

BENCHMARK(BM_GatherStatistics)->Arg(64)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatisticsText)->Arg(64)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatisticsJson)->Arg(64)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckFrames)->Arg(64)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
