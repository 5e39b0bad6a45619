// The options of decode and demo that ask about the bus rather than list its records:
// the statistics (--stats, --stats-only, --window, --sort, --stats-filtered) and the
// identifier and time filters of every output (--id, --not-id, --from, --to).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "BusStatistics.h"
#include "DecodeDriver.h"
#include "FrameFilter.h"
#include "HtmlReport.h"
#include "StatsReport.h"

namespace CLI {
class App;
}

namespace canfdhost {

struct BusArgs {
  bool stats = false;
  bool statsOnly = false;
  bool statsFiltered = false;
  std::string window = "1s";
  std::string sort = "id";
  std::vector<std::string> ids;
  std::vector<std::string> notIds;
  std::string from;
  std::string to;
};

void AddBusOptions(CLI::App& command, BusArgs& args);

// The options read. Throws FilterError for a form that cannot be read.
struct BusRequest {
  FrameFilter filter;
  bool stats = false;  // --stats or --stats-only
  bool records = true; // not --stats-only
  bool statsFiltered = false;
  double windowSeconds = 1;
  StatsSort sort = StatsSort::Id;
  bool Filtering() const { return filter.Active(); }
};
BusRequest ReadBusRequest(const BusArgs& args);

// What the statistics of one decode are measured over: `recorded_last` is the capture's
// last sample before any recessive tail was added.
StatsConfig MakeStatsConfig(const BusRequest& request, const AcceptedSettings& settings,
                            U32 sample_rate, U64 trigger_sample, U64 recorded_last);

// After the table: an empty line and the statistics' text; after JSON lines, one line
// {"stats": {...}}.
void PrintStatistics(std::ostream& out, const BusStatistics& stats, const BusRequest& request,
                     bool json);

// The page's filter fields, filled with the command line's filters.
void PageFilter(const BusArgs& args, HtmlReportInfo& page);

} // namespace canfdhost
