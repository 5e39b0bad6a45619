/*
 * Turns the text of the statistics and filter options into the values that a decode and its
 * reports work with. CLI11 writes the parsed words into a BusArgs, ReadBusRequest makes a typed
 * BusRequest of it, and MakeStatsConfig and PrintStatistics work from that request. PageFilter
 * goes back to the BusArgs, because the page's fields hold text. The options are bound by
 * reference, so the BusArgs must outlive the parse.
 */
#include "BusOptions.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>

#include "CommonOptions.h"

namespace canfdhost {

void AddBusOptions(CLI::App& command, BusArgs& args) {
  CLI::Option* stats = command.add_flag(
      "--stats", args.stats,
      "After the records, the statistics: bus load (time inside frames, error and overload "
      "frames apart) over the capture and its busiest window, totals of frames, checks and "
      "error frames by the field they cut, and one row per identifier and format (count, "
      "first and last time, mean, minimum and maximum period, jitter, lengths, failures)");
  // The exclusion works both ways in CLI11: giving both flags is a parse error, in either order.
  command.add_flag("--stats-only", args.statsOnly, "The statistics alone, without the records")
      ->excludes(stats);
  command
      .add_option("--window", args.window,
                  "The width of the windows the busiest one is picked from, e.g. 100ms "
                  "(default: 1s, or the whole capture when it is shorter)")
      ->type_name("TIME");
  command
      .add_option("--sort", args.sort,
                  "The order of the identifier rows: by identifier or by frame count, most "
                  "first (default: id)")
      ->check(Quiet(CLI::IsMember({"id", "count"})))
      ->type_name("id|count");
  command.add_flag("--stats-filtered", args.statsFiltered,
                   "Count only the frames the filters keep, and the load over the --from/--to "
                   "window (default: the statistics count the whole bus)");
  // Under TakeAll the values of repeated uses are all kept in order, and ReadBusRequest adds them
  // to the filter one by one.
  command
      .add_option("--id", args.ids,
                  "Keep only frames of this identifier: 0x123, a range 0x100-0x1FF or a value "
                  "and mask 0x18FF0000/0x1FFF0000 (hexadecimal after 0x, else decimal); "
                  "repeatable, any one matches. Left out are all records and markers of the "
                  "other frames, in every output")
      ->type_name("ID")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command
      .add_option("--not-id", args.notIds,
                  "Leave out frames of this identifier, in the same forms; repeatable")
      ->type_name("ID")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command
      .add_option("--from", args.from,
                  "Keep only frames from this time on, in seconds from the trigger as the "
                  "table shows them, or with a unit: 1.5, 250ms, 40us")
      ->type_name("TIME");
  command.add_option("--to", args.to, "Keep only frames up to this time, as --from")
      ->type_name("TIME");
}

BusRequest ReadBusRequest(const BusArgs& args) {
  BusRequest request;
  for (const std::string& id : args.ids) {
    request.filter.AddId(id);
  }
  for (const std::string& id : args.notIds) {
    request.filter.AddNotId(id);
  }
  if (!args.from.empty()) {
    request.filter.SetFrom(args.from);
  }
  if (!args.to.empty()) {
    request.filter.SetTo(args.to);
  }
  // Runs after both setters, so that it sees every bound that was given.
  request.filter.CheckWindow();
  // --stats-only implies the statistics, so later code needs to ask only `stats`, and `records`
  // for whether the table is printed too.
  request.stats = args.stats || args.statsOnly;
  request.records = !args.statsOnly;
  request.statsFiltered = args.statsFiltered;
  request.windowSeconds = ParseDuration(args.window, "--window");
  request.sort = args.sort == "count" ? StatsSort::Count : StatsSort::Id;
  return request;
}

StatsConfig MakeStatsConfig(const BusRequest& request, const AcceptedSettings& settings,
                            U32 sample_rate, U64 trigger_sample, U64 recorded_last) {
  StatsConfig config;
  config.sampleRate = sample_rate;
  config.triggerSample = trigger_sample;
  config.headerRate = settings.headerRate;
  config.recessive = settings.inverted ? LowLevel : HighLevel;
  config.firstSample = 0;
  config.lastSample = recorded_last;
  // The window in samples: 100ms at 40 MHz is 0.1 * 40000000 = 4000000.
  const double window = std::round(request.windowSeconds * sample_rate);
  // Converting a double beyond the range of U64 is undefined, so anything from 1.8e19, just below
  // 2^64 (about 1.845e19), becomes the largest U64. A window that rounds to 0 samples is raised to
  // 1.
  config.windowSamples = window >= 1.8e19 ? ~U64{0} : static_cast<U64>(std::max(window, 1.0));
  // The configuration only points at the filter inside `request`, so the request must live as long
  // as the configuration is used. Null means that the whole bus is counted.
  config.filter = request.statsFiltered && request.Filtering() ? &request.filter : nullptr;
  return config;
}

void PrintStatistics(std::ostream& out, const BusStatistics& stats, const BusRequest& request,
                     bool json) {
  if (json) {
    out << "{\"stats\":" << StatsJsonText(stats, request.sort) << "}\n";
  } else {
    // The empty line parts the statistics from the records; with --stats-only there is nothing to
    // part them from.
    if (request.records) {
      out << '\n';
    }
    out << StatsText(stats, request.sort);
  }
}

void PageFilter(const BusArgs& args, HtmlReportInfo& page) {
  // The page's field takes terms apart by blanks, so a term loses its own.
  auto term = [](std::string text) {
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; }),
        text.end());
    return text;
  };
  // Excluded terms get a '!' in front and follow the kept ones: --id "0x100 - 0x1FF" with --not-id
  // 0x7FF gives "0x100-0x1FF !0x7FF".
  std::string ids;
  for (const std::string& id : args.ids) {
    ids += (ids.empty() ? "" : " ") + term(id);
  }
  for (const std::string& id : args.notIds) {
    ids += (ids.empty() ? "!" : " !") + term(id);
  }
  page.filterIds = ids;
  page.filterFrom = term(args.from);
  page.filterTo = term(args.to);
}

} // namespace canfdhost
