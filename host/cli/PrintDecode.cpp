#include "PrintDecode.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>

#include "AscLog.h"
#include "BlfLog.h"
#include "BusLog.h"
#include "FrameChecker.h"
#include "HostError.h"
#include "HtmlReport.h"
#include "LogEntries.h"
#include "PieceDecode.h"
#include "RecordOutput.h"
#include "SignalOutput.h"
#include "StreamedJsonl.h"
#include "TrcLog.h"

namespace canfdhost {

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
    err << "canfd: warning: " << warning << '\n';
  }
  return database;
}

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

} // namespace canfdhost
