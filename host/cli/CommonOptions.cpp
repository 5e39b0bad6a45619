/*
 * Binds the command line options shared by the host's commands to the fields of one CommonArgs and
 * turns what was parsed into the values the rest of the program works with. AddCommonOptions
 * registers the options, and CLI11 fills the struct by reference while it parses, so the struct
 * must stay in place until parsing is over. After that, MakeRequest, MakeOutputOptions and the
 * thread functions read it without changing it. Limits on a single value sit in the validators at
 * registration, while rules that span several options are kept in CheckOutputOptions. Values
 * refused here are reported as a UsageError.
 */
#include "CommonOptions.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Capture.h"
#include "HostError.h"
#include "OutputPaths.h"
#include "UsableCpus.h"

namespace canfdhost {

namespace {

// A whole number, optionally with a k, M or G multiplier and a unit: "500000",
// "500k", "2.5M", "40MHz", "1Mbit/s".
bool ParseQuantity(std::string text, S64& value) {
  // The unit goes first because the multiplier stands before it: "1Mbit/s" becomes "1M", then 1
  // with a factor of 1e6. At most one unit is taken off, and a text that is nothing but a unit
  // keeps it, to be refused by the character check below.
  for (const char* unit : {"bit/s", "bps", "Hz"}) {
    const std::size_t length = std::strlen(unit);
    if (text.size() > length && text.compare(text.size() - length, length, unit) == 0) {
      text.resize(text.size() - length);
      break;
    }
  }
  long double factor = 1;
  if (!text.empty()) {
    // Only k may be written in either case. A small m or g falls through with factor 1 and stays
    // in the text, where the character check turns it down.
    switch (text.back()) {
    case 'k':
    case 'K':
      factor = 1e3L;
      break;
    case 'M':
      factor = 1e6L;
      break;
    case 'G':
      factor = 1e9L;
      break;
    default:
      break;
    }
    if (factor != 1) {
      text.pop_back();
    }
  }
  // strtold alone would also take leading blanks, hexadecimal numbers, "inf" and "nan"; this list
  // of characters keeps them out. It lets exponents through, so "5e5" is 500000. A lone "k" is
  // empty by now and is refused here too.
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
    return false;
  }
  char* end = nullptr;
  // strtold sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  const long double number = std::strtold(text.c_str(), &end) * factor;
  // The end pointer catches texts such as "1.2.3", of which strtold reads only the front. The 9e18
  // limit lies just below the largest S64 (about 9.22e18), so llround cannot overflow. The
  // tolerance forgives rounding in the multiplication but not real fractions: "2.5M" gives
  // 2500000, while "1.2345k" is 1234.5 and is refused.
  if (end != text.c_str() + text.size() || errno != 0 || !std::isfinite(number) ||
      std::fabs(number) > 9e18L || std::fabs(number - std::round(number)) > 1e-6L) {
    return false;
  }
  // Written only on success: a refused text leaves the caller's value as it was. The sign is not
  // checked here, so "-5" gives -5.
  value = static_cast<S64>(std::llround(number));
  return true;
}

// An empty text means the option was not given and yields no value, which is different from a rate
// of 0. The option's name is passed in only to be put in the error messages. Negative numbers are
// returned as they are; a caller that cannot use them has to refuse them itself, as
// SampleRateOption does.
std::optional<S64> RateOption(const std::string& text, const char* option) {
  if (text.empty()) {
    return std::nullopt;
  }
  S64 value = 0;
  if (text == "auto") {
    // decode takes `auto` out before it gets here: only a line can show its rates.
    throw UsageError(std::string(option) + " auto: the rates are found from a capture, "
                                           "so only decode takes auto");
  }
  if (!ParseQuantity(text, value)) {
    throw UsageError(std::string(option) + ": '" + text +
                     "' is not a whole number (500000, 500k, 2M)");
  }
  return value;
}

} // namespace

std::optional<U32> SampleRateOption(const std::string& text) {
  const std::optional<S64> rate = RateOption(text, "--sample-rate");
  if (!rate) {
    return std::nullopt;
  }
  // Tested before the cast to U64 below, which would turn a negative rate into a huge one and
  // report it as too high.
  if (*rate <= 0) {
    throw UsageError("--sample-rate must be greater than 0, not " + text);
  }
  // Compared at full width, before the narrowing to U32: 5G cast first would wrap to 705032704 and
  // could pass for a valid rate.
  if (static_cast<U64>(*rate) > kMaxSampleRate) {
    throw UsageError("--sample-rate " + text + " is above the highest rate the host handles, " +
                     std::to_string(kMaxSampleRate) + " Hz");
  }
  return static_cast<U32>(*rate);
}

// Fields of the request are set only for options that were given, so an unset one stays
// distinguishable from a chosen value.
DecoderRequest MakeRequest(const CommonArgs& args) {
  DecoderRequest request;
  request.headerRate = RateOption(args.headerRate, "--header-rate");
  request.dataRate = RateOption(args.dataRate, "--data-rate");
  // Three states come out of two flags: --inverted gives true, --not-inverted gives false, and
  // neither leaves the polarity open. Since the flags exclude each other at parsing, args.inverted
  // alone tells which of them was given.
  if (args.inverted || args.notInverted) {
    request.inverted = args.inverted;
  }
  // Goes by the flag set during parsing and not by whether the string is empty, so the two cases
  // are not mixed up.
  if (args.haveSettings) {
    request.settingsString = args.settings;
  }
  return request;
}

OutputOptions MakeOutputOptions(const CommonArgs& args) {
  OutputOptions options;
  // Names not listed end up as Hexadecimal, "hex" among them. A base added to the --base validator
  // must be added here as well, or it would silently print as hex.
  options.base = args.base == "dec"        ? Decimal
                 : args.base == "bin"      ? Binary
                 : args.base == "ascii"    ? ASCII
                 : args.base == "asciihex" ? AsciiHex
                                           : Hexadecimal;
  options.format = args.format;
  options.markers = args.markers;
  options.checkOnce = args.checkOnce;
  return options;
}

// Run this after parsing and before any output is opened. It collects the files that would be
// written, refuses paths that clash with each other or with the capture, then option combinations
// that make no sense together, and tries the paths themselves last. The first problem found is
// thrown, so a user sees one at a time.
void CheckOutputOptions(const CommonArgs& args, const std::string& capture,
                        const std::string& vcd_file) {
  std::vector<OutputTarget> targets;
  if (!args.exportFile.empty()) {
    targets.push_back({"--export", args.exportFile, "export file"});
  }
  if (!args.htmlFile.empty()) {
    targets.push_back({"--html", args.htmlFile, "HTML page"});
  }
  if (!args.pcapFile.empty()) {
    targets.push_back({"--pcap", args.pcapFile, "pcap file"});
  }
  if (!args.ascFile.empty()) {
    targets.push_back({"--asc", args.ascFile, "ASC log"});
  }
  if (!args.blfFile.empty()) {
    targets.push_back({"--blf", args.blfFile, "BLF file"});
  }
  if (!args.trcFile.empty()) {
    targets.push_back({"--trc", args.trcFile, "TRC trace"});
  }
  if (!vcd_file.empty()) {
    targets.push_back({"--write-vcd", vcd_file, "VCD file"});
  }
  // An empty result means no clash; otherwise the text is the finished message for the user.
  const std::string clash = SameFileClash(targets, capture);
  if (!clash.empty()) {
    throw UsageError(clash);
  }
  const bool control_byte = std::any_of(args.iface.begin(), args.iface.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
    // negative there and count as control bytes.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  // A candump line has the form "(time) interface id#data", so a blank, a parenthesis or '#'
  // inside the name would make the line unreadable. The name is checked whatever the format.
  if (args.iface.empty() || control_byte || args.iface.find_first_of(" ()#") != std::string::npos) {
    throw UsageError("--iface: '" + args.iface +
                     "' is not an interface name (no blanks, parentheses or '#')");
  }
  // BusRequestOf stands first in the condition, so a malformed filter or window is reported here
  // for every format, not just for candump.
  if (BusRequestOf(args).stats && args.format == OutputFormat::Candump) {
    throw UsageError("--stats and --stats-only print text that a candump log cannot hold; use "
                     "them with --format table or jsonl");
  }
  if (args.checkOnce && args.format != OutputFormat::Jsonl) {
    throw UsageError("--check-once shortens JSON lines; use it with --format jsonl");
  }
  if (args.onlyErrors && args.format == OutputFormat::Candump) {
    throw UsageError("--only-errors lists the records of failing frames, which a candump log "
                     "leaves out; use it with --format table or jsonl");
  }
  // Left until the combinations above have passed, so a command line refused for its options never
  // gets as far as its files.
  for (const OutputTarget& target : targets) {
    CheckWritable(target);
  }
}

unsigned ThreadCount(const CommonArgs& args) {
  // More analyzers than the processors this process may use only cost memory: each has
  // its store, and the line is cut into four pieces per analyzer.
  const unsigned cpus = UsableCpus();
  // 0 stands for "not given", which the option itself cannot produce as its range starts at 1.
  // With 4 usable processors, --threads 16 gives 4, --threads 2 gives 2 and no option gives 4.
  return args.threads > 0 ? std::min(args.threads, cpus) : cpus;
}

unsigned ReadThreads(const CommonArgs& args) {
  // Unlike ThreadCount, this passes "not given" on as 0, so the reading side can tell a chosen
  // number from none.
  return args.threads > 0 ? ThreadCount(args) : 0;
}

// CLI11 adds a validator's description to the option's type in the help text. Blanking it leaves
// just the type_name given beside it, and the check itself still works.
CLI::Validator Quiet(CLI::Validator validator) {
  validator.description("");
  return validator;
}

namespace {

// The bit rates and the polarity of the line.
void AddLineOptions(CLI::App& command, CommonArgs& args) {
  // Both rates are stored as text, since they may carry a multiplier, a unit or the word "auto";
  // numbers are made of them later, in RateOption.
  command
      .add_option("--header-rate", args.headerRate,
                  "Bit rate of the arbitration phase in bit/s, e.g. 500000 or 500k; decode "
                  "also takes 'auto': found from the line, as it is when neither rate nor "
                  "--settings is given (demo: the plug-in's, 1000000)")
      ->type_name("BPS");
  command
      .add_option("--data-rate", args.dataRate,
                  "Bit rate of the data phase of CAN FD frames, a whole multiple of the "
                  "header rate, or 'auto' (default: the header rate; found with it when that "
                  "is found)")
      ->type_name("BPS");
  CLI::Option* inverted = command.add_flag(
      "--inverted", args.inverted,
      "The line is CAN High, recessive low (default: decode finds it with the rates when it "
      "finds those; otherwise not inverted, as a transceiver's RX pin)");
  command
      .add_flag("--not-inverted", args.notInverted,
                "Not inverted, also when a --settings string says otherwise")
      ->excludes(inverted);
}

// What the records are printed as, and which.
void AddRecordOptions(CLI::App& command, CommonArgs& args) {
  command.add_option("--base", args.base, "Number base of the decoded values (default: hex)")
      ->check(Quiet(CLI::IsMember({"dec", "hex", "bin", "ascii", "asciihex"})))
      ->type_name("dec|hex|bin|ascii|asciihex");
  // The names --format takes, and what each stands for.
  static const std::vector<std::pair<std::string, OutputFormat>> kFormats = {
      {"table", OutputFormat::Table},
      {"jsonl", OutputFormat::Jsonl},
      {"candump", OutputFormat::Candump}};
  std::vector<std::string> format_names;
  format_names.reserve(kFormats.size());
  // A local list is enough for the names, because IsMember keeps its own copy. The table has to be
  // static: the callback below reads it during parsing, after this function has returned.
  for (const auto& format : kFormats) {
    format_names.push_back(format.first);
  }
  command
      .add_option_function<std::string>(
          "--format",
          [&args](const std::string& name) {
            // The validator has already refused unknown names by the time this runs, so one entry
            // matches. Both take their names from the same table, so a new format needs one entry
            // there, plus the type_name text.
            for (const auto& format : kFormats) {
              if (format.first == name) {
                args.format = format.second;
              }
            }
          },
          "table: one line per record (time, packet, frame check, text) and a "
          "summary; jsonl: one JSON object per record; candump: the can-utils log "
          "format, one line per received frame, time counted from the capture's "
          "first sample (default: table)")
      ->check(Quiet(CLI::IsMember(format_names)))
      ->type_name("table|jsonl|candump");
  command.add_flag("--markers", args.markers,
                   "Also list the bit markers (sampling points, stuff bits marked apart) after "
                   "the records");
  command.add_flag("--only-errors", args.onlyErrors,
                   "List only the records (and markers) of frames that fail a check or are "
                   "cut short, and error frames of no frame; the summary still counts all");
  command.add_flag("--check-once", args.checkOnce,
                   "With --format jsonl: write each frame's \"check\" object only in the line "
                   "of its first record, leaving the field out of its other records' lines (a "
                   "line without it belongs to the frame of the line before); records of no "
                   "frame keep \"check\":null. The lines are about half as long");
}

// The logs and files written beside the records.
void AddFileOptions(CLI::App& command, CommonArgs& args) {
  // Registered with no check of its own; the characters allowed in the name are tested in
  // CheckOutputOptions.
  command
      .add_option("--iface", args.iface,
                  "The interface name written in candump lines (default: can0)")
      ->type_name("NAME");
  command
      .add_option("--pcap", args.pcapFile,
                  "Also write the received frames as a pcap file (link type "
                  "LINKTYPE_CAN_SOCKETCAN) for Wireshark, time counted from the capture's first "
                  "sample")
      ->type_name("FILE.pcap");
  command
      .add_option("--asc", args.ascFile,
                  "Also write the received frames as a Vector ASC log (hex, absolute time "
                  "stamps from the capture's first sample)")
      ->type_name("FILE.asc");
  command
      .add_option("--blf", args.blfFile,
                  "Also write the received frames as a Vector BLF file (zlib-compressed, "
                  "time stamps in nanoseconds from the capture's first sample)")
      ->type_name("FILE.blf");
  command
      .add_option("--trc", args.trcFile,
                  "Also write the received frames as a PEAK TRC trace of version 2.1 (time "
                  "offsets in milliseconds from the capture's first sample)")
      ->type_name("FILE.trc");
  command.add_flag("--log-errors", args.logErrors,
                   "Also write the error frames into every log (candump, pcap, ASC, BLF, TRC), "
                   "at the first bit of their error flag");
  command
      .add_option("--log-channel", args.logChannel,
                  "The channel number of the bus in the ASC, BLF and TRC logs (default: 1)")
      ->check(Quiet(CLI::Range(1u, 255u)))
      ->type_name("N");
  command
      .add_option("--export", args.exportFile,
                  "Also write the plug-in's CSV export file, one row per frame")
      ->type_name("FILE.csv");
  command
      .add_option("--html", args.htmlFile,
                  "Also write a self-contained web page: the line with a bubble over every "
                  "record and the bit marks, zoomable, and the record table with a filter")
      ->type_name("FILE.html");
}

// The settings string, the tail hold, the plug-in, the threads and progress.
void AddRunOptions(CLI::App& command, CommonArgs& args) {
  // The each callback runs only when the option is passed a value, which is how MakeRequest learns
  // that the string was given.
  command
      .add_option("--settings", args.settings,
                  "Start from this settings string (as --print-settings prints it); "
                  "--header-rate, --data-rate and --inverted still override it")
      ->type_name("STRING")
      ->each([&args](const std::string&) { args.haveSettings = true; });
  command.add_flag("--print-settings", args.printSettings,
                   "Print the plug-in's settings string for these options and stop");
  command
      .add_option("--tail-bits", args.tailBits,
                  "A line that ends recessive is held so for this many header bit times "
                  "after its last sample, so that a frame ending right there is complete; "
                  "0 turns this off (default: 10)")
      ->check(Quiet(CLI::Range(0u, 1000u)))
      ->type_name("N");
  command
      .add_option("--plugin", args.plugin,
                  "The analyzer plug-in to load (default: the one installed with canfd, "
                  "else the one built with it)")
      ->type_name("PATH");
  // The range starts at 1 to keep 0 free as the mark for "not given" that ThreadCount and
  // ReadThreads rely on.
  command
      .add_option("--threads", args.threads,
                  "Decode and print a long capture with this many analyzers at once, the "
                  "line cut in long idle stretches, and read, print and count it with as "
                  "many threads; 1 does each in one (default: one per processor canfd may "
                  "use: those it may run on (taskset, cpuset), fewer under a cgroup CPU "
                  "quota, rounded up; never more than that; the export file and the page "
                  "are always made by one analyzer)")
      ->check(Quiet(CLI::Range(1u, 1024u)))
      ->type_name("N");
  command.add_flag("--times", args.times,
                   "Write how long each step took (reading, decoding, printing, ...) on "
                   "standard error");
  command.add_flag("--no-progress", args.noProgress,
                   "No progress bar (it is drawn only when standard error is a terminal)");
  AddBusOptions(command, args.bus);
}

// The CAN databases whose signals the outputs show.
void AddDatabaseOptions(CLI::App& command, CommonArgs& args) {
  // A vector option in CLI11 would go on taking the arguments that follow it, so in "--dbc a.dbc
  // CAPTURE" the capture would be read as a second database. With extra arguments off, each --dbc
  // takes one file. The pointer is kept so that the two options below can be refused without a
  // database.
  CLI::Option* dbc_files =
      command
          .add_option("--dbc", args.dbcFiles,
                      "Show the signals of each frame from this CAN database (DBC file); may "
                      "be given more than once, the first file that defines an identifier wins. "
                      "Only frames that pass their checks show signals")
          ->type_name("FILE")
          ->allow_extra_args(false);
  command
      .add_option("--dbc-mask", args.dbcMask,
                  "Match 29-bit identifiers with the databases' by these bits only, e.g. "
                  "0x3FFFF00 for J1939's PGN (default: all 29)")
      ->type_name("MASK")
      ->needs(dbc_files);
  command
      .add_flag("--no-value-tables", args.noValueTables,
                "Print signals as numbers, without the databases' value-table texts")
      ->needs(dbc_files);
}

} // namespace

// The order of these calls is the order in which the help lists the options.
void AddCommonOptions(CLI::App& command, CommonArgs& args) {
  AddLineOptions(command, args);
  AddRecordOptions(command, args);
  AddFileOptions(command, args);
  AddRunOptions(command, args);
  AddDatabaseOptions(command, args);
}

// Reads the bus options anew at each call and rethrows a FilterError as a UsageError with the same
// text, so callers handle one kind of error for the whole command line.
BusRequest BusRequestOf(const CommonArgs& args) {
  try {
    return ReadBusRequest(args.bus);
  } catch (const FilterError& error) {
    throw UsageError(error.what());
  }
}

} // namespace canfdhost
