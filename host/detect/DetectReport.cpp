/*
 * Turns a bit rate detection into analyzer settings, tries them in a decode, and renders the
 * result as text or JSON. SettingsFor picks rates and polarity; ConfirmByDecode runs the plug-in
 * with them, on one analyzer or in pieces over several threads, and counts the frames that pass.
 * DetectText and DetectJson only read the filled report, and both include the command that
 * DecodeCommandLine builds from its settings. The text form needs a detection with a nominal rate,
 * while the JSON form also covers a failed one.
 */
#include "DetectReport.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "FrameChecker.h"
#include "HostError.h"
#include "PieceDecode.h"
#include "SplitDecode.h"

namespace canfdhost {

namespace {

// Nodes' clocks stay well within this of their rate; a line further off runs at a rate
// of its own.
constexpr double kStandardTolerancePercent = 3.0;
// Lines with fewer edges are confirmed by one analyzer.
constexpr std::size_t kMinEdgesToSplit = 1 << 16;
// Divides the edge count into a number of pieces, so long lines get more pieces than the thread
// count alone would give.
constexpr std::size_t kEdgesPerPiece = 1 << 16;

// The sign of the deviation does not matter. With a standard rate of 500000, a line measured 0.4 %
// off is set to 500000, while one measured at 520000, 4 % off, keeps 520000.
U32 RateFor(const MeasuredRate& rate) {
  if (std::fabs(rate.deviationPercent) <= kStandardTolerancePercent) {
    return rate.standard;
  }
  return static_cast<U32>(std::llround(rate.bitsPerSecond));
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The plus flag writes a sign for positive values too, so 0.4 with three decimals gives "+0.400".
std::string Signed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%+.*f", decimals, value);
  return text;
}

// "500k", "1M", "33.333k", "2.5M"
std::string Short(U32 rate) {
  // Three decimals of a megabit resolve 1000 bit/s, so only whole thousands take this form.
  // 1234567 goes on to the k form and keeps all its digits as "1234.567k".
  if (rate >= 1000000 && rate % 1000 == 0) {
    std::string text = Fixed(rate / 1e6, 3);
    // The point stops the stripping, so zeros of the whole part survive: "10.000" becomes "10."
    // and then "10".
    while (text.back() == '0') {
      text.pop_back();
    }
    if (text.back() == '.') {
      text.pop_back();
    }
    return text + "M";
  }
  std::string text = Fixed(rate / 1e3, 3);
  while (text.back() == '0') {
    text.pop_back();
  }
  if (text.back() == '.') {
    text.pop_back();
  }
  return text + "k";
}

// Makes a word safe to paste into a POSIX shell. Words made only of the listed characters stay
// bare; an empty word becomes '' so that it still counts as an argument.
std::string Quoted(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_-./:=+,") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (char c : word) {
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

std::string RateLine(const MeasuredRate& rate) {
  return Fixed(rate.bitsPerSecond, 0) + " bit/s measured (" + Fixed(rate.samplesPerBit, 2) +
         " samples a bit, " + std::to_string(rate.edges) + " edges), nearest standard " +
         Short(rate.standard) + ", " + Signed(rate.deviationPercent, 3) + " %";
}

nlohmann::json RateJson(const MeasuredRate& rate) {
  return {{"measured", rate.bitsPerSecond},
          {"samplesPerBit", rate.samplesPerBit},
          {"standard", rate.standard},
          {"deviationPercent", rate.deviationPercent},
          {"edges", rate.edges}};
}

nlohmann::json RangeJson(const SeenRange& range) {
  return {{"min", range.min}, {"max", range.max}, {"frames", range.count}};
}

} // namespace

// Without a nominal rate both rates stay 0 and only the polarity is set. Without a switched data
// phase the data rate equals the header rate.
DetectedSettings SettingsFor(const BitRateDetection& detection) {
  DetectedSettings settings;
  settings.inverted = detection.Inverted();
  if (detection.nominal) {
    settings.headerRate = RateFor(*detection.nominal);
    settings.dataRate = detection.data ? RateFor(*detection.data) : settings.headerRate;
  }
  return settings;
}

// Only an InputError from applying the settings becomes `problem`, with `decoded` left false;
// other exceptions reach the caller. From there on the accepted settings are used, not the
// requested ones.
Confirmation ConfirmByDecode(const Plugin& plugin, const ChannelCapture& line, U32 sample_rate,
                             U64 trigger_sample, const Channel& channel,
                             const DetectedSettings& settings, unsigned threads,
                             HostReports& reports) {
  Confirmation confirmation;
  AnalyzerHandle analyzer = plugin.Create();
  DecoderRequest request;
  request.headerRate = settings.headerRate;
  request.dataRate = settings.dataRate;
  request.inverted = settings.inverted;
  AcceptedSettings accepted;
  try {
    accepted = ApplySettings(*analyzer, channel, request);
  } catch (const InputError& error) {
    confirmation.problem = error.what();
    return confirmation;
  }
  confirmation.settingsString = accepted.settingsString;
  // The caller's capture is const, so the tail is held on a copy. Shared ownership lets the
  // analyzer or all the pieces use that one copy.
  auto held = std::make_shared<ChannelCapture>(line);
  HoldRecessiveTail(*held, accepted, sample_rate, 10);
  const BitState recessive = accepted.inverted ? LowLevel : HighLevel;
  CheckSummary total;
  std::vector<PieceSpan> spans;
  // Splitting needs a second thread, at least 65536 edges and a sample rate the analyzer accepts
  // as its minimum; otherwise `spans` stays empty and one analyzer takes the whole line.
  if (threads > 1 && held->EdgeCount() >= kMinEdgesToSplit &&
      sample_rate >= analyzer->GetMinimumSampleRateHz()) {
    // Asks for four pieces a thread or one per 65536 edges, whichever is more. With 8 threads,
    // 1000000 edges give max(32, 15) = 32 and 10000000 edges give max(32, 152) = 152. The third
    // argument is the samples per nominal bit, 100 for 500000 bit/s at 50000000 samples/s.
    spans = FindCuts(
        *held, recessive, static_cast<double>(sample_rate) / accepted.headerRate,
        std::max<std::size_t>(std::size_t{threads} * 4, held->EdgeCount() / kEdgesPerPiece));
  }
  // A single span would gain nothing from the piece decode, so it takes the same path as an
  // unsplit line.
  if (spans.size() > 1) {
    std::vector<DecodedPiece> pieces =
        DecodePieces(plugin, accepted, held, spans, sample_rate, trigger_sample, threads, reports,
                     [](U64, U64) {});
    // The verdicts are added up before the pieces holding them are released.
    for (const DecodedPiece& piece : pieces) {
      total += Summarize(piece.verdicts);
    }
    ReleasePieces(pieces, threads);
  } else {
    AnalyzerResults& results =
        RunAnalysis(*analyzer, accepted.channel, held, sample_rate, trigger_sample, [](U64) {});
    total = Summarize(CheckFrames(results, accepted.channel, *held, recessive));
  }
  // The returned value is dropped: assertions raised while confirming do not enter the
  // confirmation.
  reports.TakeAssertions();
  confirmation.decoded = true;
  confirmation.frames = total.frames;
  confirmation.complete = total.complete;
  // Every frame not counted as failed passes, whether or not it counts as complete.
  confirmation.passed = total.frames - total.failed;
  return confirmation;
}

// The channel is named only when the file has several decodable signals. The polarity is written
// out either way, so the command does not lean on a default.
std::string DecodeCommandLine(const DetectReport& report) {
  std::string command = "canfd decode " + Quoted(report.file);
  if (report.signalNamed) {
    command += " --channel " + Quoted(report.signal);
  }
  command += " --header-rate " + std::to_string(report.settings.headerRate) + " --data-rate " +
             std::to_string(report.settings.dataRate) +
             (report.settings.inverted ? " --inverted" : " --not-inverted");
  return command;
}

// Dereferences the nominal rate unchecked, so call it only for a detection that has one.
std::string DetectText(const DetectReport& report) {
  const BitRateDetection& d = report.detection;
  std::ostringstream out;
  out << "signal:        " << report.signal << " of " << report.file << ", " << d.sampleRate
      << " samples/s, " << d.edges << " level changes\n";
  out << "nominal rate:  " << RateLine(*d.nominal) << '\n';
  if (d.data) {
    out << "data rate:     " << RateLine(*d.data) << '\n';
    // Compares the standard rates, not the measured ones, so small clock errors do not spoil the
    // ratio: 2000000 over 500000 prints 4, while 2000000 over 800000 prints 2.500 in the other
    // branch.
    if (d.DataRateIsWholeMultiple()) {
      out << "               " << d.data->standard / d.nominal->standard
          << " times the nominal rate\n";
    } else {
      out << "               not a whole multiple of the nominal rate ("
          << Fixed(static_cast<double>(d.data->standard) / d.nominal->standard, 3)
          << " times): the analyzer decodes only whole multiples\n";
    }
  } else {
    out << "data rate:     none switched (no FD frame with a recessive BRS)\n";
  }
  out << "polarity:      idle " << (d.Inverted() ? "low" : "high") << ", so recessive "
      << (d.Inverted() ? "low: CAN High or an inverted receive pin, --inverted"
                       : "high: a receive pin or CAN Low, --not-inverted")
      << '\n';
  out << "frames:        " << d.frames << " read on the detected bit times (" << d.classicFrames
      << " classic, " << d.fdFrames << " FD, " << d.switchedFrames
      << " with a switched data phase) of " << d.examined << " frame starts";
  if (d.examined < d.starts) {
    out << " spread over the line (" << d.starts << " in all)";
  }
  out << '\n';
  const Confirmation& c = report.confirmation;
  if (c.decoded) {
    out << "confirmed:     " << c.frames << " frames decoded with these settings, " << c.passed
        << " passing every frame check (" << c.complete << " complete)\n";
  } else {
    out << "confirmed:     no decode: " << c.problem << '\n';
  }
  // Both ranges are fractions of a nominal bit, printed as percentages, and a switch range must
  // come with a sample point range. With a data bit a quarter as long as a nominal bit, switches
  // from 0.865 to 0.870 allow sample points from 0.865 - 0.125 = 74.0 % to 87.0 %.
  if (d.brsSwitch) {
    const SeenRange& s = *d.brsSwitch;
    const SeenRange& p = *d.nominalSamplePoint;
    out << "BRS switch:    at " << Fixed(s.min * 100, 1) << " % to " << Fixed(s.max * 100, 1)
        << " % of a nominal bit in " << s.count
        << " frames with a dominant ESI (nominal sample point plus the data phase's phase "
           "segment 2)\n";
    out << "sample point:  nominal between " << Fixed(p.min * 100, 1) << " % and "
        << Fixed(p.max * 100, 1) << " % for data sample points of 50 % to 100 %\n";
  }
  if (d.glitches > 0) {
    out << "glitches:      " << d.glitches << " pulses shorter than a quarter bit passed over\n";
  }
  out << "decode with:   " << DecodeCommandLine(report) << '\n';
  if (!c.settingsString.empty()) {
    out << "settings:      " << c.settingsString << '\n';
  }
  return out.str();
}

// After a failed detection the object ends with the message and has no rate, frame or settings
// keys. After a successful one, values that were not found are null instead of missing, so readers
// can rely on the keys.
nlohmann::json DetectJson(const DetectReport& report) {
  const BitRateDetection& d = report.detection;
  nlohmann::json j;
  j["file"] = report.file;
  j["signal"] = report.signal;
  j["outcome"] = OutcomeName(d.outcome);
  j["sampleRate"] = d.sampleRate;
  j["edges"] = d.edges;
  if (d.outcome != DetectOutcome::Detected) {
    j["message"] = d.message;
    return j;
  }
  j["nominal"] = RateJson(*d.nominal);
  j["data"] = d.data ? RateJson(*d.data) : nlohmann::json(nullptr);
  j["dataWholeMultiple"] = d.DataRateIsWholeMultiple();
  j["inverted"] = d.Inverted();
  j["idleLevel"] = d.Inverted() ? "low" : "high";
  j["frames"] = {{"starts", d.starts},    {"examined", d.examined},
                 {"read", d.frames},      {"classic", d.classicFrames},
                 {"fd", d.fdFrames},      {"switched", d.switchedFrames},
                 {"glitches", d.glitches}};
  const Confirmation& c = report.confirmation;
  if (c.decoded) {
    j["confirmation"] = {{"frames", c.frames}, {"complete", c.complete}, {"passed", c.passed}};
  } else {
    // A refused decode has `problem` in place of the counts, so its presence tells the two cases
    // apart.
    j["confirmation"] = {{"problem", c.problem}};
  }
  j["brsSwitch"] = d.brsSwitch ? RangeJson(*d.brsSwitch) : nlohmann::json(nullptr);
  j["nominalSamplePoint"] =
      d.nominalSamplePoint ? RangeJson(*d.nominalSamplePoint) : nlohmann::json(nullptr);
  j["settings"] = {{"headerRate", report.settings.headerRate},
                   {"dataRate", report.settings.dataRate},
                   {"inverted", report.settings.inverted}};
  j["decodeCommand"] = DecodeCommandLine(report);
  j["settingsString"] =
      c.settingsString.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.settingsString);
  return j;
}

} // namespace canfdhost
