// `canfd detect CAPTURE`: the bit rates, polarity and switch point found from one signal
// of a capture file; and the same detection for `canfd decode` with rates left to `auto`.
#pragma once

#include <iosfwd>
#include <string>

#include "Capture.h"
#include "CommonOptions.h"
#include "DecodeDriver.h"
#include "Progress.h"

namespace canfdhost {

struct DetectArgs {
  std::string capture;
  std::string channel;
  std::string inputFormat = "auto";
  std::string format = "text";
};

// Adds the subcommand to `app`, filling `args` and `common` when it is parsed.
CLI::App* AddDetectCommand(CLI::App& app, CommonArgs& common, DetectArgs& args);
// Returns the exit status; throws InputError (status 1) when nothing is detected.
int RunDetect(const CommonArgs& common, const DetectArgs& args, std::ostream& out,
              std::ostream& err, ProgressBar& bar);

// The format named by --input-format (auto, vcd, csv, sr).
CaptureFormat InputFormatOption(const std::string& name);

// Whether decode finds its rates from the line: one of them is `auto`, or neither rate
// nor a settings string is given (`implicit`).
struct AutoRates {
  bool detect = false;
  bool implicit = false;
};
AutoRates AutoRatesOf(const CommonArgs& args);
// `args` with `auto` rates left out, for MakeRequest.
CommonArgs WithoutAutoRates(const CommonArgs& args);
// Sets the rates left to `auto` (and, unless the user named it, the polarity) in
// `request` from the line, and says on `err` what it found. Where nothing is found it
// throws InputError, or, when the rates were left out rather than asked for, warns and
// leaves the request as it is.
void DetectRequest(DecoderRequest& request, const CommonArgs& args, const AutoRates& rates,
                   const Capture& capture, const std::string& file, std::ostream& err,
                   ProgressBar& bar);

} // namespace canfdhost
