// `canfd dbc FILE...`: what each CAN database file was read as.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace CLI {
class App;
} // namespace CLI

namespace canfdhost {

struct DbcArgs {
  std::vector<std::string> files;
};

// Adds the subcommand to `app`, filling `args` when it is parsed.
CLI::App* AddDbcCommand(CLI::App& app, DbcArgs& args);
// Returns the exit status; throws DbcError for a file it cannot read, OutputError.
int RunDbc(const DbcArgs& args, std::ostream& out, std::ostream& err);

} // namespace canfdhost
