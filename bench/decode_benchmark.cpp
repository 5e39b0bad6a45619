// Decoding a long capture of mixed traffic through the host library, and where the
// time goes: the host's cursor and the raw capture, the field decoder, the store.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Analyzer.h"
#include "CAN_FDAnalyzer.h"
#include "CanTestEncoder.h"

namespace {

constexpr U32 kHeaderRate = 1000000;
constexpr U32 kDataRate = 4000000;
constexpr U32 kSampleRate = 40000000;
const Channel kChannel(1, 0, DigitalChannel);

struct Workload {
  std::shared_ptr<const ChannelCapture> capture;
  size_t frames = 0;
  double nominalBits = 0; // bit times of the frames, at the header rate
};

// Alternating classic 8-byte and FD 64-byte frames with a data phase, short gaps.
const Workload& LongCapture(size_t frames) {
  static std::vector<std::unique_ptr<Workload>> cache;
  for (const auto& w : cache) {
    if (w->frames == frames) {
      return *w;
    }
  }
  cantest::BusTiming timing;
  timing.sampleRate = kSampleRate;
  timing.nominalRate = kHeaderRate;
  timing.dataRate = kDataRate;
  cantest::BusWriter writer(timing);
  writer.Idle(20);
  for (size_t i = 0; i < frames; ++i) {
    cantest::FrameSpec spec;
    spec.fd = i % 2 == 1;
    spec.extended = i % 4 == 3;
    spec.id = static_cast<U32>((i * 2654435761u) & (spec.extended ? 0x1FFFFFFF : 0x7FF));
    spec.data.resize(spec.fd ? 64 : 8);
    for (size_t b = 0; b < spec.data.size(); ++b) {
      spec.data[b] = static_cast<U8>(i * 31 + b * 7);
    }
    writer.WriteFrame(spec);
    writer.Idle(3);
  }
  const double seconds = writer.Now();
  auto work = std::make_unique<Workload>();
  work->capture = std::make_shared<ChannelCapture>(writer.Finish());
  work->frames = frames;
  work->nominalBits = seconds * kHeaderRate;
  cache.push_back(std::move(work));
  return *cache.back();
}

void Configure(CAN_FDAnalyzer& analyzer, const Workload& work) {
  auto& settings = *static_cast<CAN_FDAnalyzerSettings*>(analyzer.GetAnalyzerSettings());
  settings.canChannel = kChannel;
  settings.headerBitRate = kHeaderRate;
  settings.dataBitRate = kDataRate;
  analyzer.SetupResults();
  analyzer.SetSampleRate(kSampleRate);
  analyzer.SetChannelCapture(kChannel, work.capture);
}

void Report(benchmark::State& state, const Workload& work) {
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(work.frames) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["nominal_bits/s"] =
      benchmark::Counter(work.nominalBits * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_DecodeMixedTraffic(benchmark::State& state) {
  const Workload& work = LongCapture(static_cast<size_t>(state.range(0)));
  U64 records = 0;
  for (auto _ : state) {
    CAN_FDAnalyzer analyzer;
    Configure(analyzer, work);
    analyzer.RunAnalysis();
    records = analyzer.GetAnalyzerResults()->GetNumFrames();
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  Report(state, work);
}

// The same worker loop with the frame capture only: the cursor calls the decoder makes
// (idle search, SOF edges, one absolute move and level read per raw position), and no
// field decoding, records or markers.
class CaptureOnlyAnalyzer : public CAN_FDAnalyzer {
public:
  void WorkerThread() override {
    sampleRateHz = GetSampleRate();
    channelData = GetAnalyzerChannelData(settings->canChannel);
    InitSampleOffsets();
    WaitFor7RecessiveBits();
    for (;;) {
      if (channelData->GetBitState() == settings->Recessive()) {
        channelData->AdvanceToNextEdge();
      }
      GetRawFrame();
      if (errorDetected) {
        WaitFor7RecessiveBits();
      }
    }
  }
};

void BM_CaptureOnly(benchmark::State& state) {
  const Workload& work = LongCapture(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    CaptureOnlyAnalyzer analyzer;
    Configure(analyzer, work);
    analyzer.RunAnalysis();
  }
  Report(state, work);
}

// The store alone: as many records, markers and commits as the decode makes.
void BM_StoreOnly(benchmark::State& state) {
  const Workload& work = LongCapture(static_cast<size_t>(state.range(0)));
  CAN_FDAnalyzer probe;
  Configure(probe, work);
  probe.RunAnalysis();
  AnalyzerResults* decoded = probe.GetAnalyzerResults();
  const U64 records = decoded->GetNumFrames();
  const U64 markers = decoded->GetNumMarkers(kChannel);
  const U64 commits = work.frames;
  Channel channel = kChannel;
  for (auto _ : state) {
    CAN_FDAnalyzer analyzer;
    Configure(analyzer, work);
    AnalyzerResults* store = analyzer.GetAnalyzerResults();
    Frame frame;
    U64 marker_sample = 0;
    for (U64 c = 0; c < commits; ++c) {
      for (U64 r = c * records / commits; r < (c + 1) * records / commits; ++r) {
        frame.startSample = r;
        store->AddFrame(frame);
      }
      for (U64 m = c * markers / commits; m < (c + 1) * markers / commits; ++m) {
        store->AddMarker(marker_sample += 40, (m % 9 == 0) ? HighlightedBit : BitDot, channel);
      }
      store->CommitPacketAndStartNewPacket();
      store->CommitResults();
    }
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["markers"] = static_cast<double>(markers);
  Report(state, work);
}

} // namespace

BENCHMARK(BM_DecodeMixedTraffic)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
