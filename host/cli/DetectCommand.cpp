/*
 * Finds bit rates and polarity from a captured line, both for the detect subcommand and for a
 * decode whose rates are left open. RunDetect reads one signal, detects, confirms the result with
 * a plug-in decode and prints a report as text or JSON. For decode, AutoRatesOf says whether to
 * detect, WithoutAutoRates strips the word "auto" so that the request can be built, and
 * DetectRequest then fills the gaps in that request. Both routes share DetectOnLine, so they treat
 * a named polarity alike.
 */
#include "DetectCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "BitRateDetector.h"
#include "DetectReport.h"
#include "HostError.h"
#include "OutputStream.h"
#include "PrintDecode.h"

namespace canfdhost {

namespace {

// The idle level the user named, if any.
std::optional<BitState> NamedIdleLevel(const CommonArgs& args) {
  // Recessive is the idle state: inverted means it rests low, not inverted means it rests high. No
  // value leaves the level to the detector.
  if (args.inverted) {
    return LowLevel;
  }
  if (args.notInverted) {
    return HighLevel;
  }
  return std::nullopt;
}

BitRateDetection DetectOnLine(const Capture& capture, const CommonArgs& args, ProgressBar& bar) {
  bar.Start("detecting ");
  BitRateDetection detection =
      DetectBitRates(capture.line, capture.sampleRate, NamedIdleLevel(args), ThreadCount(args));
  bar.Finish();
  return detection;
}

} // namespace

// Names other than the three formats, "auto" included, give Auto; the options' IsMember check
// turns away unknown names before this runs.
CaptureFormat InputFormatOption(const std::string& name) {
  return name == "vcd"   ? CaptureFormat::Vcd
         : name == "csv" ? CaptureFormat::Csv
         : name == "sr"  ? CaptureFormat::Sigrok
                         : CaptureFormat::Auto;
}

// Binds only the fields of `common` that detection and its confirming decode use, instead of
// calling AddCommonOptions. --format goes to `args`, as its values here are text and json.
CLI::App* AddDetectCommand(CLI::App& app, CommonArgs& common, DetectArgs& args) {
  CLI::App* command = app.add_subcommand(
      "detect", "Find the bit rates of one signal of a capture file from the line itself: the "
                "nominal rate, the data rate of CAN FD frames, the polarity and where the "
                "senders switch rate, confirmed by a decode with the settings found; exit "
                "status 1 with one line saying why when nothing fits");
  command->add_option("CAPTURE", args.capture, "The capture file")->required();
  command
      ->add_option("--channel", args.channel,
                   "The signal, by its name in the file (may be left out when the file has "
                   "one signal)")
      ->type_name("NAME");
  command->add_option("--sample-rate", common.sampleRate, "Samples per second, as for decode")
      ->type_name("HZ");
  command
      ->add_option("--input-format", args.inputFormat,
                   "The file's format (default: by its extension, else by its first bytes)")
      ->check(Quiet(CLI::IsMember({"auto", "vcd", "csv", "sr"})))
      ->type_name("auto|vcd|csv|sr");
  // Kept so that --not-inverted can exclude it; both flags at once are a parse error.
  CLI::Option* inverted = command->add_flag(
      "--inverted", common.inverted,
      "Take the line for CAN High, recessive low (default: the level it rests at is recessive)");
  command->add_flag("--not-inverted", common.notInverted, "Take recessive for high")
      ->excludes(inverted);
  command
      ->add_option("--format", args.format,
                   "text: one line per finding; json: one JSON object (default: text)")
      ->check(Quiet(CLI::IsMember({"text", "json"})))
      ->type_name("text|json");
  command->add_option("--plugin", common.plugin, "The analyzer plug-in that confirms the settings")
      ->type_name("PATH");
  command
      ->add_option("--threads", common.threads,
                   "Threads for the reading, the detection and the confirming decode "
                   "(default: one per processor canfd may use: those it may run on, fewer "
                   "under a cgroup CPU quota, rounded up; never more than that)")
      ->check(Quiet(CLI::Range(1u, 1024u)))
      ->type_name("N");
  command->add_flag("--times", common.times, "Write how long each step took");
  command->add_flag("--no-progress", common.noProgress, "No progress bar");
  return command;
}

// A failed detection leaves by InputError, so a normal return means settings were found and the
// report written.
int RunDetect(const CommonArgs& common, const DetectArgs& args, std::ostream& out,
              std::ostream& err, ProgressBar& bar) {
  const std::optional<U32> sample_rate = SampleRateOption(common.sampleRate);
  std::unique_ptr<CaptureReader> reader =
      OpenCapture(args.capture, InputFormatOption(args.inputFormat));
  const std::size_t index = SelectSignal(*reader, args.channel);
  // Counts the signals that could have been chosen; the report uses it to decide whether the
  // signal needs naming.
  std::size_t decodable = 0;
  for (const CaptureSignal& signal : reader->Signals()) {
    decodable += signal.unusable.empty() ? 1u : 0u;
  }
  ReadOptions read_options;
  read_options.sampleRate = sample_rate;
  read_options.threads = ReadThreads(common);
  read_options.progress = [&bar](U64 done, U64 total) { bar.Update(done, total); };
  bar.Start("reading   ");
  const Capture capture = reader->Read(index, read_options);
  bar.Finish();
  for (const std::string& warning : capture.warnings) {
    err << "canfd: warning: " << Printable(warning) << '\n';
  }

  DetectReport report;
  report.file = reader->FileName();
  report.signal = capture.signalName;
  // With one decodable signal and no --channel the choice was unambiguous, so this is false.
  report.signalNamed = decodable > 1 || !args.channel.empty();
  report.detection = DetectOnLine(capture, common, bar);
  const bool json = args.format == "json";
  // JSON readers still get an object describing the failure on `out` before the exception; in text
  // form nothing is written there.
  if (report.detection.outcome != DetectOutcome::Detected) {
    if (json) {
      out << DetectJson(report).dump() << '\n';
    }
    throw InputError(
        Located(report.file, "cannot detect the bit rate: " + report.detection.message));
  }
  // Reached only with a Detected outcome. The plug-in is loaded after this, so a line that fits no
  // rate is reported without needing one.
  report.settings = SettingsFor(report.detection);
  const std::unique_ptr<Plugin> plugin = LoadPlugin(common);
  HostReports reports;
  bar.Start("confirming");
  report.confirmation = ConfirmByDecode(*plugin, capture.line, capture.sampleRate,
                                        capture.triggerSample, HostChannel(static_cast<U32>(index)),
                                        report.settings, ThreadCount(common), reports);
  bar.Finish();
  if (json) {
    out << DetectJson(report).dump() << '\n';
  } else {
    out << DetectText(report);
  }
  // Buffered output can fail as late as the flush, so the stream is tested only afterwards.
  out.flush();
  if (!out) {
    throw OutputError(OutputFailure(out));
  }
  return 0;
}

// Detection is implicit only when neither a rate nor a settings string is given; an empty settings
// string counts as given. A header rate of "500k" alone gives false for both fields, while "500k"
// with data rate "auto" gives detect without implicit.
AutoRates AutoRatesOf(const CommonArgs& args) {
  AutoRates rates;
  rates.implicit = args.headerRate.empty() && args.dataRate.empty() && !args.haveSettings;
  rates.detect = rates.implicit || args.headerRate == "auto" || args.dataRate == "auto";
  return rates;
}

// Works on a copy because DetectRequest still has to see which rates said "auto". Header "auto"
// with data "2M" becomes an empty header rate and "2M".
CommonArgs WithoutAutoRates(const CommonArgs& args) {
  CommonArgs given = args;
  for (std::string* rate : {&given.headerRate, &given.dataRate}) {
    if (*rate == "auto") {
      rate->clear();
    }
  }
  return given;
}

// Needs the user's original `args`, not the copy from WithoutAutoRates, and must run before the
// request is applied to an analyzer. It overwrites only what the user left open.
void DetectRequest(DecoderRequest& request, const CommonArgs& args, const AutoRates& rates,
                   const Capture& capture, const std::string& file, std::ostream& err,
                   ProgressBar& bar) {
  const BitRateDetection detection = DetectOnLine(capture, args, bar);
  if (detection.outcome != DetectOutcome::Detected) {
    // A user who asked for "auto" gets an error. When detection was merely the default, a warning
    // is enough and the request stays unchanged.
    if (!rates.implicit) {
      throw InputError(Located(file, "cannot detect the bit rate: " + detection.message));
    }
    err << "canfd: warning: " << file << ": no bit rate detected (" << detection.message
        << "); decoding with the plug-in's settings\n";
    return;
  }
  const DetectedSettings found = SettingsFor(detection);
  const bool auto_header = rates.implicit || args.headerRate == "auto";
  // An empty data rate follows the header rate: header "auto" with no data rate detects both,
  // header "auto" with data "2M" keeps 2M, and header "500k" with data "auto" detects only the
  // data rate.
  const bool auto_data = args.dataRate == "auto" || (auto_header && args.dataRate.empty());
  if (auto_header) {
    request.headerRate = found.headerRate;
  }
  if (auto_data) {
    request.dataRate = found.dataRate;
  }
  // A polarity flag or a settings string takes precedence over the detected polarity. The message
  // below still reports the level found, marked "polarity as given".
  const bool polarity_given = NamedIdleLevel(args) || request.settingsString;
  if (!polarity_given) {
    request.inverted = found.inverted;
  }
  err << "canfd: " << file << ": detected ";
  if (auto_header) {
    err << found.headerRate << " bit/s nominal, ";
  }
  if (auto_data) {
    // Without a detected data phase the message says so instead of quoting a rate, though
    // `found.dataRate` has still gone into the request.
    err << (detection.data ? std::to_string(found.dataRate) + " bit/s data, "
                           : std::string("no switched data phase, "));
  }
  err << (found.inverted ? "idle low (inverted)" : "idle high (not inverted)")
      << (polarity_given ? ", polarity as given" : "") << '\n';
}

} // namespace canfdhost
