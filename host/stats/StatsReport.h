// The statistics as text, for the end of the table or alone, and as one JSON object.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "BusStatistics.h"

namespace canfdhost {

enum class StatsSort { Id, Count };

// Identifier order: by identifier (11-bit before 29-bit of the same value, then classic
// before FD); by count: most frames first, then by identifier.
std::vector<const IdentifierStats*> SortedIdentifiers(const BusStatistics& stats, StatsSort sort);

// "11-bit classic", "29-bit FD BRS", "11-bit classic RTR".
std::string FormatName(const IdentifierKey& key);

// Lines of text: the bus load, the busiest window, the totals, then one table row per
// identifier.
std::string StatsText(const BusStatistics& stats, StatsSort sort);

// {"span": {...}, "load": {...}, "busiestWindow": {...}, "totals": {...},
//  "identifiers": [...]}: times in seconds on the table's clock, loads as shares from 0
// to 1. The identifiers' rows, of which a bus may have many, are written directly.
std::string StatsJsonText(const BusStatistics& stats, StatsSort sort);
// The same, parsed.
nlohmann::json StatsJson(const BusStatistics& stats, StatsSort sort);

} // namespace canfdhost
