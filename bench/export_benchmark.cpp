// Throughput and memory of the CSV export over a large store of classic 8-byte frames.
#include <cstdio>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "CAN_FDAnalyzer.h"
#include "CanFieldKind.h"

namespace {

// A field of /proc/self/status in kB, or -1 when it cannot be read.
long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Sets the process's peak resident size back to its current size, so that the peak
// read afterwards belongs to the code run in between.
bool ResetPeakRss() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return static_cast<bool>(clear_refs);
}

void AddRecord(AnalyzerResults& results, U64& sample, U8 type, U64 word1, U8 flags = 0) {
  Frame frame;
  frame.startSample = sample;
  frame.endSample = sample + 79;
  frame.type = type;
  frame.word1 = word1;
  frame.flags = flags;
  results.AddFrame(frame);
  sample += 80;
}

// Fills the store with acknowledged 11-bit classic frames of eight data bytes.
void FillClassicFrames(AnalyzerResults& results, U64 packets) {
  U64 sample = 1000;
  for (U64 p = 0; p < packets; ++p) {
    AddRecord(results, sample, StandardId, p & 0x7FF);
    AddRecord(results, sample, ControlField, 8);
    for (U64 b = 0; b < 8; ++b) {
      AddRecord(results, sample, DataByteField, (p + b) & 0xFF);
    }
    AddRecord(results, sample, CrcField, (p * 0x2F1) & 0x7FFF);
    AddRecord(results, sample, AckField, 1);
    results.CommitPacketAndStartNewPacket();
    sample += 2000;
  }
  results.CommitResults();
}

void BM_ExportClassicFrames(benchmark::State& state) {
  const U64 packets = static_cast<U64>(state.range(0));
  CAN_FDAnalyzer analyzer;
  analyzer.SetSampleRate(40'000'000);
  analyzer.SetTriggerSample(0);
  analyzer.SetupResults();
  AnalyzerResults& results = *analyzer.GetAnalyzerResults();
  FillClassicFrames(results, packets);

  const std::string path = "/tmp/canfd_export_bench_" + std::to_string(getpid()) + ".csv";
  const long rss_before = StatusKb("VmRSS");
  const bool peak_reset = ResetPeakRss();

  for (auto _ : state) {
    results.WriteExportFile(path.c_str(), Hexadecimal, 0);
  }

  const long peak_during = StatusKb("VmHWM");
  std::ifstream exported(path, std::ios::binary | std::ios::ate);
  const auto file_bytes = static_cast<double>(exported.tellg());
  std::remove(path.c_str());

  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets));
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(packets),
                                                    benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = file_bytes / 1e6;
  state.counters["store_MB"] = static_cast<double>(results.GetMemoryUsage()) / 1e6;
  state.counters["rss_before_kB"] = static_cast<double>(rss_before);
  state.counters["peak_rss_export_kB"] = static_cast<double>(peak_during);
  state.counters["export_extra_kB"] =
      peak_reset ? static_cast<double>(peak_during - rss_before) : -1.0;
}

BENCHMARK(BM_ExportClassicFrames)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
