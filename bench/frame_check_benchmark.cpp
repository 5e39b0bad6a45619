// Checking decoded frames of mixed traffic: CheckFrames over the result store of a
// decode, and BM_CheckCommits over the decode's commits one at a time, as the
// command-line host runs it while it decodes. Only the check is timed.
// BM_JsonLines times what comes next for `--format jsonl`: the records with their
// checks rendered as JSON lines (the plug-in's table text included), into memory.
//
// The capture is 10,000 frames from the independent test encoder: classic and FD,
// standard and extended identifiers, every data length, some remote frames and some FD
// frames without a data phase, 1 Mbit/s header and 4 Mbit/s data at 40 MHz. Arg 4000000
// decodes it at the data rate it was sent at, so every frame passes; Arg 2000000 tells
// the decoder the wrong data rate, so that most FD frames fail their checks, are cut
// short or end in error frames.
#include <benchmark/benchmark.h>

#include <memory>
#include <ostream>
#include <streambuf>
#include <vector>

#include "Analyzer.h"
#include "CAN_FDAnalyzer.h"
#include "CanTestEncoder.h"
#include "FrameChecker.h"
#include "RecordOutput.h"

namespace {

constexpr U32 kHeaderRate = 1000000;
constexpr U32 kDataRate = 4000000;
constexpr U32 kSampleRate = 40000000;
constexpr size_t kFrames = 10000;
const Channel kChannel(1, 0, DigitalChannel);

const ChannelCapture& MixedCapture() {
  static const ChannelCapture capture = [] {
    cantest::BusTiming timing;
    timing.sampleRate = kSampleRate;
    timing.nominalRate = kHeaderRate;
    timing.dataRate = kDataRate;
    cantest::BusWriter writer(timing);
    writer.Idle(20);
    for (size_t i = 0; i < kFrames; ++i) {
      const U32 mix = static_cast<U32>(i * 2654435761u);
      cantest::FrameSpec spec;
      spec.fd = i % 2 == 1;
      spec.extended = (mix >> 3) % 3 == 0;
      spec.id = (mix >> 5) & (spec.extended ? 0x1FFFFFFFu : 0x7FFu);
      spec.remote = !spec.fd && (mix >> 9) % 8 == 0;
      spec.brs = !spec.fd || (mix >> 12) % 8 != 0;
      const size_t length = spec.fd ? cantest::FdDlcToLength((mix >> 15) % 16) : (mix >> 15) % 9;
      spec.data.resize(spec.remote ? 0 : length);
      for (size_t b = 0; b < spec.data.size(); ++b) {
        spec.data[b] = static_cast<U8>(i * 31 + b * 7);
      }
      writer.WriteFrame(spec);
      writer.Idle(3);
    }
    return writer.Finish();
  }();
  return capture;
}

// One commit of the decode: its records and markers, as the store was shown them.
struct Commit {
  std::vector<Frame> records;
  std::vector<AnalyzerResults::MarkerEntry> markers;
};

// Keeps a copy of every commit it is shown.
class CommitRecorder : public AnalyzerResults::CommitObserver {
public:
  void Committing(const Frame* frames, U64 frame_count, const AnalyzerResults::MarkerEntry* markers,
                  U64 marker_count) override {
    commits.push_back(Commit{{frames, frames + frame_count}, {markers, markers + marker_count}});
  }
  std::vector<Commit> commits;
};

// The decode of the capture at the data rate `state.range(0)`, done once per case, and
// the commits it made.
struct Decoded {
  explicit Decoded(U32 data_rate) {
    auto& settings = *static_cast<CAN_FDAnalyzerSettings*>(analyzer.GetAnalyzerSettings());
    settings.canChannel = kChannel;
    settings.headerBitRate = kHeaderRate;
    settings.dataBitRate = data_rate;
    analyzer.SetupResults();
    analyzer.GetAnalyzerResults()->SetCommitObserver(kChannel, &recorder);
    analyzer.SetSampleRate(kSampleRate);
    analyzer.SetChannelCapture(kChannel, std::make_shared<ChannelCapture>(MixedCapture()));
    analyzer.RunAnalysis();
    analyzer.GetAnalyzerResults()->SetCommitObserver(kChannel, nullptr);
  }
  AnalyzerResults& Results() { return *analyzer.GetAnalyzerResults(); }

  CAN_FDAnalyzer analyzer;
  CommitRecorder recorder;
};

void BM_CheckFrames(benchmark::State& state) {
  const ChannelCapture& line = MixedCapture();
  Decoded decoded(static_cast<U32>(state.range(0)));
  const AnalyzerResults& results = decoded.Results();

  size_t verdicts = 0;
  for (auto _ : state) {
    std::vector<canfdhost::FrameVerdict> checked =
        canfdhost::CheckFrames(results, kChannel, line, HighLevel);
    verdicts = checked.size();
    benchmark::DoNotOptimize(checked.data());
  }
  const canfdhost::CheckSummary summary =
      canfdhost::Summarize(canfdhost::CheckFrames(results, kChannel, line, HighLevel));
  state.counters["frames"] = static_cast<double>(verdicts);
  state.counters["failed"] = static_cast<double>(summary.failed);
  state.counters["records"] = static_cast<double>(results.GetNumFrames());
  state.counters["markers"] = static_cast<double>(results.GetNumMarkers(kChannel));
  state.counters["edges"] = static_cast<double>(line.transitions.size());
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(verdicts) * state.iterations(), benchmark::Counter::kIsRate);
}

// The check as the command-line host runs it: shown the decode's commits one by one, as
// the decode makes them (here replayed from copies), checking each frame as it goes.
void BM_CheckCommits(benchmark::State& state) {
  const ChannelCapture& line = MixedCapture();
  Decoded decoded(static_cast<U32>(state.range(0)));
  const std::vector<Commit>& commits = decoded.recorder.commits;
  size_t verdicts = 0;
  for (auto _ : state) {
    canfdhost::FrameCheckStream stream(line, HighLevel);
    for (const Commit& c : commits) {
      stream.Committing(c.records.data(), c.records.size(), c.markers.data(), c.markers.size());
    }
    std::vector<canfdhost::FrameVerdict> checked = stream.Finish();
    verdicts = checked.size();
    benchmark::DoNotOptimize(checked.data());
  }
  state.counters["frames"] = static_cast<double>(verdicts);
  state.counters["commits"] = static_cast<double>(commits.size());
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(verdicts) * state.iterations(), benchmark::Counter::kIsRate);
}

// As BM_CheckCommits, but each commit is first copied into the one buffer the stream is
// shown, so that its records and markers are in the cache as when the decode has just
// written them; the copies are timed too.
void BM_CheckCommitsCached(benchmark::State& state) {
  const ChannelCapture& line = MixedCapture();
  Decoded decoded(static_cast<U32>(state.range(0)));
  const std::vector<Commit>& commits = decoded.recorder.commits;
  std::vector<Frame> records;
  std::vector<AnalyzerResults::MarkerEntry> markers;
  size_t verdicts = 0;
  for (auto _ : state) {
    canfdhost::FrameCheckStream stream(line, HighLevel);
    for (const Commit& c : commits) {
      records.assign(c.records.begin(), c.records.end());
      markers.assign(c.markers.begin(), c.markers.end());
      stream.Committing(records.data(), records.size(), markers.data(), markers.size());
    }
    std::vector<canfdhost::FrameVerdict> checked = stream.Finish();
    verdicts = checked.size();
    benchmark::DoNotOptimize(checked.data());
  }
  state.counters["frames"] = static_cast<double>(verdicts);
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(verdicts) * state.iterations(), benchmark::Counter::kIsRate);
}

// Copying the commits into that buffer and nothing else: what BM_CheckCommitsCached
// spends besides the check.
void BM_CopyCommits(benchmark::State& state) {
  Decoded decoded(static_cast<U32>(state.range(0)));
  const std::vector<Commit>& commits = decoded.recorder.commits;
  std::vector<Frame> records;
  std::vector<AnalyzerResults::MarkerEntry> markers;
  for (auto _ : state) {
    for (const Commit& c : commits) {
      records.assign(c.records.begin(), c.records.end());
      markers.assign(c.markers.begin(), c.markers.end());
      benchmark::DoNotOptimize(records.data());
      benchmark::DoNotOptimize(markers.data());
      benchmark::ClobberMemory();
    }
  }
}

// What the check cannot go below: reading the same markers and records from the store,
// in the same blocks and one record at a time, and nothing else.
void BM_ReadCheckInputs(benchmark::State& state) {
  Decoded decoded(kDataRate);
  const AnalyzerResults& results = decoded.Results();
  constexpr U64 kBlock = 4096;
  std::vector<U64> samples(kBlock);
  std::vector<MarkerType> types(kBlock);
  for (auto _ : state) {
    U64 sum = 0;
    const U64 markers = results.GetNumMarkers(kChannel);
    for (U64 first = 0; first < markers; first += kBlock) {
      sum += results.GetMarkers(kChannel, first, kBlock, samples.data(), types.data());
    }
    for (U64 r = 0; r < results.GetNumFrames(); ++r) {
      sum += results.GetFrame(r).startSample;
    }
    benchmark::DoNotOptimize(sum);
  }
}

// The mixed capture decoded at a data rate, its frames checked, and the options of JSON
// lines: what the JSON benchmarks write from.
struct CheckedForJson {
  explicit CheckedForJson(U32 data_rate)
      : decoded(data_rate),
        verdicts(canfdhost::CheckFrames(decoded.Results(), kChannel, MixedCapture(), HighLevel)) {
    options.format = canfdhost::OutputFormat::Jsonl;
  }
  Decoded decoded;
  std::vector<canfdhost::FrameVerdict> verdicts;
  canfdhost::OutputOptions options;
};

void BM_JsonLines(benchmark::State& state) {
  CheckedForJson checked(static_cast<U32>(state.range(0)));
  AnalyzerResults& results = checked.decoded.Results();
  const std::vector<canfdhost::FrameVerdict>& verdicts = checked.verdicts;
  const canfdhost::OutputOptions& options = checked.options;
  canfdhost::LineText text;
  for (auto _ : state) {
    text.Clear();
    canfdhost::AppendJsonLines(text, canfdhost::RecordSegment{&results, &verdicts}, 0, 0, options);
    benchmark::DoNotOptimize(text.Data());
  }
  state.counters["records"] = static_cast<double>(results.GetNumFrames());
  state.counters["bytes"] = static_cast<double>(text.Size());
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(results.GetNumFrames()) * state.iterations(),
                         benchmark::Counter::kIsRate);
}

// A stream that takes every byte and keeps none.
class Discarding : public std::streambuf {
protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// The same lines written as `canfd decode --format jsonl` writes them: a few hundred
// kilobytes at a time to a stream (which here keeps nothing), with the records' texts
// kept from one pass to the next as from one stretch of a capture to the next.
void BM_JsonLinesWritten(benchmark::State& state) {
  CheckedForJson checked(static_cast<U32>(state.range(0)));
  AnalyzerResults& results = checked.decoded.Results();
  const std::vector<canfdhost::FrameVerdict>& verdicts = checked.verdicts;
  const canfdhost::OutputOptions& options = checked.options;
  Discarding sink;
  std::ostream out(&sink);
  canfdhost::RecordTextCache kept;
  for (auto _ : state) {
    canfdhost::WriteJsonLines(out, canfdhost::RecordSegment{&results, &verdicts}, 0, 0, options,
                              &kept);
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(results.GetNumFrames()) * state.iterations(),
                         benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_JsonLinesWritten)->Arg(kDataRate)->Arg(kDataRate / 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLines)->Arg(kDataRate)->Arg(kDataRate / 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckFrames)->Arg(kDataRate)->Arg(kDataRate / 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckCommits)->Arg(kDataRate)->Arg(kDataRate / 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckCommitsCached)->Arg(kDataRate)->Arg(kDataRate / 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyCommits)->Arg(kDataRate)->Arg(kDataRate / 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCheckInputs)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
