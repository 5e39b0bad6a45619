// `canfd decode CAPTURE`: one signal of a capture file, decoded.
#pragma once

#include <iosfwd>
#include <string>

#include "CommonOptions.h"
#include "Progress.h"

namespace canfdhost {

struct DecodeArgs {
  std::string capture;
  std::string channel;
  std::string inputFormat = "auto";
  bool listChannels = false;
};

// Adds the subcommand to `app`, filling `args` and `common` when it is parsed.
CLI::App* AddDecodeCommand(CLI::App& app, CommonArgs& common, DecodeArgs& args);
// Returns the exit status; throws what the decode throws.
int RunDecode(const CommonArgs& args, const DecodeArgs& decode, std::ostream& out,
              std::ostream& err, ProgressBar& bar);

} // namespace canfdhost
