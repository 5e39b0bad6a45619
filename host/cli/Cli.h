// The canfd command line: `canfd demo` and `canfd decode CAPTURE`.
#pragma once

#include <ostream>

namespace canfdhost {

struct CliEnvironment {
  bool stderrIsTerminal = false; // progress bars only on a terminal
};

// Exit status: 0 done, 1 bad input or a failed decode, 2 a bad command line.
int RunCanfd(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
             const CliEnvironment& environment);

} // namespace canfdhost
