/*
 * Parses the canfd command line, runs the one subcommand it names and turns the outcome into an
 * exit status. RunCanfd calls RunCommand, which answers parse errors itself and passes the chosen
 * command to ExitStatus, where exceptions become a message and a status. RunCanfd then flushes the
 * output, so that a failed write can still change the status.
 */
#include "Cli.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <new>
#include <string>

#include "CommonOptions.h"
#include "DbcCommand.h"
#include "DecodeCommand.h"
#include "DemoCommand.h"
#include "DetectCommand.h"
#include "HostError.h"
#include "OutputStream.h"
#include "PluginLoader.h"
#include "Progress.h"

namespace canfdhost {

namespace {

// The version, the subcommand rule and the examples of the help text.
void DescribeCanfd(CLI::App& app) {
  // CLI11 reports --version, like --help, by throwing a ParseError with exit code 0, which
  // RunCommand prints through app.exit.
  app.set_version_flag("--version",
                       std::string("canfd ") + CANFD_VERSION + "\nplug-in: " + DefaultPluginPath());
  // Exactly one subcommand; the last return in RunCommand relies on this.
  app.require_subcommand(1, 1);
  app.footer("Examples:\n"
             "  canfd demo\n"
             "  canfd demo --cycles 3 --write-vcd demo.vcd\n"
             "  canfd decode demo.vcd\n"
             "  canfd detect bus.sr\n"
             "  canfd decode bus.sr --channel CAN_L --header-rate 1M --data-rate 2M\n"
             "  canfd decode bus.csv --channel rx --sample-rate 40M --format jsonl\n"
             "  canfd decode bus.vcd --format candump --pcap bus.pcap > bus.log\n"
             "  canfd decode bus.vcd --dbc vehicle.dbc\n"
             "  canfd dbc vehicle.dbc\n"
             "\nExit status: 0 done, 1 bad input or a failed decode, 2 a bad command line.");
}

// What `run` returns, or the exit status of what it throws, said on standard error: 2
// for a bad command line, 1 for everything else.
int ExitStatus(ProgressBar& bar, std::ostream& err, const std::function<int()>& run) {
  // Handlers are tried from the top, so std::exception must stay last or it would also take
  // std::bad_alloc. The bar draws on the same stream as the message and is therefore finished
  // first.
  try {
    return run();
  } catch (const UsageError& error) {
    bar.Finish();
    err << "canfd: error: " << error.what() << '\n';
    return 2;
  } catch (const std::bad_alloc&) {
    bar.Finish();
    err << "canfd: error: out of memory\n";
    return 1;
  } catch (const std::exception& error) {
    bar.Finish();
    err << "canfd: error: " << error.what() << '\n';
    return 1;
  }
}

// The argument structures are bound to the options by reference and read again by the command, so
// they live here for the whole run.
int RunCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
               const CliEnvironment& environment) {
  CLI::App app("Decodes CAN and CAN FD traffic from logic captures with the CAN_FD analyzer "
               "plug-in.",
               "canfd");
  DescribeCanfd(app);

  CommonArgs common;
  DemoArgs demo_args;
  CLI::App* demo_command = AddDemoCommand(app, common, demo_args);
  DecodeArgs decode_args;
  AddDecodeCommand(app, common, decode_args);
  DetectArgs detect_args;
  CLI::App* detect_command = AddDetectCommand(app, common, detect_args);
  DbcArgs dbc_args;
  CLI::App* dbc_command = AddDbcCommand(app, dbc_args);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version texts arrive here too, with exit code 0, and go to `out`; real parse errors
    // go to `err` with status 2.
    if (error.get_exit_code() == 0) {
      return app.exit(error, out, err);
    }
    err << "canfd: error: " << error.what() << " (see canfd --help)\n";
    return 2;
  }

  // Made only after the parse, which sets noProgress and times.
  ProgressBar bar(err, environment.stderrIsTerminal && !common.noProgress);
  if (common.times) {
    bar.ShowTimes();
  }
  return ExitStatus(bar, err, [&] {
    if (demo_command->parsed()) {
      return RunDemo(common, demo_args, out, err, bar);
    }
    if (detect_command->parsed()) {
      return RunDetect(common, detect_args, out, err, bar);
    }
    if (dbc_command->parsed()) {
      return RunDbc(dbc_args, out, err);
    }
    // One subcommand is required, so when it is none of the three above it is decode.
    return RunDecode(common, decode_args, out, err, bar);
  });
}

} // namespace

int RunCanfd(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
             const CliEnvironment& environment) {
  const int status = RunCommand(argc, argv, out, err, environment);
  // The last of a command's output, and the help and version texts, are written only
  // now; their failure must not pass for success either.
  out.flush();
  // A stream stays failed once a write has failed, so this also catches earlier losses. A status
  // that is already nonzero is kept, as its error has been reported.
  if (!out && status == 0) {
    err << "canfd: error: " << OutputFailure(out) << '\n';
    return 1;
  }
  return status;
}

} // namespace canfdhost
