// Fixtures of the host tests: reference lines encoded from the CAN rules, capture files
// written from them by small writers of the tests' own (not by the host's code), and a
// runner for the canfd command line.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AnalyzerChannelData.h"
#include "AnalyzerTypes.h"
#include "CanTestEncoder.h"

namespace hostfixtures {

// A scratch directory of its own per test, removed at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const std::string& name) const { return root + "/" + name; }

private:
  std::string root;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

constexpr U32 kReferenceRate = 100000000; // 100 MHz: 10 ns a sample

// A classic frame and an FD frame with a switched data phase at 1 Mbit/s / 4 Mbit/s,
// sampled at kReferenceRate, with idle before, between and after.
struct ReferenceTraffic {
  ChannelCapture line;
  std::vector<cantest::FrameSpec> frames;
};
ReferenceTraffic ReferenceLine(bool inverted);

// VCD: the line as signal `name` in scope "top" beside two other signals that keep
// changing (a 1-bit wire and a 4-bit bus); each sample is `ticks_per_sample` ticks of
// the given timescale.
// A line's edges, whether it holds them or is a view (as a VCD file read in ranges is).
std::vector<U64> EdgesOf(const ChannelCapture& line);

std::string VcdText(const ChannelCapture& line, const std::string& timescale, U64 ticks_per_sample,
                    const std::string& name = "rx");

enum class CsvRows { SampleColumn, EverySample, ChangesOnly };
// CSV: columns time (seconds at kReferenceRate) or sample, "other" and the line as
// `name`.
std::string CsvText(const ChannelCapture& line, CsvRows rows, const std::string& name = "rx");

// A sigrok session with the line in probe `probe` (from 1) of `unit_size`-byte
// samples, the other bits toggling, split into chunks of the given byte sizes (the
// rest in one last chunk).
struct SrLayout {
  U32 unitSize = 1;
  U32 probe = 1;
  std::vector<std::size_t> chunkBytes;
  std::string rateText = "100 MHz";
  std::string name = "CAN_RX";
};
void WriteSr(const std::string& path, const ChannelCapture& line, const SrLayout& layout);
// A zip archive holding the given entries, for malformed sessions.
void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries);

struct RunResult {
  int status;
  std::string out;
  std::string err;
};
// Runs the canfd command line in this process; `terminal` makes it believe standard
// error is a terminal.
RunResult Canfd(const std::vector<std::string>& args, bool terminal = false);
// Runs the built canfd program as a separate process from `directory`.
RunResult CanfdProcess(const std::string& directory, const std::string& args);
std::string CanfdProgramPath();

std::vector<std::string> Lines(const std::string& text);
// Each line of JSON-lines text as a parsed object.
std::vector<nlohmann::json> ParseJsonLines(const std::string& text);
// Runs a shell command; standard output and standard error apart.
RunResult Shell(const std::string& command);

// The number text the host library makes, as the plug-in's texts use it.
std::string Number(U64 value, DisplayBase base, U32 bits);

} // namespace hostfixtures
