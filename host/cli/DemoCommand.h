// `canfd demo`: the plug-in's own simulated bus, decoded by a fresh analyzer.
#pragma once

#include <iosfwd>
#include <string>

#include "AnalyzerTypes.h"
#include "CommonOptions.h"
#include "Progress.h"

namespace canfdhost {

struct DemoArgs {
  U64 cycles = 1;
  U64 samples = 0;
  std::string writeVcd;
};

// Adds the subcommand to `app`, filling `args` and `common` when it is parsed.
CLI::App* AddDemoCommand(CLI::App& app, CommonArgs& common, DemoArgs& args);
// Returns the exit status; throws what the decode throws.
int RunDemo(const CommonArgs& args, const DemoArgs& demo, std::ostream& out, std::ostream& err,
            ProgressBar& bar);

} // namespace canfdhost
