#include "PrintDecode.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "AscLog.h"
#include "BlfLog.h"
#include "BusLog.h"
#include "BusOptions.h"
#include "FrameChecker.h"
#include "HostError.h"
#include "HtmlReport.h"
#include "LogEntries.h"
#include "OutputStream.h"
#include "PieceDecode.h"
#include "RecordOutput.h"
#include "SignalOutput.h"
#include "StreamedJsonl.h"
#include "TrcLog.h"
#include "WorkerPool.h"

namespace canfdhost {

void WarnOfPluginReports(HostReports& reports, std::ostream& err) {
  for (const std::string& report : reports.TakeAssertions()) {
    err << "canfd: warning: the plug-in reported: " << report << '\n';
  }
}

void FlushOutput(std::ostream& out) {
  out.flush();
  if (!out) {
    throw OutputError(OutputFailure(out));
  }
}

namespace {

bool WritesLogs(const CommonArgs& args) {
  return args.format == OutputFormat::Candump || !args.pcapFile.empty() || !args.ascFile.empty() ||
         !args.blfFile.empty() || !args.trcFile.empty();
}

// The log files the command line asks for, all from the one list.
void WriteLogFiles(const CommonArgs& args, const LogEntries& log, ProgressBar& bar) {
  LogFileInfo info;
  info.startUnixMillis = LogStartUnixMillis();
  info.channel = args.logChannel;
  info.threads = ThreadCount(args);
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

// "signal CAN_RX, 1000000 bit/s header, 4000000 bit/s data, not inverted"
std::string PageDetails(const Line& line, const AcceptedSettings& settings) {
  return "signal " + line.signal + ", " + std::to_string(settings.headerRate) + " bit/s header, " +
         std::to_string(settings.dataRate) + " bit/s data, " +
         (settings.inverted ? "inverted (CAN High)" : "not inverted");
}

// The plug-in's own export file of the results.
void WriteExportFile(const std::string& path, Analyzer& analyzer, AnalyzerResults& results,
                     DisplayBase base, HostReports& reports, ProgressBar& bar) {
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
  results.WriteExportFile(path.c_str(), base, export_options.front().id);
  results.SetExportProgressCallback(nullptr);
  bar.Finish();
  const std::vector<std::string> problems = reports.TakeFileErrors();
  if (!problems.empty()) {
    throw OutputError(Located(path, "cannot write the export file: " + problems.front()));
  }
}

// The waveform page of the line and its records.
void WritePage(const std::string& path, const Line& line, const AcceptedSettings& accepted,
               AnalyzerResults& results, const ChannelCapture& capture, DisplayBase base,
               const BusStatistics& stats, const BusArgs& filters, ProgressBar& bar) {
  HtmlReportInfo page;
  page.title = line.source;
  page.details = PageDetails(line, accepted);
  page.sampleRate = line.sampleRate;
  page.triggerSample = line.triggerSample;
  page.base = base;
  page.statsJson = StatsJsonText(stats, StatsSort::Id);
  PageFilter(filters, page);
  page.progress = [&bar](U64 done, U64 total) { bar.Update(done, total); };
  bar.Start("page      ");
  WriteHtmlReportFile(path, results, accepted.channel, capture, page);
  bar.Finish();
}

void ReportLeftOut(const std::optional<LogEntries>& logged, std::ostream& err) {
  if (logged && logged->leftOut > 0) {
    err << "canfd: " << logged->leftOut << (logged->leftOut == 1 ? " frame" : " frames")
        << " left out of the log: cut short, ended by an error frame or failing a check\n";
  }
}

void ReportUnknownIdentifiers(const dbc::SignalDatabase* database, U64 unknown, std::ostream& err) {
  if (database != nullptr && unknown > 0) {
    err << "canfd: " << unknown
        << (unknown == 1 ? " frame has an identifier" : " frames have identifiers")
        << " that no database defines\n";
  }
}

// JSON lines printed piece by piece while the decode goes on, and the frames of unknown
// identifiers counted per piece of the first pass as it is checked: a piece printed
// early lets its verdicts go.
struct EarlyPrint {
  std::optional<StreamedJsonl> streamed;
  std::vector<U64> unknown;
  // With statistics, those of each piece let go, gathered before it goes.
  const StatsConfig* statsConfig = nullptr;
  std::vector<std::optional<StatsCollector>> stats;
  PieceDecoded decoded;
  PieceCounted counted;
  std::size_t Printed() { return streamed ? streamed->Printed() : 0; }
};

void StartEarlyPrint(EarlyPrint& early, std::size_t pieces, std::ostream& out,
                     const OutputOptions& options, const CommonArgs& args,
                     const dbc::SignalDatabase* database) {
  early.unknown.assign(pieces, 0);
  early.stats.resize(pieces);
  if (options.format != OutputFormat::Jsonl) {
    return;
  }
  early.streamed.emplace(pieces, out, options);
  // A printed piece is let go at once, unless its markers are still to be listed
  // after all the records or its frames are still to go into the logs.
  const bool keep_printed = options.markers || WritesLogs(args);
  early.decoded = [&early, keep_printed, database](std::size_t index, const DecodedPiece* piece) {
    if (database != nullptr && piece != nullptr) {
      early.unknown[index] = CountUnknownIdentifiers(*database, piece->verdicts);
    }
    const bool let_go = early.streamed->Decoded(index, piece) && !keep_printed;
    if (let_go && early.statsConfig != nullptr && piece != nullptr) {
      early.stats[index].emplace(*early.statsConfig);
      early.stats[index]->Add(*piece->results, piece->verdicts, *piece->line);
    }
    return let_go;
  };
  early.counted = [&early](std::size_t index, U64 records, U64 packets) {
    early.streamed->Counted(index, records, packets);
  };
}

// The frames of the segments as the logs list them, when any log is asked for.
std::optional<LogEntries> CollectLog(const CommonArgs& args,
                                     const std::vector<RecordSegment>& segments, U32 sample_rate,
                                     const FrameSelection* selection) {
  if (!WritesLogs(args)) {
    return std::nullopt;
  }
  LogEntries logged;
  for (const RecordSegment& segment : segments) {
    AppendLogEntries(logged, *segment.results, *segment.verdicts, sample_rate, args.logErrors,
                     selection);
  }
  return logged;
}

// The candump log on standard output, when it is the format asked for.
bool PrintCandump(std::ostream& out, const CommonArgs& args,
                  const std::optional<LogEntries>& logged, const OutputOptions& options) {
  if (args.format != OutputFormat::Candump) {
    return false;
  }
  WriteCandumpLog(out, logged->entries, args.iface, options.signals);
  return true;
}

// The log files, and on standard error what they left out.
void FinishLogs(const CommonArgs& args, const std::optional<LogEntries>& logged, ProgressBar& bar,
                std::ostream& err) {
  if (logged) {
    WriteLogFiles(args, *logged, bar);
  }
  ReportLeftOut(logged, err);
}

// The statistics of the pieces, each gathered on one of `threads` threads and merged in
// line order; those let go after printing were gathered before they went.
BusStatistics PiecesStatistics(const std::vector<DecodedPiece>& decoded, const EarlyPrint& early,
                               const StatsConfig& config, unsigned threads) {
  std::vector<std::optional<StatsCollector>> parts(decoded.size());
  WorkerPool(threads).ForEach(decoded.size(), [&](std::size_t i) {
    if (decoded[i].results != nullptr) {
      parts[i].emplace(config);
      parts[i]->Add(*decoded[i].results, decoded[i].verdicts, *decoded[i].line);
    }
  });
  StatsCollector stats(config);
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // A piece printed early is never joined to another, so its own figures stand.
    stats.Merge(parts[i] ? *parts[i] : *early.stats[i]);
  }
  return stats.Result();
}

// The options of the records' output that both ways of decoding share; the progress
// and the verdicts are set by each.
OutputOptions RecordOptions(const CommonArgs& args, const BusRequest& bus,
                            const FrameSelection& selection, const dbc::SignalDatabase* database) {
  OutputOptions options = MakeOutputOptions(args);
  options.onlyErrors = args.onlyErrors;
  options.signals = SignalOptions{database, !args.noValueTables};
  options.selection = bus.Filtering() ? &selection : nullptr;
  return options;
}

// The pieces decoded under the progress bar, the JSON lines of those that can be printed
// early printed as they come; `printed` is told how many leading pieces were.
std::vector<DecodedPiece> DecodeUnderBar(const Plugin& plugin, const AcceptedSettings& accepted,
                                         Line& line, const std::vector<PieceSpan>& spans,
                                         unsigned threads, bool keep_markers, EarlyPrint& early,
                                         ProgressBar& bar, HostReports& reports,
                                         std::size_t& printed) {
  bar.Start("decoding  ");
  std::vector<DecodedPiece> decoded = DecodePieces(
      plugin, accepted, std::make_shared<const ChannelCapture>(std::move(line.capture)), spans,
      line.sampleRate, line.triggerSample, threads, reports,
      [&bar](U64 done, U64 total) { bar.Update(done, total); }, early.decoded, early.counted,
      // Only the marker lines read the stored markers; the frame checks see them as
      // each frame is committed.
      keep_markers);
  printed = early.Printed();
  bar.Finish();
  return decoded;
}

// The records of the pieces not printed early (or the candump log of all), and the log
// entries of all when a log is asked for.
std::optional<LogEntries> PrintPieces(std::ostream& out, const CommonArgs& args,
                                      const BusRequest& bus, const AcceptedSettings& accepted,
                                      const Line& line, const std::vector<DecodedPiece>& decoded,
                                      const OutputOptions& options, unsigned threads,
                                      std::size_t printed, ProgressBar& bar) {
  bar.Start("printing  ");
  std::vector<RecordSegment> segments;
  segments.reserve(decoded.size());
  for (const DecodedPiece& piece : decoded) {
    segments.push_back(RecordSegment{piece.results, &piece.verdicts, piece.records, piece.packets});
  }
  std::optional<LogEntries> logged = CollectLog(args, segments, line.sampleRate, options.selection);
  if (bus.records && !PrintCandump(out, args, logged, options)) {
    WriteRecords(out, segments, accepted.channel, RecordClock{line.sampleRate, line.triggerSample},
                 options, threads, printed);
  }
  bar.Finish();
  return logged;
}

// The frames of identifiers no database defines, over all pieces: those printed early
// were counted before they were let go.
U64 UnknownInPieces(const dbc::SignalDatabase& database, const std::vector<DecodedPiece>& decoded,
                    const EarlyPrint& early, std::size_t printed) {
  U64 unknown = 0;
  for (std::size_t k = 0; k < decoded.size(); ++k) {
    unknown +=
        k < printed ? early.unknown[k] : CountUnknownIdentifiers(database, decoded[k].verdicts);
  }
  return unknown;
}

// Decodes the pieces of a long line with an analyzer each, on several threads, and
// prints their records as one decode of the whole line would.
int DecodePiecesAndPrint(const Plugin& plugin, const AcceptedSettings& accepted, Line& line,
                         const std::vector<PieceSpan>& spans, const CommonArgs& args,
                         std::ostream& out, std::ostream& err, ProgressBar& bar,
                         HostReports& reports, const dbc::SignalDatabase* database) {
  const unsigned threads = ThreadCount(args);
  const BusRequest bus = BusRequestOf(args);
  const FrameSelection selection(bus.filter, line.sampleRate, line.triggerSample);
  OutputOptions options = RecordOptions(args, bus, selection, database);
  const StatsConfig stats_config =
      MakeStatsConfig(bus, accepted, line.sampleRate, line.triggerSample, line.recordedLast);
  EarlyPrint early;
  early.statsConfig = bus.stats ? &stats_config : nullptr;
  if (bus.records) {
    StartEarlyPrint(early, spans.size(), out, options, args, database);
  } else {
    early.unknown.assign(spans.size(), 0);
  }
  std::size_t printed = 0;
  std::vector<DecodedPiece> decoded = DecodeUnderBar(plugin, accepted, line, spans, threads,
                                                     options.markers, early, bar, reports, printed);
  WarnOfPluginReports(reports, err);
  options.progress = [&bar](U64 done, U64 total) { bar.Update(done, total); };
  const std::optional<LogEntries> logged =
      PrintPieces(out, args, bus, accepted, line, decoded, options, threads, printed, bar);
  if (bus.stats) {
    bar.Start("counting  ");
    const BusStatistics stats = PiecesStatistics(decoded, early, stats_config, threads);
    bar.Finish();
    bar.Start("statistics");
    PrintStatistics(out, stats, bus, options.format == OutputFormat::Jsonl);
    bar.Finish();
  }
  FlushOutput(out);
  FinishLogs(args, logged, bar, err);
  if (database != nullptr) {
    ReportUnknownIdentifiers(database, UnknownInPieces(*database, decoded, early, printed), err);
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

} // namespace

// The outputs made from one results object (the plug-in's export file, the page) take
// the whole line through one analyzer (the logs come from the list of entries, which the
// pieces fill in line order); so does a line sampled below the analyzer's minimum, where
// sampling points may fall on the same samples, and rates the analyzer refuses to decode
// with (it would say so once per piece).
std::vector<PieceSpan> PiecesToDecode(const Line& line, const AcceptedSettings& accepted,
                                      const CommonArgs& args, U32 minimum) {
  const unsigned threads = ThreadCount(args);
  if (args.exportFile.empty() && args.htmlFile.empty() && line.sampleRate >= minimum &&
      accepted.headerRate > 0 && accepted.dataRate >= accepted.headerRate &&
      (args.threads > 1 || line.capture.EdgeCount() >= kMinEdgesToSplit)) {
    const std::size_t wanted =
        std::max<std::size_t>(std::size_t{threads} * 4, line.capture.EdgeCount() / kEdgesPerPiece);
    return FindCuts(line.capture, accepted.inverted ? LowLevel : HighLevel,
                    static_cast<double>(line.sampleRate) / accepted.headerRate, wanted);
  }
  return {};
}

namespace {

// A line sampled below the analyzer's minimum may decode wrongly: said once.
void WarnBelowMinimum(const Line& line, U32 minimum, std::ostream& err) {
  if (line.sampleRate < minimum) {
    err << "canfd: warning: " << line.source << ": the sample rate of " << line.sampleRate
        << " Hz is below the " << minimum
        << " Hz the analyzer needs at these bit rates; the decode may be wrong\n";
  }
}

// The statistics of one analysis of the whole line.
BusStatistics StatisticsOf(const BusRequest& bus, const AcceptedSettings& accepted,
                           const Line& line, const AnalyzerResults& results,
                           const std::vector<FrameVerdict>& verdicts,
                           const ChannelCapture& capture) {
  StatsCollector collector(
      MakeStatsConfig(bus, accepted, line.sampleRate, line.triggerSample, line.recordedLast));
  collector.Add(results, verdicts, capture);
  return collector.Result();
}

// The whole line decoded by `analyzer` under the progress bar, its commits shown to
// `checks`.
AnalyzerResults& AnalyzeUnderBar(Analyzer& analyzer, const AcceptedSettings& accepted,
                                 const Line& line, std::shared_ptr<const ChannelCapture> capture,
                                 ProgressBar& bar, FrameCheckStream& checks) {
  const U64 last_sample = capture->lastSample;
  bar.Start("decoding  ");
  AnalyzerResults& results = RunAnalysis(
      analyzer, accepted.channel, std::move(capture), line.sampleRate, line.triggerSample,
      [&bar, last_sample](U64 sample) { bar.Update(sample, last_sample); }, &checks);
  bar.Finish();
  return results;
}

// The records of one analysis (or their candump log), and their log entries when a log
// is asked for.
std::optional<LogEntries> PrintWhole(std::ostream& out, const CommonArgs& args,
                                     const BusRequest& bus, const AcceptedSettings& accepted,
                                     const Line& line, AnalyzerResults& results,
                                     const std::vector<FrameVerdict>& verdicts,
                                     const OutputOptions& options, ProgressBar& bar) {
  bar.Start("printing  ");
  std::optional<LogEntries> logged =
      CollectLog(args, {RecordSegment{&results, &verdicts}}, line.sampleRate, options.selection);
  if (bus.records && !PrintCandump(out, args, logged, options)) {
    WriteRecords(out, results, accepted.channel, RecordClock{line.sampleRate, line.triggerSample},
                 options);
  }
  bar.Finish();
  return logged;
}

// Decodes the whole line with one analyzer and prints and writes what the options ask
// for, the export file and the page included.
int DecodeWholeAndPrint(Analyzer& analyzer, const AcceptedSettings& accepted, Line& line,
                        const CommonArgs& args, std::ostream& out, std::ostream& err,
                        ProgressBar& bar, HostReports& reports,
                        const dbc::SignalDatabase* database) {
  auto capture = std::make_shared<const ChannelCapture>(std::move(line.capture));
  // The frames are checked as the analysis commits them, on the line the analysis reads
  // (tail hold included).
  FrameCheckStream checks(*capture, accepted.inverted ? LowLevel : HighLevel);
  AnalyzerResults& results = AnalyzeUnderBar(analyzer, accepted, line, capture, bar, checks);
  WarnOfPluginReports(reports, err);
  const std::vector<FrameVerdict> verdicts = checks.Finish();
  const BusRequest bus = BusRequestOf(args);
  const FrameSelection selection(bus.filter, line.sampleRate, line.triggerSample);
  OutputOptions options = RecordOptions(args, bus, selection, database);
  options.verdicts = &verdicts;
  options.progress = [&bar](U64 done, U64 total) { bar.Update(done, total); };
  const std::optional<LogEntries> logged =
      PrintWhole(out, args, bus, accepted, line, results, verdicts, options, bar);
  // The page shows the statistics too.
  std::optional<BusStatistics> stats;
  if (bus.stats || !args.htmlFile.empty()) {
    stats = StatisticsOf(bus, accepted, line, results, verdicts, *capture);
  }
  if (bus.stats) {
    PrintStatistics(out, *stats, bus, options.format == OutputFormat::Jsonl);
  }
  FlushOutput(out);
  if (!args.exportFile.empty()) {
    WriteExportFile(args.exportFile, analyzer, results, options.base, reports, bar);
  }
  if (!args.htmlFile.empty()) {
    WritePage(args.htmlFile, line, accepted, results, *capture, options.base, *stats, args.bus,
              bar);
  }
  FinishLogs(args, logged, bar, err);
  if (database != nullptr) {
    ReportUnknownIdentifiers(database, CountUnknownIdentifiers(*database, verdicts), err);
  }
  return 0;
}

} // namespace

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
    err << "canfd: warning: " << Printable(warning) << '\n';
  }
  return database;
}

int DecodeAndPrint(const Plugin& plugin, Analyzer& analyzer, const AcceptedSettings& accepted,
                   Line line, const CommonArgs& args, std::ostream& out, std::ostream& err,
                   ProgressBar& bar, HostReports& reports, const dbc::SignalDatabase* database) {
  const U32 minimum = analyzer.GetMinimumSampleRateHz();
  WarnBelowMinimum(line, minimum, err);
  line.recordedLast = line.capture.lastSample;
  HoldRecessiveTail(line.capture, accepted, line.sampleRate, args.tailBits);

  const std::vector<PieceSpan> spans = PiecesToDecode(line, accepted, args, minimum);
  if (spans.size() > 1) {
    return DecodePiecesAndPrint(plugin, accepted, line, spans, args, out, err, bar, reports,
                                database);
  }
  return DecodeWholeAndPrint(analyzer, accepted, line, args, out, err, bar, reports, database);
}

std::unique_ptr<Plugin> LoadPlugin(const CommonArgs& args) {
  return std::make_unique<Plugin>(args.plugin.empty() ? DefaultPluginPath() : args.plugin);
}

} // namespace canfdhost
