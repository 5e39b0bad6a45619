// The options that demo and decode share: what they hold once parsed, how they are
// added to a subcommand, and what the decode makes of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "AnalyzerTypes.h"
#include "BusOptions.h"
#include "DecodeDriver.h"
#include "RecordOutput.h"

namespace CLI {
class App;
class Validator;
} // namespace CLI

namespace canfdhost {

struct CommonArgs {
  std::string plugin;
  std::string headerRate;
  std::string dataRate;
  std::string sampleRate;
  bool inverted = false;
  bool notInverted = false;
  std::string base = "hex";
  OutputFormat format = OutputFormat::Table; // --format
  bool markers = false;
  bool onlyErrors = false;
  bool checkOnce = false;     // each frame's check in its first JSON line only
  std::string iface = "can0"; // the interface named in candump lines
  std::string pcapFile;
  std::string ascFile;
  std::string blfFile;
  std::string trcFile;
  bool logErrors = false; // error frames in every log
  U32 logChannel = 1;     // the channel of the ASC, BLF and TRC logs
  std::string exportFile;
  std::string htmlFile;
  std::string settings;
  bool haveSettings = false; // also for an empty string
  bool printSettings = false;
  U32 tailBits = 10;
  unsigned threads = 0; // 0: one per processor this process may use
  bool noProgress = false;
  bool times = false;
  std::vector<std::string> dbcFiles; // CAN databases for the signals
  std::string dbcMask;
  bool noValueTables = false;
  BusArgs bus; // statistics and filters
};

// Adds the shared options to `command`, filling `args` when it is parsed.
void AddCommonOptions(CLI::App& command, CommonArgs& args);
// A check whose values the option's own help text already names.
CLI::Validator Quiet(CLI::Validator validator);

// --sample-rate, when given. Throws UsageError.
std::optional<U32> SampleRateOption(const std::string& text);
// The decoder settings the options ask for. Throws UsageError.
DecoderRequest MakeRequest(const CommonArgs& args);
OutputOptions MakeOutputOptions(const CommonArgs& args);
// The output options decode and demo share, checked before any decoding: the files
// they write (with the demo's VCD file, if any), and the candump and pcap options.
// Throws UsageError or OutputError.
void CheckOutputOptions(const CommonArgs& args, const std::string& capture,
                        const std::string& vcd_file = "");
// The statistics and filter options. Throws UsageError for a form that cannot be read.
BusRequest BusRequestOf(const CommonArgs& args);
// --threads, or one per processor this process may use (UsableCpus), and never more
// than those.
unsigned ThreadCount(const CommonArgs& args);
// The reader's thread count: ThreadCount when --threads is given, else 0, which lets
// the reader split only a body long enough to gain from it (into ThreadCount ranges).
unsigned ReadThreads(const CommonArgs& args);

} // namespace canfdhost
