#include "Cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "AnalyzerSettings.h"
#include "AscLog.h"
#include "BlfLog.h"
#include "BusLog.h"
#include "Capture.h"
#include "DbcListing.h"
#include "DbcReader.h"
#include "DecodeDriver.h"
#include "FrameChecker.h"
#include "HostError.h"
#include "HtmlReport.h"
#include "LogEntries.h"
#include "OutputPaths.h"
#include "PieceDecode.h"
#include "PluginLoader.h"
#include "Progress.h"
#include "RecordOutput.h"
#include "SignalDatabase.h"
#include "SignalOutput.h"
#include "StreamedJsonl.h"
#include "TrcLog.h"
#include "VcdWriter.h"

namespace canfdhost {

namespace {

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
  unsigned threads = 0; // 0: one per hardware thread
  bool noProgress = false;
  bool times = false;
  std::vector<std::string> dbcFiles; // CAN databases for the signals
  std::string dbcMask;
  bool noValueTables = false;
};

struct DecodeArgs {
  std::string capture;
  std::string channel;
  std::string inputFormat = "auto";
  bool listChannels = false;
};

struct DemoArgs {
  U64 cycles = 1;
  U64 samples = 0;
  std::string writeVcd;
};

// A whole number, optionally with a k, M or G multiplier and a unit: "500000",
// "500k", "2.5M", "40MHz", "1Mbit/s".
bool ParseQuantity(std::string text, S64& value) {
  for (const char* unit : {"bit/s", "bps", "Hz"}) {
    const std::size_t length = std::strlen(unit);
    if (text.size() > length && text.compare(text.size() - length, length, unit) == 0) {
      text.resize(text.size() - length);
      break;
    }
  }
  long double factor = 1;
  if (!text.empty()) {
    switch (text.back()) {
    case 'k':
    case 'K':
      factor = 1e3L;
      break;
    case 'M':
      factor = 1e6L;
      break;
    case 'G':
      factor = 1e9L;
      break;
    default:
      break;
    }
    if (factor != 1) {
      text.pop_back();
    }
  }
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const long double number = std::strtold(text.c_str(), &end) * factor;
  if (end != text.c_str() + text.size() || errno != 0 || !std::isfinite(number) ||
      std::fabs(number) > 9e18L || std::fabs(number - std::round(number)) > 1e-6L) {
    return false;
  }
  value = static_cast<S64>(std::llround(number));
  return true;
}

std::optional<S64> RateOption(const std::string& text, const char* option) {
  if (text.empty()) {
    return std::nullopt;
  }
  S64 value = 0;
  if (!ParseQuantity(text, value)) {
    throw UsageError(std::string(option) + ": '" + text +
                     "' is not a whole number (500000, 500k, 2M)");
  }
  return value;
}

std::optional<U32> SampleRateOption(const std::string& text) {
  const std::optional<S64> rate = RateOption(text, "--sample-rate");
  if (!rate) {
    return std::nullopt;
  }
  if (*rate <= 0) {
    throw UsageError("--sample-rate must be greater than 0, not " + text);
  }
  if (static_cast<U64>(*rate) > kMaxSampleRate) {
    throw UsageError("--sample-rate " + text + " is above the highest rate the host handles, " +
                     std::to_string(kMaxSampleRate) + " Hz");
  }
  return static_cast<U32>(*rate);
}

DecoderRequest MakeRequest(const CommonArgs& args) {
  DecoderRequest request;
  request.headerRate = RateOption(args.headerRate, "--header-rate");
  request.dataRate = RateOption(args.dataRate, "--data-rate");
  if (args.inverted || args.notInverted) {
    request.inverted = args.inverted;
  }
  if (args.haveSettings) {
    request.settingsString = args.settings;
  }
  return request;
}

OutputOptions MakeOutputOptions(const CommonArgs& args) {
  OutputOptions options;
  options.base = args.base == "dec"        ? Decimal
                 : args.base == "bin"      ? Binary
                 : args.base == "ascii"    ? ASCII
                 : args.base == "asciihex" ? AsciiHex
                                           : Hexadecimal;
  options.format = args.format;
  options.markers = args.markers;
  return options;
}

// The output options decode and demo share, checked before any decoding: the files
// they write (with the demo's VCD file, if any), and the candump and pcap options.
void CheckOutputOptions(const CommonArgs& args, const std::string& capture,
                        const std::string& vcd_file = "") {
  std::vector<OutputTarget> targets;
  if (!args.exportFile.empty()) {
    targets.push_back({"--export", args.exportFile, "export file"});
  }
  if (!args.htmlFile.empty()) {
    targets.push_back({"--html", args.htmlFile, "HTML page"});
  }
  if (!args.pcapFile.empty()) {
    targets.push_back({"--pcap", args.pcapFile, "pcap file"});
  }
  if (!args.ascFile.empty()) {
    targets.push_back({"--asc", args.ascFile, "ASC log"});
  }
  if (!args.blfFile.empty()) {
    targets.push_back({"--blf", args.blfFile, "BLF file"});
  }
  if (!args.trcFile.empty()) {
    targets.push_back({"--trc", args.trcFile, "TRC trace"});
  }
  if (!vcd_file.empty()) {
    targets.push_back({"--write-vcd", vcd_file, "VCD file"});
  }
  const std::string clash = SameFileClash(targets, capture);
  if (!clash.empty()) {
    throw UsageError(clash);
  }
  if (args.iface.empty() || args.iface.find_first_of(" \t\r\n()#") != std::string::npos) {
    throw UsageError("--iface: '" + args.iface +
                     "' is not an interface name (no blanks, parentheses or '#')");
  }
  if (args.onlyErrors && args.format == OutputFormat::Candump) {
    throw UsageError("--only-errors lists the records of failing frames, which a candump log "
                     "leaves out; use it with --format table or jsonl");
  }
  for (const OutputTarget& target : targets) {
    CheckWritable(target);
  }
}

bool WritesLogs(const CommonArgs& args) {
  return args.format == OutputFormat::Candump || !args.pcapFile.empty() || !args.ascFile.empty() ||
         !args.blfFile.empty() || !args.trcFile.empty();
}

// The log files the command line asks for, all from the one list.
void WriteLogFiles(const CommonArgs& args, const LogEntries& log, ProgressBar& bar) {
  LogFileInfo info;
  info.startUnixMillis = LogStartUnixMillis();
  info.channel = args.logChannel;
  if (!args.pcapFile.empty()) {
    bar.Start("pcap      ");
    WritePcapFile(args.pcapFile, log.entries);
    bar.Finish();
  }
  if (!args.ascFile.empty()) {
    bar.Start("asc       ");
    WriteAscFile(args.ascFile, log.entries, info);
    bar.Finish();
  }
  if (!args.blfFile.empty()) {
    bar.Start("blf       ");
    WriteBlfFile(args.blfFile, log.entries, info);
    bar.Finish();
  }
  if (!args.trcFile.empty()) {
    bar.Start("trc       ");
    WriteTrcFile(args.trcFile, log.entries, info);
    bar.Finish();
  }
}

struct Line {
  ChannelCapture capture;
  U32 sampleRate = 0;
  U64 triggerSample = 0;
  std::string source; // named in warnings
  std::string signal; // named on the HTML page
};

// "signal CAN_RX, 1000000 bit/s header, 4000000 bit/s data, not inverted"
std::string PageDetails(const Line& line, const AcceptedSettings& settings) {
  return "signal " + line.signal + ", " + std::to_string(settings.headerRate) + " bit/s header, " +
         std::to_string(settings.dataRate) + " bit/s data, " +
         (settings.inverted ? "inverted (CAN High)" : "not inverted");
}

unsigned ThreadCount(const CommonArgs& args) {
  if (args.threads > 0) {
    return args.threads;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void ReportLeftOut(const std::optional<LogEntries>& logged, std::ostream& err) {
  if (logged && logged->leftOut > 0) {
    err << "canfd: " << logged->leftOut << (logged->leftOut == 1 ? " frame" : " frames")
        << " left out of the log: cut short, ended by an error frame or failing a check\n";
  }
}

// The CAN databases of --dbc, read before anything is decoded; their warnings go to
// standard error. Null without --dbc.
std::unique_ptr<const dbc::SignalDatabase> LoadDatabases(const CommonArgs& args,
                                                         std::ostream& err) {
  if (args.dbcFiles.empty()) {
    return nullptr;
  }
  U32 mask = dbc::SignalDatabase::kAllBits;
  if (!args.dbcMask.empty()) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(args.dbcMask.c_str(), &end, 0);
    if (end != args.dbcMask.c_str() + args.dbcMask.size() || errno != 0 || value == 0 ||
        value > dbc::SignalDatabase::kAllBits || args.dbcMask.front() == '-') {
      throw UsageError("--dbc-mask: '" + args.dbcMask +
                       "' is not a mask of 29-bit identifiers (1 to 0x1FFFFFFF, e.g. 0x3FFFF00)");
    }
    mask = static_cast<U32>(value);
  }
  auto database = std::make_unique<const dbc::SignalDatabase>(args.dbcFiles, mask);
  for (const std::string& warning : database->Warnings()) {
    err << "canfd: warning: " << warning << '\n';
  }
  return database;
}

void ReportUnknownIdentifiers(const dbc::SignalDatabase* database, U64 unknown, std::ostream& err) {
  if (database != nullptr && unknown > 0) {
    err << "canfd: " << unknown
        << (unknown == 1 ? " frame has an identifier" : " frames have identifiers")
        << " that no database defines\n";
  }
}

// Decodes the pieces of a long line with an analyzer each, on several threads, and
// prints their records as one decode of the whole line would.
int DecodePiecesAndPrint(const Plugin& plugin, const AcceptedSettings& accepted, Line& line,
                         const std::vector<PieceSpan>& spans, const CommonArgs& args,
                         std::ostream& out, std::ostream& err, ProgressBar& bar,
                         HostReports& reports, const dbc::SignalDatabase* database) {
  const unsigned threads = ThreadCount(args);
  OutputOptions options = MakeOutputOptions(args);
  options.onlyErrors = args.onlyErrors;
  options.signals = SignalOptions{database, !args.noValueTables};
  // Frames of unknown identifiers, counted per piece of the first pass as it is checked:
  // a piece printed early lets its verdicts go.
  std::vector<U64> unknown_early(spans.size(), 0);
  // JSON lines are printed piece by piece while the decode goes on.
  std::optional<StreamedJsonl> streamed;
  PieceDecoded print_early;
  PieceCounted count_early;
  if (options.format == OutputFormat::Jsonl) {
    streamed.emplace(spans.size(), out, options);
    // A printed piece is let go at once, unless its markers are still to be listed
    // after all the records or its frames are still to go into the logs.
    const bool keep_printed = options.markers || WritesLogs(args);
    print_early = [&streamed, keep_printed, &unknown_early, database](std::size_t index,
                                                                      const DecodedPiece* piece) {
      if (database != nullptr && piece != nullptr) {
        unknown_early[index] = CountUnknownIdentifiers(*database, piece->verdicts);
      }
      return streamed->Decoded(index, piece) && !keep_printed;
    };
    count_early = [&streamed](std::size_t index, U64 records, U64 packets) {
      streamed->Counted(index, records, packets);
    };
  }
  bar.Start("decoding  ");
  std::vector<DecodedPiece> decoded = DecodePieces(
      plugin, accepted, std::make_shared<const ChannelCapture>(std::move(line.capture)), spans,
      line.sampleRate, line.triggerSample, threads, reports,
      [&bar](U64 done, U64 total) { bar.Update(done, total); }, print_early, count_early);
  const std::size_t printed = streamed ? streamed->Printed() : 0;
  bar.Finish();
  for (const std::string& report : reports.TakeAssertions()) {
    err << "canfd: warning: the plug-in reported: " << report << '\n';
  }
  options.progress = [&bar](U64 done, U64 total) { bar.Update(done, total); };
  bar.Start("printing  ");
  std::optional<LogEntries> logged;
  if (WritesLogs(args)) {
    logged.emplace();
    for (const DecodedPiece& piece : decoded) {
      AppendLogEntries(*logged, *piece.results, piece.verdicts, line.sampleRate, args.logErrors);
    }
  }
  if (args.format == OutputFormat::Candump) {
    WriteCandumpLog(out, logged->entries, args.iface, options.signals);
  } else {
    std::vector<RecordSegment> segments;
    segments.reserve(decoded.size());
    for (const DecodedPiece& piece : decoded) {
      segments.push_back(
          RecordSegment{piece.results, &piece.verdicts, piece.records, piece.packets});
    }
    WriteRecords(out, segments, accepted.channel, RecordClock{line.sampleRate, line.triggerSample},
                 options, threads, printed);
  }
  bar.Finish();
  out.flush();
  if (!out) {
    throw OutputError("cannot write the output");
  }
  if (logged) {
    WriteLogFiles(args, *logged, bar);
  }
  ReportLeftOut(logged, err);
  if (database != nullptr) {
    U64 unknown = 0;
    for (std::size_t k = 0; k < decoded.size(); ++k) {
      unknown +=
          k < printed ? unknown_early[k] : CountUnknownIdentifiers(*database, decoded[k].verdicts);
    }
    ReportUnknownIdentifiers(database, unknown, err);
  }
  bar.Start("releasing ");
  ReleasePieces(decoded, threads);
  bar.Finish();
  return 0;
}

// Unless --threads asks for more, lines with fewer edges are decoded by one analyzer:
// splitting them gains nothing.
constexpr std::size_t kMinEdgesToSplit = 1 << 16;
// Pieces of about this many edges (some thousand frames) are printed one by one, so the
// text waiting to be written stays small beside the output.
constexpr std::size_t kEdgesPerPiece = 1 << 16;

int DecodeAndPrint(const Plugin& plugin, Analyzer& analyzer, const AcceptedSettings& accepted,
                   Line line, const CommonArgs& args, std::ostream& out, std::ostream& err,
                   ProgressBar& bar, HostReports& reports, const dbc::SignalDatabase* database) {
  const U32 minimum = analyzer.GetMinimumSampleRateHz();
  if (line.sampleRate < minimum) {
    err << "canfd: warning: " << line.source << ": the sample rate of " << line.sampleRate
        << " Hz is below the " << minimum
        << " Hz the analyzer needs at these bit rates; the decode may be wrong\n";
  }
  HoldRecessiveTail(line.capture, accepted, line.sampleRate, args.tailBits);

  // The outputs made from one results object (the plug-in's export file, the page, the
  // pcap file) take the whole line through one analyzer; so does a line sampled below
  // the analyzer's minimum, where sampling points may fall on the same samples, and rates
  // the analyzer refuses to decode with (it would say so once per piece).
  const unsigned threads = ThreadCount(args);
  if (threads > 1 && args.exportFile.empty() && args.htmlFile.empty() && args.pcapFile.empty() &&
      line.sampleRate >= minimum && accepted.headerRate > 0 &&
      accepted.dataRate >= accepted.headerRate &&
      (args.threads > 1 || line.capture.transitions.size() >= kMinEdgesToSplit)) {
    const std::size_t wanted = std::max<std::size_t>(
        std::size_t{threads} * 4, line.capture.transitions.size() / kEdgesPerPiece);
    const std::vector<PieceSpan> spans =
        FindCuts(line.capture, accepted.inverted ? LowLevel : HighLevel,
                 static_cast<double>(line.sampleRate) / accepted.headerRate, wanted);
    if (spans.size() > 1) {
      return DecodePiecesAndPrint(plugin, accepted, line, spans, args, out, err, bar, reports,
                                  database);
    }
  }
  const U64 last_sample = line.capture.lastSample;
  auto capture = std::make_shared<const ChannelCapture>(std::move(line.capture));

  bar.Start("decoding  ");
  AnalyzerResults& results =
      RunAnalysis(analyzer, accepted.channel, capture, line.sampleRate, line.triggerSample,
                  [&bar, last_sample](U64 sample) { bar.Update(sample, last_sample); });
  bar.Finish();
  for (const std::string& report : reports.TakeAssertions()) {
    err << "canfd: warning: the plug-in reported: " << report << '\n';
  }

  // The checker reads the line the analysis read, tail hold included.
  const std::vector<FrameVerdict> verdicts =
      CheckFrames(results, accepted.channel, *capture, accepted.inverted ? LowLevel : HighLevel);
  OutputOptions options = MakeOutputOptions(args);
  options.verdicts = &verdicts;
  options.onlyErrors = args.onlyErrors;
  options.signals = SignalOptions{database, !args.noValueTables};
  options.progress = [&bar](U64 done, U64 total) { bar.Update(done, total); };
  bar.Start("printing  ");
  std::optional<LogEntries> logged;
  if (WritesLogs(args)) {
    logged.emplace();
    AppendLogEntries(*logged, results, verdicts, line.sampleRate, args.logErrors);
  }
  if (args.format == OutputFormat::Candump) {
    WriteCandumpLog(out, logged->entries, args.iface, options.signals);
  } else {
    WriteRecords(out, results, accepted.channel, RecordClock{line.sampleRate, line.triggerSample},
                 options);
  }
  bar.Finish();
  out.flush();
  if (!out) {
    throw OutputError("cannot write the output");
  }

  if (!args.exportFile.empty()) {
    const auto& export_options = analyzer.GetAnalyzerSettings()->GetExportOptions();
    if (export_options.empty()) {
      throw InputError("the plug-in offers no export file");
    }
    reports.TakeFileErrors();
    bar.Start("exporting ");
    results.SetExportProgressCallback([&bar](U64 done, U64 total) {
      bar.Update(done, total);
      return false;
    });
    results.WriteExportFile(args.exportFile.c_str(), options.base, export_options.front().id);
    results.SetExportProgressCallback(nullptr);
    bar.Finish();
    const std::vector<std::string> problems = reports.TakeFileErrors();
    if (!problems.empty()) {
      throw OutputError(
          Located(args.exportFile, "cannot write the export file: " + problems.front()));
    }
  }

  if (!args.htmlFile.empty()) {
    HtmlReportInfo page;
    page.title = line.source;
    page.details = PageDetails(line, accepted);
    page.sampleRate = line.sampleRate;
    page.triggerSample = line.triggerSample;
    page.base = options.base;
    page.progress = [&bar](U64 done, U64 total) { bar.Update(done, total); };
    bar.Start("page      ");
    WriteHtmlReportFile(args.htmlFile, results, accepted.channel, *capture, page);
    bar.Finish();
  }

  if (logged) {
    WriteLogFiles(args, *logged, bar);
  }
  ReportLeftOut(logged, err);
  if (database != nullptr) {
    ReportUnknownIdentifiers(database, CountUnknownIdentifiers(*database, verdicts), err);
  }
  return 0;
}

std::unique_ptr<Plugin> LoadPlugin(const CommonArgs& args) {
  return std::make_unique<Plugin>(args.plugin.empty() ? DefaultPluginPath() : args.plugin);
}

int RunDecode(const CommonArgs& args, const DecodeArgs& decode, std::ostream& out,
              std::ostream& err, ProgressBar& bar) {
  const std::optional<U32> sample_rate = SampleRateOption(args.sampleRate);
  const DecoderRequest request = MakeRequest(args);
  const CaptureFormat format = decode.inputFormat == "vcd"   ? CaptureFormat::Vcd
                               : decode.inputFormat == "csv" ? CaptureFormat::Csv
                               : decode.inputFormat == "sr"  ? CaptureFormat::Sigrok
                                                             : CaptureFormat::Auto;
  std::unique_ptr<CaptureReader> reader = OpenCapture(decode.capture, format);
  if (decode.listChannels) {
    for (const CaptureSignal& signal : reader->Signals()) {
      out << signal.name;
      if (!signal.unusable.empty()) {
        out << "  (" << signal.unusable << ")";
      }
      out << '\n';
    }
    return 0;
  }

  const std::unique_ptr<Plugin> plugin = LoadPlugin(args);
  HostReports reports;
  AnalyzerHandle analyzer = plugin->Create();
  std::optional<U32> named;
  if (request.settingsString) {
    named = LoadSettingsString(*analyzer, *request.settingsString, reports);
  }
  std::size_t index = 0;
  if (decode.channel.empty() && named && *named < reader->Signals().size() &&
      reader->Signals()[*named].unusable.empty()) {
    index = *named;
  } else {
    index = SelectSignal(*reader, decode.channel);
  }
  const AcceptedSettings accepted =
      ApplySettings(*analyzer, HostChannel(static_cast<U32>(index)), request);
  if (args.printSettings) {
    out << accepted.settingsString << '\n';
    return 0;
  }
  CheckOutputOptions(args, decode.capture);
  const std::unique_ptr<const dbc::SignalDatabase> database = LoadDatabases(args, err);

  ReadOptions read_options;
  read_options.sampleRate = sample_rate;
  read_options.progress = [&bar](U64 done, U64 total) { bar.Update(done, total); };
  bar.Start("reading   ");
  Capture capture = reader->Read(index, read_options);
  bar.Finish();
  for (const std::string& warning : capture.warnings) {
    err << "canfd: warning: " << warning << '\n';
  }
  Line line{std::move(capture.line), capture.sampleRate, capture.triggerSample, reader->FileName(),
            capture.signalName};
  return DecodeAndPrint(*plugin, *analyzer, accepted, std::move(line), args, out, err, bar, reports,
                        database.get());
}

// The smallest power of ten at least ten times the analyzer's minimum: plenty of
// samples per bit, and a VCD time scale that holds every sample exactly.
U32 DefaultDemoRate(U32 minimum) {
  U64 rate = 1;
  while (rate < 10ull * minimum && rate * 10 <= kMaxSampleRate) {
    rate *= 10;
  }
  return static_cast<U32>(rate);
}

int RunDemo(const CommonArgs& args, const DemoArgs& demo, std::ostream& out, std::ostream& err,
            ProgressBar& bar) {
  const std::optional<U32> requested_rate = SampleRateOption(args.sampleRate);
  const DecoderRequest request = MakeRequest(args);
  const std::unique_ptr<Plugin> plugin = LoadPlugin(args);
  HostReports reports;
  const Channel channel = HostChannel(0);

  AnalyzerHandle simulator = plugin->Create();
  if (request.settingsString) {
    LoadSettingsString(*simulator, *request.settingsString, reports);
  }
  const AcceptedSettings accepted = ApplySettings(*simulator, channel, request);
  if (args.printSettings) {
    out << accepted.settingsString << '\n';
    return 0;
  }
  CheckOutputOptions(args, "", demo.writeVcd);
  const std::unique_ptr<const dbc::SignalDatabase> database = LoadDatabases(args, err);
  const U32 rate =
      requested_rate ? *requested_rate : DefaultDemoRate(simulator->GetMinimumSampleRateHz());

  // The generator extends its line by whole cycles up to the sample asked for, so one
  // sample past the current end asks for exactly one more cycle.
  simulator->SetSimulationSampleRate(rate);
  SimulationChannelDescriptor* simulated = nullptr;
  if (simulator->GenerateSimulationData(0, rate, &simulated) < 1 || simulated == nullptr) {
    throw InputError("the plug-in's simulation gave no channel");
  }
  bar.Start("simulating");
  if (demo.samples > 0) {
    simulator->GenerateSimulationData(demo.samples, rate, &simulated);
  } else {
    for (U64 cycle = 0; cycle < demo.cycles; ++cycle) {
      const U64 before = simulated->GetCurrentSampleNumber();
      simulator->GenerateSimulationData(before + 1, rate, &simulated);
      if (simulated == nullptr || simulated->GetCurrentSampleNumber() <= before) {
        throw InputError("the plug-in's simulation does not advance");
      }
      bar.Update(cycle + 1, demo.cycles);
    }
  }
  bar.Finish();
  ChannelCapture line = simulated->ToCapture();
  if (demo.samples > 0) {
    LineBuilder cut;
    cut.Set(0, line.initialState);
    BitState level = line.initialState;
    for (U64 sample : line.transitions) {
      level = InvertBitState(level);
      cut.Set(sample, level);
    }
    line = cut.Finish(demo.samples - 1);
  }
  for (const std::string& report : reports.TakeAssertions()) {
    err << "canfd: warning: the plug-in reported: " << report << '\n';
  }

  if (!demo.writeVcd.empty()) {
    std::ofstream file(demo.writeVcd, std::ios::binary | std::ios::trunc);
    if (file) {
      WriteVcd(file, line, rate, "CAN",
               "CAN_FD simulation by canfd demo, header rate " +
                   std::to_string(accepted.headerRate) + " bit/s, " + std::to_string(rate) +
                   " samples per second");
      file.close();
    }
    if (!file) {
      throw OutputError(Located(demo.writeVcd,
                                std::string("cannot write the VCD file: ") + std::strerror(errno)));
    }
  }

  // A fresh analyzer decodes the line, with the simulator's settings.
  AnalyzerHandle decoder = plugin->Create();
  LoadSettingsString(*decoder, accepted.settingsString, reports);
  const AcceptedSettings same = ApplySettings(*decoder, channel, DecoderRequest{});
  Line simulated_line{std::move(line), rate, 0, "simulation", "CAN"};
  return DecodeAndPrint(*plugin, *decoder, same, std::move(simulated_line), args, out, err, bar,
                        reports, database.get());
}

// A check whose values the option's own help text already names.
CLI::Validator Quiet(CLI::Validator validator) {
  validator.description("");
  return validator;
}

void AddCommonOptions(CLI::App& command, CommonArgs& args) {
  command
      .add_option("--header-rate", args.headerRate,
                  "Bit rate of the arbitration phase in bit/s, e.g. 500000 or 500k "
                  "(default: the plug-in's, 1000000)")
      ->type_name("BPS");
  command
      .add_option("--data-rate", args.dataRate,
                  "Bit rate of the data phase of CAN FD frames, a whole multiple of the "
                  "header rate (default: the header rate)")
      ->type_name("BPS");
  CLI::Option* inverted = command.add_flag(
      "--inverted", args.inverted,
      "The line is CAN High, recessive low (default: not inverted, as a transceiver's RX pin)");
  command
      .add_flag("--not-inverted", args.notInverted,
                "Not inverted, also when a --settings string says otherwise")
      ->excludes(inverted);
  command.add_option("--base", args.base, "Number base of the decoded values (default: hex)")
      ->check(Quiet(CLI::IsMember({"dec", "hex", "bin", "ascii", "asciihex"})))
      ->type_name("dec|hex|bin|ascii|asciihex");
  // The names --format takes, and what each stands for.
  static const std::vector<std::pair<std::string, OutputFormat>> kFormats = {
      {"table", OutputFormat::Table},
      {"jsonl", OutputFormat::Jsonl},
      {"candump", OutputFormat::Candump}};
  std::vector<std::string> format_names;
  format_names.reserve(kFormats.size());
  for (const auto& format : kFormats) {
    format_names.push_back(format.first);
  }
  command
      .add_option_function<std::string>(
          "--format",
          [&args](const std::string& name) {
            for (const auto& format : kFormats) {
              if (format.first == name) {
                args.format = format.second;
              }
            }
          },
          "table: one line per record (time, packet, frame check, text) and a "
          "summary; jsonl: one JSON object per record; candump: the can-utils log "
          "format, one line per received frame, time counted from the capture's "
          "first sample (default: table)")
      ->check(Quiet(CLI::IsMember(format_names)))
      ->type_name("table|jsonl|candump");
  command.add_flag("--markers", args.markers,
                   "Also list the bit markers (sampling points, stuff bits marked apart) after "
                   "the records");
  command.add_flag("--only-errors", args.onlyErrors,
                   "List only the records (and markers) of frames that fail a check or are "
                   "cut short, and error frames of no frame; the summary still counts all");
  command
      .add_option("--iface", args.iface,
                  "The interface name written in candump lines (default: can0)")
      ->type_name("NAME");
  command
      .add_option("--pcap", args.pcapFile,
                  "Also write the received frames as a pcap file (link type "
                  "LINKTYPE_CAN_SOCKETCAN) for Wireshark, time counted from the capture's first "
                  "sample")
      ->type_name("FILE.pcap");
  command
      .add_option("--asc", args.ascFile,
                  "Also write the received frames as a Vector ASC log (hex, absolute time "
                  "stamps from the capture's first sample)")
      ->type_name("FILE.asc");
  command
      .add_option("--blf", args.blfFile,
                  "Also write the received frames as a Vector BLF file (zlib-compressed, "
                  "time stamps in nanoseconds from the capture's first sample)")
      ->type_name("FILE.blf");
  command
      .add_option("--trc", args.trcFile,
                  "Also write the received frames as a PEAK TRC trace of version 2.1 (time "
                  "offsets in milliseconds from the capture's first sample)")
      ->type_name("FILE.trc");
  command.add_flag("--log-errors", args.logErrors,
                   "Also write the error frames into every log (candump, pcap, ASC, BLF, TRC), "
                   "at the first bit of their error flag");
  command
      .add_option("--log-channel", args.logChannel,
                  "The channel number of the bus in the ASC, BLF and TRC logs (default: 1)")
      ->check(Quiet(CLI::Range(1u, 255u)))
      ->type_name("N");
  command
      .add_option("--export", args.exportFile,
                  "Also write the plug-in's CSV export file, one row per frame")
      ->type_name("FILE.csv");
  command
      .add_option("--html", args.htmlFile,
                  "Also write a self-contained web page: the line with a bubble over every "
                  "record and the bit marks, zoomable, and the record table with a filter")
      ->type_name("FILE.html");
  command
      .add_option("--settings", args.settings,
                  "Start from this settings string (as --print-settings prints it); "
                  "--header-rate, --data-rate and --inverted still override it")
      ->type_name("STRING")
      ->each([&args](const std::string&) { args.haveSettings = true; });
  command.add_flag("--print-settings", args.printSettings,
                   "Print the plug-in's settings string for these options and stop");
  command
      .add_option("--tail-bits", args.tailBits,
                  "A line that ends recessive is held so for this many header bit times "
                  "after its last sample, so that a frame ending right there is complete; "
                  "0 turns this off (default: 10)")
      ->check(Quiet(CLI::Range(0u, 1000u)))
      ->type_name("N");
  command
      .add_option("--plugin", args.plugin,
                  "The analyzer plug-in to load (default: the one installed with canfd, "
                  "else the one built with it)")
      ->type_name("PATH");
  command
      .add_option("--threads", args.threads,
                  "Decode and print a long capture with this many analyzers at once, the "
                  "line cut in long idle stretches; 1 decodes it with one analyzer (default: "
                  "one per hardware thread; the export file, the page and the pcap file are "
                  "always made by one)")
      ->check(Quiet(CLI::Range(1u, 1024u)))
      ->type_name("N");
  command.add_flag("--times", args.times,
                   "Write how long each step took (reading, decoding, printing, ...) on "
                   "standard error");
  command.add_flag("--no-progress", args.noProgress,
                   "No progress bar (it is drawn only when standard error is a terminal)");
  CLI::Option* dbc_files =
      command
          .add_option("--dbc", args.dbcFiles,
                      "Show the signals of each frame from this CAN database (DBC file); may "
                      "be given more than once, the first file that defines an identifier wins. "
                      "Only frames that pass their checks show signals")
          ->type_name("FILE")
          ->allow_extra_args(false);
  command
      .add_option("--dbc-mask", args.dbcMask,
                  "Match 29-bit identifiers with the databases' by these bits only, e.g. "
                  "0x3FFFF00 for J1939's PGN (default: all 29)")
      ->type_name("MASK")
      ->needs(dbc_files);
  command
      .add_flag("--no-value-tables", args.noValueTables,
                "Print signals as numbers, without the databases' value-table texts")
      ->needs(dbc_files);
}

// `canfd dbc FILE...`: what each file was read as.
int RunDbc(const std::vector<std::string>& files, std::ostream& out, std::ostream& err) {
  for (const std::string& file : files) {
    const dbc::Database database = dbc::ReadDbcFile(file);
    for (const std::string& warning : database.warnings) {
      err << "canfd: warning: " << warning << '\n';
    }
    dbc::ListDatabase(out, database);
  }
  out.flush();
  if (!out) {
    throw OutputError("cannot write the output");
  }
  return 0;
}

} // namespace

int RunCanfd(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
             const CliEnvironment& environment) {
  CLI::App app("Decodes CAN and CAN FD traffic from logic captures with the CAN_FD analyzer "
               "plug-in.",
               "canfd");
  app.set_version_flag("--version",
                       std::string("canfd ") + CANFD_VERSION + "\nplug-in: " + DefaultPluginPath());
  app.require_subcommand(1, 1);
  app.footer("Examples:\n"
             "  canfd demo\n"
             "  canfd demo --cycles 3 --write-vcd demo.vcd\n"
             "  canfd decode demo.vcd\n"
             "  canfd decode bus.sr --channel CAN_L --header-rate 1M --data-rate 2M\n"
             "  canfd decode bus.csv --channel rx --sample-rate 40M --format jsonl\n"
             "  canfd decode bus.vcd --format candump --pcap bus.pcap > bus.log\n"
             "  canfd decode bus.vcd --dbc vehicle.dbc\n"
             "  canfd dbc vehicle.dbc\n"
             "\nExit status: 0 done, 1 bad input or a failed decode, 2 a bad command line.");

  CommonArgs common;
  DecodeArgs decode;
  DemoArgs demo;

  CLI::App* demo_command = app.add_subcommand(
      "demo", "Decode the plug-in's own simulated CAN traffic: five frames a cycle (classic "
              "data and remote frames, one broken off by an error flag) and print the records");
  demo_command
      ->add_option("--cycles", demo.cycles, "Simulate this many cycles of five frames (default: 1)")
      ->check(Quiet(CLI::Range(U64{1}, U64{1000000})))
      ->type_name("N");
  demo_command
      ->add_option("--samples", demo.samples,
                   "Simulate exactly this many samples instead (the last frame may be cut)")
      ->check(Quiet(CLI::Range(U64{1}, U64{1} << 40)))
      ->type_name("N")
      ->excludes("--cycles");
  demo_command
      ->add_option("--sample-rate", common.sampleRate,
                   "Samples per second of the simulated line, e.g. 40M (default: the "
                   "smallest power of ten at least ten times the analyzer's minimum, "
                   "100 MHz at 1 Mbit/s)")
      ->type_name("HZ");
  demo_command
      ->add_option("--write-vcd", demo.writeVcd,
                   "Also save the simulated line as a VCD file (signal 'CAN') that "
                   "waveform viewers and 'canfd decode' open")
      ->type_name("FILE");
  AddCommonOptions(*demo_command, common);

  CLI::App* decode_command = app.add_subcommand(
      "decode", "Decode one signal of a capture file: VCD (.vcd), CSV (.csv) or a sigrok "
                "session (.sr); '-' reads VCD or CSV from standard input");
  decode_command->add_option("CAPTURE", decode.capture, "The capture file")->required();
  decode_command
      ->add_option("--channel", decode.channel,
                   "The signal to decode, by its name in the file (may be left out "
                   "when the file has one signal)")
      ->type_name("NAME");
  decode_command
      ->add_option("--sample-rate", common.sampleRate,
                   "Samples per second: required for CSV files with a sample column "
                   "and VCD files without $timescale; otherwise it replaces the "
                   "file's time base, each time t becoming sample round(t x rate)")
      ->type_name("HZ");
  decode_command
      ->add_option("--input-format", decode.inputFormat,
                   "The file's format (default: by its extension, else by its first "
                   "bytes)")
      ->check(Quiet(CLI::IsMember({"auto", "vcd", "csv", "sr"})))
      ->type_name("auto|vcd|csv|sr");
  decode_command->add_flag("--list-channels", decode.listChannels,
                           "List the signals of the file and stop");
  AddCommonOptions(*decode_command, common);

  std::vector<std::string> dbc_files;
  CLI::App* dbc_command = app.add_subcommand(
      "dbc", "Print what CAN database (DBC) files were read as: the messages with identifier "
             "and length, their signals with position, byte order, scaling, unit and "
             "multiplexing");
  dbc_command->add_option("FILE", dbc_files, "The DBC files")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {
      return app.exit(error, out, err);
    }
    err << "canfd: error: " << error.what() << " (see canfd --help)\n";
    return 2;
  }

  ProgressBar bar(err, environment.stderrIsTerminal && !common.noProgress);
  if (common.times) {
    bar.ShowTimes();
  }
  try {
    if (demo_command->parsed()) {
      return RunDemo(common, demo, out, err, bar);
    }
    if (dbc_command->parsed()) {
      return RunDbc(dbc_files, out, err);
    }
    return RunDecode(common, decode, out, err, bar);
  } catch (const UsageError& error) {
    bar.Finish();
    err << "canfd: error: " << error.what() << '\n';
    return 2;
  } catch (const std::bad_alloc&) {
    bar.Finish();
    err << "canfd: error: out of memory\n";
    return 1;
  } catch (const std::exception& error) {
    bar.Finish();
    err << "canfd: error: " << error.what() << '\n';
    return 1;
  }
}

} // namespace canfdhost
