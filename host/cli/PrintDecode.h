// A decoded line, printed and written: the records (table, JSON lines or candump log),
// the summaries, and every file the options ask for.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "AnalyzerChannelData.h"
#include "CommonOptions.h"
#include "DecodeDriver.h"
#include "PluginLoader.h"
#include "Progress.h"
#include "SignalDatabase.h"
#include "SplitDecode.h"

namespace canfdhost {

struct Line {
  ChannelCapture capture;
  U32 sampleRate = 0;
  U64 triggerSample = 0;
  std::string source;   // named in warnings
  std::string signal;   // named on the HTML page
  U64 recordedLast = 0; // the last sample recorded, before any recessive tail
};

std::unique_ptr<Plugin> LoadPlugin(const CommonArgs& args);

// What the plug-in reported while it ran, as warnings on standard error.
void WarnOfPluginReports(HostReports& reports, std::ostream& err);
// Standard output once everything is written to it. Throws OutputError.
void FlushOutput(std::ostream& out);

// The CAN databases of --dbc, read before anything is decoded; their warnings go to
// standard error. Null without --dbc.
std::unique_ptr<const dbc::SignalDatabase> LoadDatabases(const CommonArgs& args, std::ostream& err);

// The pieces the line is decoded in, none when one analyzer takes the whole line: more
// than one when it is long, even on one thread (the pieces are then decoded one after
// the other, and each piece's records are let go once printed, where one analysis
// would hold all of them until the end), or when --threads asks for several. `minimum`
// is the analyzer's minimum sample rate.
std::vector<PieceSpan> PiecesToDecode(const Line& line, const AcceptedSettings& accepted,
                                      const CommonArgs& args, U32 minimum);

// Decodes the line with `analyzer` (in pieces on several threads when it is long and
// nothing asks for one analysis) and prints and writes what the options ask for.
// Returns the exit status.
int DecodeAndPrint(const Plugin& plugin, Analyzer& analyzer, const AcceptedSettings& accepted,
                   Line line, const CommonArgs& args, std::ostream& out, std::ostream& err,
                   ProgressBar& bar, HostReports& reports, const dbc::SignalDatabase* database);

} // namespace canfdhost
