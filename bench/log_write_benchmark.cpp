// The log writers alone, on the traffic of the 100,000-frame benchmark capture: half
// classic frames with 8 data bytes, half CAN FD frames with 64, random identifiers and
// data, one error frame in a thousand. Each writer's file bytes and frames per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "AscLog.h"
#include "BlfLog.h"
#include "BusLog.h"
#include "LogEntries.h"
#include "TrcLog.h"

namespace {

using canfdhost::LogEntry;

// Builds the entries on one running clock, nanos, so their start times strictly increase. An error
// entry moves it on by 20,000 ns, a classic frame by 142,000 and an FD frame by 212,000.
std::vector<LogEntry> Traffic(std::size_t frames) {
  std::mt19937 random(7);
  std::vector<LogEntry> entries;
  U64 nanos = 12000;
  for (std::size_t k = 0; k < frames; ++k) {
    LogEntry entry;
    entry.nanos = nanos;
    // Hits k = 999, 1999 and so on. These are all odd, so each error frame takes the place of an
    // FD frame: 100,000 entries hold 50,000 classic, 49,900 FD and 100 error frames.
    if (k % 1000 == 999) {
      entry.errorFrame = true;
      entry.errorType = canfdhost::canerr::kTypeStuff;
      entry.errorLocation = canfdhost::canerr::kLocationData;
      entries.push_back(entry);
      nanos += 20000;
      continue;
    }
    entry.frame.fd = k % 2 == 1;
    entry.frame.brs = entry.frame.fd;
    entry.frame.extended = random() % 2 == 0;
    // The moduli are 2^29 and 2^11, so identifiers cover the whole extended or standard range.
    entry.frame.identifier =
        static_cast<U32>(random() % (entry.frame.extended ? 0x20000000u : 0x800u));
    entry.frame.length = entry.frame.fd ? 64 : 8;
    for (std::size_t i = 0; i < entry.frame.length; ++i) {
      entry.frame.data[i] = static_cast<U8>(random());
    }
    entry.crc = static_cast<U32>(random() % 0x200000);
    entry.durationNanos = entry.frame.fd ? 200000 : 130000;
    entries.push_back(entry);
    nanos += entry.durationNanos + 12000;
  }
  return entries;
}

// Built on the first call and then shared, so the four writers get identical input.
const std::vector<LogEntry>& Entries() {
  static const std::vector<LogEntry> entries = Traffic(100000);
  return entries;
}

// Write is any callable that takes the path, the entries and the file info. Each pass writes to
// the same path.
template <typename Write> void Run(benchmark::State& state, Write write) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "canfd_log_write_benchmark").string();
  canfdhost::LogFileInfo info;
  info.startUnixMillis = 1766598704000LL;
  for (auto _ : state) {
    write(path, Entries(), info);
  }
  // Read before the file is removed below, since file_size throws when there is no file. One
  // file's size times the iterations gives the byte rate.
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(Entries().size()) *
                          static_cast<std::int64_t>(state.iterations()));
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  std::remove(path.c_str());
}

void BM_WriteAsc(benchmark::State& state) {
  Run(state, canfdhost::WriteAscFile);
}
void BM_WriteBlf(benchmark::State& state) {
  Run(state, canfdhost::WriteBlfFile);
}
void BM_WriteTrc(benchmark::State& state) {
  Run(state, canfdhost::WriteTrcFile);
}
void BM_WritePcap(benchmark::State& state) {
  // WritePcapFile takes no file info, so the lambda drops that argument to fit the call in Run.
  Run(state, [](const std::string& path, const std::vector<LogEntry>& entries,
                const canfdhost::LogFileInfo&) { canfdhost::WritePcapFile(path, entries); });
}

} // namespace

// Rates use wall-clock time, so waiting for the disk counts as well as processor time.
BENCHMARK(BM_WriteAsc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteBlf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteTrc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePcap)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
