#include "StatsReport.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace canfdhost {

namespace {

std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Percent(double share) {
  return Printf("%.2f %%", share * 100.0);
}

// "100 ms", "1 s", "250 us".
std::string Width(double seconds) {
  if (seconds >= 1) {
    return Printf("%g s", seconds);
  }
  if (seconds >= 1e-3) {
    return Printf("%g ms", seconds * 1e3);
  }
  return Printf("%g us", seconds * 1e6);
}

std::string Hex(U32 value, bool extended) {
  char text[16];
  std::snprintf(text, sizeof text, extended ? "0x%08X" : "0x%03X", value);
  return text;
}

std::string LengthsText(const std::bitset<65>& lengths) {
  std::string text;
  for (std::size_t n = 0; n < lengths.size(); ++n) {
    if (lengths.test(n)) {
      text += (text.empty() ? "" : ",") + std::to_string(n);
    }
  }
  return text.empty() ? "-" : text;
}

std::string LoadParts(const BusyTime& busy, const BusStatistics& stats, bool window) {
  auto share = [&](U64 samples) {
    return Percent(window ? stats.WindowLoad(samples) : stats.Load(samples));
  };
  return share(busy.Total()) + " (frames " + share(busy.frames) + ", error frames " +
         share(busy.errorFrames) + ", overload frames " + share(busy.overloadFrames) + ")";
}

// Columns padded to their widest entry; the first two left-aligned, numbers right-aligned.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) {
      widths[c] = std::max(widths[c], row[c].size());
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string pad(widths[c] - row[c].size(), ' ');
      if (c > 0) {
        line += "  ";
      }
      line += c < 2 ? row[c] + pad : pad + row[c];
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + '\n';
  }
  return out;
}

nlohmann::json BusyJson(const BusyTime& busy, double width_samples) {
  auto share = [width_samples](U64 samples) {
    return width_samples > 0 ? static_cast<double>(samples) / width_samples : 0.0;
  };
  return {{"total", share(busy.Total())},
          {"frames", share(busy.frames)},
          {"errorFrames", share(busy.errorFrames)},
          {"overloadFrames", share(busy.overloadFrames)}};
}

} // namespace

std::vector<const IdentifierStats*> SortedIdentifiers(const BusStatistics& stats, StatsSort sort) {
  std::vector<const IdentifierStats*> sorted;
  sorted.reserve(stats.identifiers.size());
  for (const IdentifierStats& entry : stats.identifiers) {
    sorted.push_back(&entry);
  }
  auto by_id = [](const IdentifierStats* a, const IdentifierStats* b) {
    // The identifier's value first; within one value the packed format bits decide.
    const U64 ka = a->key.Packed();
    const U64 kb = b->key.Packed();
    return a->key.identifier != b->key.identifier ? a->key.identifier < b->key.identifier : ka < kb;
  };
  if (sort == StatsSort::Count) {
    std::sort(sorted.begin(), sorted.end(), [&by_id](const auto* a, const auto* b) {
      return a->frames != b->frames ? a->frames > b->frames : by_id(a, b);
    });
  } else {
    std::sort(sorted.begin(), sorted.end(), by_id);
  }
  return sorted;
}

std::string FormatName(const IdentifierKey& key) {
  std::string name = key.extended ? "29-bit" : "11-bit";
  name += key.fd ? " FD" : " classic";
  if (key.fd && key.brs) {
    name += " BRS";
  }
  if (key.remote) {
    name += " RTR";
  }
  return name;
}

std::string StatsText(const BusStatistics& stats, StatsSort sort) {
  std::string out;
  out += "bus load: " + LoadParts(stats.busy, stats, false) + " over " +
         Printf("%.6f s", stats.Duration(stats.spanSamples)) + "\n";
  const std::string width = Width(stats.Duration(stats.requestedWindowSamples));
  if (stats.windowSamples == 0) {
    out += "busiest window: the whole span" +
           (stats.requestedWindowSamples > 0 ? ", which is shorter than " + width : "") + "\n";
  } else if (!stats.busiest) {
    out += "busiest " + width + " window: none, no frames\n";
  } else {
    const U64 start = stats.firstSample + stats.busiest->index * stats.windowSamples;
    out += "busiest " + width + " window: " + Printf("%.6f", stats.Seconds(start)) + " s to " +
           Printf("%.6f", stats.Seconds(start + stats.windowSamples)) + " s, " +
           LoadParts(stats.busiest->busy, stats, true) + "\n";
  }
  const BusTotals& t = stats.totals;
  out += "frames: " + std::to_string(t.frames) + " (classic " + std::to_string(t.classic) +
         ", FD " + std::to_string(t.fd) + ", remote " + std::to_string(t.remote) +
         "), complete: " + std::to_string(t.complete) + ", failed: " + std::to_string(t.failed) +
         ", CRC errors: " + std::to_string(t.crcErrors) +
         ", stuff errors: " + std::to_string(t.stuffErrors) +
         ", form errors: " + std::to_string(t.formErrors) +
         ", cut by the capture: " + std::to_string(t.cutByCapture) +
         ", ended without an error flag: " + std::to_string(t.endedShort) + "\n";
  out += "error frames: " + std::to_string(t.errorFrames) + " (cutting";
  for (std::size_t f = 0; f < kCutFields; ++f) {
    out += std::string(f == 0 ? " " : ", ") + CutFieldName(static_cast<CutField>(f)) + " " +
           std::to_string(t.errorFramesIn[f]);
  }
  out += "), overload frames: " + std::to_string(t.overloadFrames) + "\n";

  std::vector<std::vector<std::string>> rows;
  rows.push_back({"identifier", "format", "frames", "first s", "last s", "mean ms", "min ms",
                  "max ms", "jitter ms", "lengths", "failed", "error frames", "load"});
  for (const IdentifierStats* entry : SortedIdentifiers(stats, sort)) {
    const bool periodic = entry->periods.count > 0;
    auto ms = [&stats](double samples) {
      return Printf("%.3f", stats.Duration(1) * samples * 1e3);
    };
    rows.push_back({Hex(entry->key.identifier, entry->key.extended), FormatName(entry->key),
                    std::to_string(entry->frames), Printf("%.6f", stats.Seconds(entry->firstSof)),
                    Printf("%.6f", stats.Seconds(entry->lastSof)),
                    periodic ? ms(entry->periods.Mean()) : "-",
                    periodic ? ms(static_cast<double>(entry->periods.min)) : "-",
                    periodic ? ms(static_cast<double>(entry->periods.max)) : "-",
                    periodic ? ms(entry->periods.Deviation()) : "-", LengthsText(entry->lengths),
                    std::to_string(entry->failed), std::to_string(entry->errorFrames),
                    Percent(stats.Load(entry->busySamples))});
  }
  out += Table(rows);
  return out;
}

nlohmann::json StatsJson(const BusStatistics& stats, StatsSort sort) {
  nlohmann::json json;
  json["span"] = {{"start", stats.Seconds(stats.firstSample)},
                  {"seconds", stats.Duration(stats.spanSamples)}};
  json["load"] = BusyJson(stats.busy, static_cast<double>(stats.spanSamples));
  if (stats.busiest) {
    const U64 width = stats.windowSamples == 0 ? stats.spanSamples : stats.windowSamples;
    const U64 start = stats.firstSample + stats.busiest->index * width;
    json["busiestWindow"] = {{"start", stats.Seconds(start)},
                             {"seconds", stats.Duration(width)},
                             {"load", BusyJson(stats.busiest->busy, static_cast<double>(width))}};
  } else {
    json["busiestWindow"] = nullptr;
  }
  const BusTotals& t = stats.totals;
  nlohmann::json cut = nlohmann::json::object();
  for (std::size_t f = 0; f < kCutFields; ++f) {
    cut[CutFieldName(static_cast<CutField>(f))] = t.errorFramesIn[f];
  }
  json["totals"] = {{"frames", t.frames},
                    {"classic", t.classic},
                    {"fd", t.fd},
                    {"remote", t.remote},
                    {"complete", t.complete},
                    {"failed", t.failed},
                    {"crcErrors", t.crcErrors},
                    {"stuffErrors", t.stuffErrors},
                    {"formErrors", t.formErrors},
                    {"errorFrames", t.errorFrames},
                    {"errorFramesCutting", cut},
                    {"overloadFrames", t.overloadFrames},
                    {"cutByCapture", t.cutByCapture},
                    {"endedWithoutErrorFlag", t.endedShort}};
  nlohmann::json rows = nlohmann::json::array();
  for (const IdentifierStats* entry : SortedIdentifiers(stats, sort)) {
    nlohmann::json row = {{"id", entry->key.identifier},
                          {"extended", entry->key.extended},
                          {"fd", entry->key.fd},
                          {"brs", entry->key.brs},
                          {"remote", entry->key.remote},
                          {"frames", entry->frames},
                          {"first", stats.Seconds(entry->firstSof)},
                          {"last", stats.Seconds(entry->lastSof)}};
    if (entry->periods.count > 0) {
      const double sample = stats.Duration(1);
      row["period"] = {{"mean", entry->periods.Mean() * sample},
                       {"min", static_cast<double>(entry->periods.min) * sample},
                       {"max", static_cast<double>(entry->periods.max) * sample},
                       {"jitter", entry->periods.Deviation() * sample}};
    } else {
      row["period"] = nullptr;
    }
    nlohmann::json lengths = nlohmann::json::array();
    for (std::size_t n = 0; n < entry->lengths.size(); ++n) {
      if (entry->lengths.test(n)) {
        lengths.push_back(n);
      }
    }
    row["lengths"] = lengths;
    row["failed"] = entry->failed;
    row["errorFrames"] = entry->errorFrames;
    row["load"] = stats.Load(entry->busySamples);
    rows.push_back(std::move(row));
  }
  json["identifiers"] = std::move(rows);
  return json;
}

} // namespace canfdhost
