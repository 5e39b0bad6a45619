/*
 * Turns the parsed decode options into one decoding run over a single signal of a capture file.
 * RunDecode builds a decoder request, opens the capture, chooses the signal and applies the
 * settings to a plug-in analyzer, then hands the line to DecodeAndPrint. Bit rates left open are
 * detected from the samples, so in that case the signal is read before the settings are applied;
 * otherwise it is read as late as possible. Listing the signals or printing the settings ends the
 * run early.
 */
#include "DecodeCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <ostream>

#include "Capture.h"
#include "DetectCommand.h"
#include "HostError.h"
#include "PrintDecode.h"

namespace canfdhost {

// CLI11 keeps references to the bound fields and fills them on parsing, so `common` and `args`
// must outlive the parse.
CLI::App* AddDecodeCommand(CLI::App& app, CommonArgs& common, DecodeArgs& args) {
  CLI::App* command = app.add_subcommand(
      "decode", "Decode one signal of a capture file: VCD (.vcd), CSV (.csv) or a sigrok "
                "session (.sr); '-' reads VCD or CSV from standard input");
  command->add_option("CAPTURE", args.capture, "The capture file")->required();
  command
      ->add_option("--channel", args.channel,
                   "The signal to decode, by its name in the file (may be left out "
                   "when the file has one signal)")
      ->type_name("NAME");
  command
      ->add_option("--sample-rate", common.sampleRate,
                   "Samples per second: required for CSV files with a sample column "
                   "and VCD files without $timescale; otherwise it replaces the "
                   "file's time base, each time t becoming sample round(t x rate)")
      ->type_name("HZ");
  command
      ->add_option("--input-format", args.inputFormat,
                   "The file's format (default: by its extension, else by its first "
                   "bytes)")
      ->check(Quiet(CLI::IsMember({"auto", "vcd", "csv", "sr"})))
      ->type_name("auto|vcd|csv|sr");
  command->add_flag("--list-channels", args.listChannels, "List the signals of the file and stop");
  AddCommonOptions(*command, common);
  return command;
}

namespace {

// --list-channels: each signal of the file, and why it cannot be decoded where it
// cannot.
void ListChannels(const CaptureReader& reader, std::ostream& out) {
  for (const CaptureSignal& signal : reader.Signals()) {
    out << signal.Name();
    if (!signal.unusable.empty()) {
      out << "  (" << signal.unusable << ")";
    }
    out << '\n';
  }
}

// The signal to decode: the one --channel names, else the one a --settings string
// names (`named`), else the file's only decodable one.
std::size_t ChosenSignal(const CaptureReader& reader, const std::string& channel,
                         const std::optional<U32>& named) {
  // --channel wins over the settings string. With neither, the empty name goes to SelectSignal,
  // which makes the choice.
  if (!channel.empty() || !named) {
    return SelectSignal(reader, channel);
  }
  const std::vector<CaptureSignal>& signals = reader.Signals();
  // The settings string counts signals from 0: with three signals, index 2 is the last accepted,
  // and 3 is refused with "0 to 2".
  if (*named >= signals.size()) {
    throw UsageError("--settings: channel 1:" + std::to_string(*named) + ":1 names signal " +
                     std::to_string(*named) + ", and the capture's signals are 0 to " +
                     std::to_string(signals.size() - 1));
  }
  if (!signals[*named].unusable.empty()) {
    throw UsageError("--settings: channel 1:" + std::to_string(*named) + ":1 names " +
                     signals[*named].Name() + ", which cannot be decoded (" +
                     signals[*named].unusable + ")");
  }
  return *named;
}

// The chosen signal read, its warnings on standard error.
Capture ReadSignal(CaptureReader& reader, std::size_t index, const std::optional<U32>& sample_rate,
                   unsigned threads, std::ostream& err, ProgressBar& bar) {
  ReadOptions read_options;
  read_options.sampleRate = sample_rate;
  read_options.threads = threads;
  read_options.progress = [&bar](U64 done, U64 total) { bar.Update(done, total); };
  bar.Start("reading   ");
  Capture capture = reader.Read(index, read_options);
  bar.Finish();
  for (const std::string& warning : capture.warnings) {
    err << "canfd: warning: " << Printable(warning) << '\n';
  }
  return capture;
}

} // namespace

int RunDecode(const CommonArgs& args, const DecodeArgs& decode, std::ostream& out,
              std::ostream& err, ProgressBar& bar) {
  // Parsed before the capture is opened, so a malformed rate is reported first.
  const std::optional<U32> sample_rate = SampleRateOption(args.sampleRate);
  // Rates found from the line: asked for as `auto`, or when nothing names them.
  const AutoRates auto_rates = AutoRatesOf(args);
  // MakeRequest gets the rates with "auto" blanked out; DetectRequest fills them in later.
  DecoderRequest request = MakeRequest(WithoutAutoRates(args));
  std::unique_ptr<CaptureReader> reader =
      OpenCapture(decode.capture, InputFormatOption(decode.inputFormat));
  // Listing ends here, before a plug-in is loaded or a signal chosen.
  if (decode.listChannels) {
    ListChannels(*reader, out);
    return 0;
  }

  const std::unique_ptr<Plugin> plugin = LoadPlugin(args);
  HostReports reports;
  AnalyzerHandle analyzer = plugin->Create();
  std::optional<U32> named;
  // Must precede the choice of signal, since the string may name one.
  if (request.settingsString) {
    named = LoadSettingsString(*analyzer, *request.settingsString, reports);
  }
  const std::size_t index = ChosenSignal(*reader, decode.channel, named);
  if (!args.printSettings) {
    CheckOutputOptions(args, decode.capture);
  }
  // Stays empty until a step needs the samples, so --print-settings with given rates ends without
  // reading the signal.
  std::optional<Capture> read;
  auto read_capture = [&]() {
    read = ReadSignal(*reader, index, sample_rate, ReadThreads(args), err, bar);
  };
  if (auto_rates.detect) {
    read_capture();
    DetectRequest(request, args, auto_rates, *read, reader->FileName(), err, bar);
  }
  // Has to follow detection, which writes the found rates and polarity into `request`.
  const AcceptedSettings accepted =
      ApplySettings(*analyzer, HostChannel(static_cast<U32>(index)), request);
  if (args.printSettings) {
    out << accepted.settingsString << '\n';
    return 0;
  }
  const std::unique_ptr<const dbc::SignalDatabase> database = LoadDatabases(args, err);
  // Detection may have read the signal already; it is not read twice.
  if (!read) {
    read_capture();
  }
  Capture& capture = *read;
  // The samples are moved out, not copied, so `capture.line` must not be used after this; the
  // other members are still intact.
  Line line{std::move(capture.line), capture.sampleRate, capture.triggerSample, reader->FileName(),
            capture.signalName};
  return DecodeAndPrint(*plugin, *analyzer, accepted, std::move(line), args, out, err, bar, reports,
                        database.get());
}

} // namespace canfdhost
