/*
 * Adds the dbc subcommand, which reads each given database file in turn and lists its contents on
 * the output, with the reader's warnings on standard error.
 */
#include "DbcCommand.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "DbcListing.h"
#include "DbcReader.h"
#include "HostError.h"
#include "PrintDecode.h"

namespace canfdhost {

CLI::App* AddDbcCommand(CLI::App& app, DbcArgs& args) {
  CLI::App* command = app.add_subcommand(
      "dbc", "Print what CAN database (DBC) files were read as: the messages with identifier "
             "and length, their signals with position, byte order, scaling, unit and "
             "multiplexing");
  command->add_option("FILE", args.files, "The DBC files")->required();
  return command;
}

int RunDbc(const DbcArgs& args, std::ostream& out, std::ostream& err) {
  for (const std::string& file : args.files) {
    // Files are read and listed one at a time, so if one throws, the listings before it have
    // already been written to `out`.
    const dbc::Database database = dbc::ReadDbcFile(file);
    for (const std::string& warning : database.warnings) {
      err << "canfd: warning: " << Printable(warning) << '\n';
    }
    dbc::ListDatabase(out, database);
  }
  // Flushed before 0 is returned, so that the status is not given while output is still buffered.
  FlushOutput(out);
  return 0;
}

} // namespace canfdhost
