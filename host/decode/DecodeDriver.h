// Drives one analyzer through the host library's interface, as the host application
// does: settings through the controls, results set-up, the worker thread over a capture.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Analyzer.h"
#include "AnalyzerHelpers.h"

namespace canfdhost {

// While it lives, collects what the host library reports (the plug-in's assertions,
// files that could not be opened) instead of letting it go to standard error.
class HostReports {
public:
  HostReports();
  ~HostReports();
  HostReports(const HostReports&) = delete;
  HostReports& operator=(const HostReports&) = delete;

  std::vector<std::string> TakeAssertions();
  std::vector<std::string> TakeFileErrors();

private:
  std::mutex mutex;
  std::vector<std::string> assertions;
  std::vector<std::string> fileErrors;
  AnalyzerHelpers::ReportHandler previous;
};

// What the user asked for; unset values keep what the controls show.
struct DecoderRequest {
  std::optional<S64> headerRate;
  std::optional<S64> dataRate;
  std::optional<bool> inverted;
  std::optional<std::string> settingsString;
};

// The settings as accepted, read back from the controls.
struct AcceptedSettings {
  Channel channel;
  U32 headerRate = 0;
  U32 dataRate = 0;
  bool inverted = false;
  std::string settingsString;
};

// The channel the host gives the index-th signal of a capture.
Channel HostChannel(U32 signal_index);

// Restores a settings string. Returns the index of the host channel it names. Throws
// InputError when the plug-in reports the string as not its own, UsageError when a
// field is missing or malformed (which the plug-in would keep at its previous value).
U32 LoadSettingsString(Analyzer& analyzer, const std::string& text, HostReports& reports);

// Sets the controls (channel, header rate, data rate, inversion) and applies them.
// Without a settings string an unset data rate follows the header rate. Throws
// InputError with the control's range or the plug-in's own refusal text.
AcceptedSettings ApplySettings(Analyzer& analyzer, const Channel& channel,
                               const DecoderRequest& request);

// A line that ends recessive is taken to stay so for `bits` header bit times, so that
// a frame whose end of frame reaches the last sample is decoded complete.
void HoldRecessiveTail(ChannelCapture& line, const AcceptedSettings& settings, U32 sample_rate,
                       U32 bits);

// Where RunAnalysis runs the worker: on a thread of its own, as the host application
// runs it, or on the calling thread (one of the host's own worker threads, which then
// need not start a thread for every piece of a line).
enum class AnalysisThread { Own, Calling };

// SetupResults, the capture, the worker thread until it has consumed the capture.
// `observer`, when given, is shown every commit of the analysis (with the markers of
// `channel`) as it is made. Without `keep_markers` the store holds no markers (the
// observer still sees them). Throws InputError when the analysis fails.
AnalyzerResults& RunAnalysis(Analyzer& analyzer, const Channel& channel,
                             std::shared_ptr<const ChannelCapture> line, U32 sample_rate,
                             U64 trigger_sample, std::function<void(U64)> progress,
                             AnalyzerResults::CommitObserver* observer = nullptr,
                             bool keep_markers = true, AnalysisThread thread = AnalysisThread::Own);

} // namespace canfdhost
