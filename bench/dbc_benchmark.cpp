// CAN databases: reading the large real file, and the signal step of a decode beside the
// JSON text it adds (per frame of the file's 64-byte message MRR_Detection_004, 62
// signals).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "DbcReader.h"
#include "SignalOutput.h"

using namespace canfdhost;

namespace {

// Returns an empty string when the file cannot be opened, which the benchmarks take as their cue
// to skip. Binary mode keeps the bytes as stored, so the size matches the file.
std::string FordText() {
  std::ifstream in(std::string(CANFD_SHARED_DIR) + "/dbc/FORD_CADS_64.dbc", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_ReadFordDbc(benchmark::State& state) {
  const std::string text = FordText();
  if (text.empty()) {
    // SkipWithError only marks the run as failed and does not leave the function, so the return
    // has to follow.
    state.SkipWithError("no FORD_CADS_64.dbc beside the source tree");
    return;
  }
  for (auto _ : state) {
    dbc::Database database = dbc::ParseDbc(text, "FORD_CADS_64.dbc");
    benchmark::DoNotOptimize(database.messages.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFordDbc)->Unit(benchmark::kMillisecond);

struct Detection {
  std::vector<dbc::Database> files;
  std::vector<std::vector<U8>> frames;
};

// Parses the database once and makes 256 random payloads of 64 bytes. Without the file both
// vectors stay empty, so callers test frames before they touch files.front().
Detection DetectionFrames() {
  Detection detection;
  const std::string text = FordText();
  if (text.empty()) {
    return detection;
  }
  detection.files.push_back(dbc::ParseDbc(text, "FORD_CADS_64.dbc"));
  // The fixed seed gives the same payloads on each run, which keeps results comparable.
  std::mt19937 random(7);
  for (int f = 0; f < 256; ++f) {
    std::vector<U8> data(64);
    for (U8& byte : data) {
      byte = static_cast<U8>(random());
    }
    detection.frames.push_back(std::move(data));
  }
  return detection;
}

// The raw values and physical values of every signal of the frame.
void BM_DecodeSignals(benchmark::State& state) {
  Detection detection = DetectionFrames();
  if (detection.frames.empty()) {
    state.SkipWithError("no FORD_CADS_64.dbc beside the source tree");
    return;
  }
  const dbc::Message* message = detection.files.front().Find(291, false);
  dbc::SignalDecoder decoder;
  std::vector<dbc::SignalValue> values;
  std::size_t f = 0;
  for (auto _ : state) {
    // The index wraps at the 256 payloads: pass 256 reads frame 0 again.
    const std::vector<U8>& data = detection.frames[f++ % detection.frames.size()];
    decoder.Decode(*message, data.data(), data.size(), values);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeSignals);

// The same decode and the JSON text of its signals, as --format jsonl adds it.
void BM_DecodeSignalsAsJson(benchmark::State& state) {
  Detection detection = DetectionFrames();
  if (detection.frames.empty()) {
    state.SkipWithError("no FORD_CADS_64.dbc beside the source tree");
    return;
  }
  // Takes over the parsed files, so detection.files is not used from here on. The payloads in
  // detection.frames are left in place.
  const dbc::SignalDatabase database(std::move(detection.files));
  const dbc::Message* message = database.Find(291, false);
  // Holds the address of database, which therefore has to outlive the options and is declared
  // before them.
  const SignalOptions options{&database, true};
  FrameSignals signals(options);
  FrameVerdict verdict;
  verdict.complete = true;
  std::string text;
  std::size_t f = 0;
  for (auto _ : state) {
    const std::vector<U8>& data = detection.frames[f++ % detection.frames.size()];
    // Without this the text would grow with each pass, and the size reported below would cover all
    // passes.
    text.clear();
    signals.AppendJson(text, *message, verdict, data.data(), data.size());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // The text holds just the last pass here, so this is the size of one frame's JSON, not an
  // average.
  state.counters["bytes/frame"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeSignalsAsJson);

} // namespace

BENCHMARK_MAIN();
