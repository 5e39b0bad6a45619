/*
 * Takes an analyzer from user options to finished results through the host library's interface. A
 * settings string, if there is one, has to be loaded before ApplySettings, which overwrites just
 * the controls the request names and reads back what was accepted. Those accepted values tell
 * HoldRecessiveTail the bit time and the idle polarity; it changes the capture, so it belongs
 * before RunAnalysis, which takes the capture as const. HostReports gathers what the library
 * reports meanwhile, and LoadSettingsString relies on it to notice a refusal. Failures surface as
 * exceptions.
 */
#include "DecodeDriver.h"

#include <system_error>

#include "AnalyzerSettingInterface.h"
#include "AnalyzerSettings.h"
#include "HostError.h"
#include "SettingsString.h"

namespace canfdhost {

// The handler captures `this` and the replaced handler is put back on destruction, so overlapping
// instances must be destroyed in reverse order of creation. The lock lets reports arrive on one
// thread while another takes them.
HostReports::HostReports() {
  previous = AnalyzerHelpers::SetReportHandler([this](HostReportKind kind, const char* message) {
    std::lock_guard<std::mutex> lock(mutex);
    (kind == HostReportKind::Assertion ? assertions : fileErrors)
        .emplace_back(message != nullptr ? message : "");
  });
}

HostReports::~HostReports() {
  AnalyzerHelpers::SetReportHandler(previous);
}

// Swapping under the lock empties the member, so each report is handed out once and the next call
// returns just what came later.
std::vector<std::string> HostReports::TakeAssertions() {
  std::vector<std::string> taken;
  std::lock_guard<std::mutex> lock(mutex);
  taken.swap(assertions);
  return taken;
}

std::vector<std::string> HostReports::TakeFileErrors() {
  std::vector<std::string> taken;
  std::lock_guard<std::mutex> lock(mutex);
  taken.swap(fileErrors);
  return taken;
}

// The device is 1 for every signal; CheckSettingsFields expects the same device in a settings
// string's channel field.
Channel HostChannel(U32 signal_index) {
  return Channel(1, signal_index, DigitalChannel);
}

namespace {

struct Controls {
  AnalyzerSettings* settings;
  AnalyzerSettingInterfaceChannel* channel;
  AnalyzerSettingInterfaceInteger* headerRate;
  AnalyzerSettingInterfaceInteger* dataRate;
  AnalyzerSettingInterfaceBool* inverted;
};

// The four controls in the order the plug-in shows them: channel, header rate, data
// rate, inversion.
Controls FindControls(Analyzer& analyzer) {
  AnalyzerSettings* settings = analyzer.GetAnalyzerSettings();
  if (settings == nullptr) {
    throw InputError("the plug-in's analyzer has no settings");
  }
  const auto& interfaces = settings->GetInterfaces();
  // The size test comes first so that no missing element is read, and the kind tests are what
  // justify the unchecked static_casts below.
  if (interfaces.size() < 4 || interfaces[0]->GetKind() != SettingInterfaceKind::ChannelChoice ||
      interfaces[1]->GetKind() != SettingInterfaceKind::Integer ||
      interfaces[2]->GetKind() != SettingInterfaceKind::Integer ||
      interfaces[3]->GetKind() != SettingInterfaceKind::Boolean) {
    throw InputError("the plug-in's settings do not have the controls channel, header rate, "
                     "data rate and inversion");
  }
  return Controls{settings, static_cast<AnalyzerSettingInterfaceChannel*>(interfaces[0]),
                  static_cast<AnalyzerSettingInterfaceInteger*>(interfaces[1]),
                  static_cast<AnalyzerSettingInterfaceInteger*>(interfaces[2]),
                  static_cast<AnalyzerSettingInterfaceBool*>(interfaces[3])};
}

// The control itself judges the range; `option` only names the culprit in the message.
void SetRate(AnalyzerSettingInterfaceInteger& control, const char* option, S64 value) {
  if (!control.SetIntegerFromUser(value)) {
    throw InputError(std::string(option) + " " + std::to_string(value) + " is outside " +
                     std::to_string(control.GetMin()) + " to " + std::to_string(control.GetMax()) +
                     " (" + control.GetTitle() + ")");
  }
}

} // namespace

U32 LoadSettingsString(Analyzer& analyzer, const std::string& text, HostReports& reports) {
  const Controls controls = FindControls(analyzer);
  // Drops assertions left from earlier work, so that those taken after the load can only stem from
  // this string.
  reports.TakeAssertions();
  controls.settings->LoadFromString(text.c_str());
  const std::vector<std::string> complaints = reports.TakeAssertions();
  if (!complaints.empty()) {
    throw InputError("--settings: the plug-in refused the settings string: " + complaints.front());
  }
  return CheckSettingsFields(
      text,
      {controls.headerRate->GetMin(), controls.headerRate->GetMax(),
       controls.headerRate->GetTitle()},
      {controls.dataRate->GetMin(), controls.dataRate->GetMax(), controls.dataRate->GetTitle()});
}

AcceptedSettings ApplySettings(Analyzer& analyzer, const Channel& channel,
                               const DecoderRequest& request) {
  const Controls controls = FindControls(analyzer);
  controls.channel->SetChannel(channel);
  if (request.headerRate) {
    SetRate(*controls.headerRate, "--header-rate", *request.headerRate);
  }
  if (request.dataRate) {
    // A header rate of 500000 alone also sets the data rate to 500000. With a settings string the
    // data rate loaded from it stays instead.
    SetRate(*controls.dataRate, "--data-rate", *request.dataRate);
  } else if (request.headerRate && !request.settingsString) {
    SetRate(*controls.dataRate, "--data-rate (following --header-rate)", *request.headerRate);
  }
  if (request.inverted) {
    controls.inverted->SetValue(*request.inverted);
  }
  if (!controls.settings->ApplyInterfaceValues()) {
    throw InputError(std::string("the plug-in refused the settings: ") +
                     controls.settings->GetErrorText());
  }
  AcceptedSettings accepted;
  // Read after the apply, so that the caller sees what the controls hold rather than what was
  // requested.
  accepted.channel = controls.channel->GetChannel();
  accepted.headerRate = static_cast<U32>(controls.headerRate->GetInteger());
  accepted.dataRate = static_cast<U32>(controls.dataRate->GetInteger());
  accepted.inverted = controls.inverted->GetValue();
  const char* saved = controls.settings->SaveToString();
  accepted.settingsString = saved != nullptr ? saved : "";
  return accepted;
}

void HoldRecessiveTail(ChannelCapture& line, const AcceptedSettings& settings, U32 sample_rate,
                       U32 bits) {
  if (bits == 0 || settings.headerRate == 0) {
    return;
  }
  // Each edge flips the level, so an even number of edges ends at the initial level and an odd
  // number at its inverse.
  const BitState last_level =
      line.EdgeCount() % 2 == 0 ? line.initialState : InvertBitState(line.initialState);
  const BitState recessive = settings.inverted ? LowLevel : HighLevel;
  if (last_level != recessive) {
    return;
  }
  // Rounds up to whole samples: 11 bits at 10000000 samples/s and 3000000 bit/s are 36.67 samples,
  // giving 37. The cast widens the product before it can overflow 32 bits.
  const U64 samples =
      (static_cast<U64>(bits) * sample_rate + settings.headerRate - 1) / settings.headerRate;
  // Saturates at the largest U64 instead of wrapping round to a small sample number.
  line.lastSample = samples > ~U64{0} - line.lastSample ? ~U64{0} : line.lastSample + samples;
}

AnalyzerResults& RunAnalysis(Analyzer& analyzer, const Channel& channel,
                             std::shared_ptr<const ChannelCapture> line, U32 sample_rate,
                             U64 trigger_sample, std::function<void(U64)> progress,
                             AnalyzerResults::CommitObserver* observer, bool keep_markers,
                             AnalysisThread thread) {
  analyzer.SetupResults();
  AnalyzerResults* results = analyzer.GetAnalyzerResults();
  if (results == nullptr) {
    throw InputError("the plug-in set up no results");
  }
  // The observer is shown this analysis' commits and no later ones.
  results->SetCommitObserver(channel, observer);
  results->SetMarkersKept(keep_markers);
  // The destructor detaches the observer on every way out, exceptions included. It holds `channel`
  // by reference, which is fine as the caller's object outlives the call.
  struct Unobserve {
    AnalyzerResults& store;
    const Channel& channel;
    ~Unobserve() { store.SetCommitObserver(channel, nullptr); }
  } unobserve{*results, channel};
  analyzer.SetSampleRate(sample_rate);
  analyzer.SetTriggerSample(trigger_sample);
  analyzer.SetChannelCapture(channel, std::move(line));
  analyzer.SetProgressCallback(std::move(progress));
  bool started = false;
  AnalysisEnd end = AnalysisEnd::NotStarted;
  if (thread == AnalysisThread::Calling) {
    end = analyzer.RunAnalysis();
  } else {
    // If StartAnalysis throws std::system_error, `started` stays false, so the fallback's result
    // is kept and the wait below is skipped.
    try {
      started = analyzer.StartAnalysis();
      if (!started) {
        throw InputError("the analysis could not be started");
      }
    } catch (const std::system_error&) {
      // No thread to be had (a process or memory limit): the analysis runs on this one.
      end = analyzer.RunAnalysis();
    }
  }
  if (started) {
    end = analyzer.WaitForAnalysis();
  }
  // Only Failed becomes an exception; with any other end the caller gets the analyzer's own
  // results object, not a copy.
  if (end == AnalysisEnd::Failed) {
    throw InputError("the analysis failed: " + analyzer.GetFailureText());
  }
  return *results;
}

} // namespace canfdhost
