// Bit-rate detection over an in-memory capture: 10,000 frames from the independent test
// encoder, classic and FD, standard and extended identifiers, every data length, 1 Mbit/s
// header and 4 Mbit/s data at 40 MHz. BM_DetectBitRates runs the whole detection on
// Arg(0) threads; BM_EdgePass is a bare pass over the same edges (the run lengths
// summed), the least any detection from level runs costs.
#include <benchmark/benchmark.h>

#include <vector>

#include "BitRateDetector.h"
#include "CanTestEncoder.h"

namespace {

constexpr size_t kFrames = 10000;

const ChannelCapture& MixedCapture() {
  static const ChannelCapture capture = [] {
    cantest::BusTiming timing{40e6, 1e6, 4e6};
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

void BM_DetectBitRates(benchmark::State& state) {
  const ChannelCapture& capture = MixedCapture();
  const unsigned threads = static_cast<unsigned>(state.range(0));
  while (state.KeepRunning()) {
    const canfdhost::BitRateDetection detection =
        canfdhost::DetectBitRates(capture, 40000000, std::nullopt, threads);
    // Every frame it reads is one the encoder sent whole.
    if (detection.outcome != canfdhost::DetectOutcome::Detected || detection.frames == 0 ||
        detection.frames != detection.examined) {
      state.SkipWithError("the capture's rates were not detected");
      break;
    }
    benchmark::DoNotOptimize(detection.nominal->bitsPerSecond);
  }
  state.counters["edges/s"] = benchmark::Counter(static_cast<double>(capture.transitions.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DetectBitRates)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EdgePass(benchmark::State& state) {
  const ChannelCapture& capture = MixedCapture();
  while (state.KeepRunning()) {
    U64 sum = 0;
    for (size_t i = 1; i < capture.transitions.size(); ++i) {
      sum += capture.transitions[i] - capture.transitions[i - 1];
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_EdgePass)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
