// Reading a long VCD capture into the line the decoder walks: the header, the body's
// tokens and the level changes of the one signal. Arg 1 parses the body on one thread,
// Arg 0 on as many as the machine has.
//
// The file is the one CANFD_BENCH_VCD names (for example one of canfd_gen_vcd's), or
// else 20,000 frames of mixed traffic written here once from the independent test
// encoder into the temporary folder.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "CanTestEncoder.h"
#include "Capture.h"
#include "VcdWriter.h"

namespace {

constexpr U32 kSampleRate = 40000000;

std::string WriteCapture() {
  cantest::BusTiming timing;
  timing.sampleRate = kSampleRate;
  timing.nominalRate = 1000000;
  timing.dataRate = 4000000;
  cantest::BusWriter bus(timing);
  bus.Idle(20);
  for (U32 i = 0; i < 20000; ++i) {
    cantest::FrameSpec spec;
    spec.fd = i % 2 == 1;
    spec.extended = i % 4 == 3;
    spec.id = (i * 2654435761u) & (spec.extended ? 0x1FFFFFFFu : 0x7FFu);
    spec.data.resize(spec.fd ? 64 : 8);
    for (std::size_t b = 0; b < spec.data.size(); ++b) {
      spec.data[b] = static_cast<U8>(i * 31 + b * 7);
    }
    bus.WriteFrame(spec);
    bus.Idle(11);
  }
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("canfd_vcd_read_" + std::to_string(::getpid()) + ".vcd"))
                               .string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  canfdhost::WriteVcd(out, bus.Finish(), kSampleRate, "CAN_RX", "vcd_read_benchmark");
  return path;
}

const std::string& CapturePath() {
  static const std::string path = [] {
    const char* given = std::getenv("CANFD_BENCH_VCD");
    if (given != nullptr && *given != '\0') {
      return std::string(given);
    }
    std::string written = WriteCapture();
    static const std::string removed = written;
    std::atexit([] { std::remove(removed.c_str()); });
    return written;
  }();
  return path;
}

void BM_VcdRead(benchmark::State& state) {
  const std::string& path = CapturePath();
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  std::size_t edges = 0;
  std::size_t ranges = 0;
  for (auto _ : state) {
    auto reader = canfdhost::OpenCapture(path, canfdhost::CaptureFormat::Vcd);
    canfdhost::ReadOptions options;
    options.threads = static_cast<unsigned>(state.range(0));
    const canfdhost::Capture capture = reader->Read(canfdhost::SelectSignal(*reader, ""), options);
    edges = capture.line.EdgeCount();
    ranges = capture.bodyRanges;
    benchmark::DoNotOptimize(edges);
  }
  state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["ranges"] = static_cast<double>(ranges);
}

} // namespace

BENCHMARK(BM_VcdRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
