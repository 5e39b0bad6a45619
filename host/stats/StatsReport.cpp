/*
 * Renders collected bus statistics as a text report and as JSON, reading the statistics without
 * changing them. Both outputs take their identifier rows from the same sorted list of pointers, so
 * they agree on the order. The text is laid out in a padded table with periods in milliseconds and
 * loads in percent, while the JSON gives seconds and shares from 0 to 1. The JSON is built in two
 * parts: a head made with the JSON library, then identifier rows appended to its text by hand; the
 * JSON object is parsed back from that text.
 */
#include "StatsReport.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace canfdhost {

namespace {

// `value` with `decimals` digits after the point; much faster than a format string,
// which matters on a bus of many identifiers.
std::string Fixed(double value, int decimals) {
  char text[64];
  const auto result =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  // to_chars writes no terminating zero, so the string's end has to come from the returned
  // pointer.
  return std::string(text, result.ptr);
}

// The format must take exactly one double; text beyond 63 characters is cut off.
std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Percent(double share) {
  return Fixed(share * 100.0, 2) + " %";
}

// "100 ms", "1 s", "250 us".
std::string Width(double seconds) {
  // The unit is picked so that the number is at least 1 where possible, and %g drops trailing
  // zeros: 0.25 becomes "250 ms". A width of 0 falls through to "0 us".
  if (seconds >= 1) {
    return Printf("%g s", seconds);
  }
  if (seconds >= 1e-3) {
    return Printf("%g ms", seconds * 1e3);
  }
  return Printf("%g us", seconds * 1e6);
}

// Pads to the digits of the identifier's format, so 0x12 prints as 0x012 with 11 bits and as
// 0x00000012 with 29 bits. The two stay distinguishable even when their values are equal.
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

// `window` chooses what the samples are divided by: the window's width or the whole span. It must
// fit where `busy` was measured, or the shares are wrong.
std::string LoadParts(const BusyTime& busy, const BusStatistics& stats, bool window) {
  auto share = [&](U64 samples) {
    return Percent(window ? stats.WindowLoad(samples) : stats.Load(samples));
  };
  return share(busy.Total()) + " (frames " + share(busy.frames) + ", error frames " +
         share(busy.errorFrames) + ", overload frames " + share(busy.overloadFrames) + ")";
}

// Columns padded to their widest entry; the first two left-aligned, numbers right-aligned.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  // The widths need a full pass over the rows before the first line can be padded. Rows may differ
  // in length; the list of widths grows to the longest.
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
    // Removes padding left at the end of the line. For a line of blanks only, the search returns
    // npos, which plus one is 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + '\n';
  }
  return out;
}

nlohmann::json BusyJson(const BusyTime& busy, double width_samples) {
  auto share = [width_samples](U64 samples) {
    // A width of zero gives shares of 0 rather than a division by zero, whose result JSON could
    // not hold.
    return width_samples > 0 ? static_cast<double>(samples) / width_samples : 0.0;
  };
  return {{"total", share(busy.Total())},
          {"frames", share(busy.frames)},
          {"errorFrames", share(busy.errorFrames)},
          {"overloadFrames", share(busy.overloadFrames)}};
}

} // namespace

// The pointers refer into `stats.identifiers`, so they hold only while `stats` lives and that
// vector is not changed.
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
    // Highest count first. Equal counts fall back to the identifier, because the entries arrive in
    // no particular order and the output would otherwise vary: counts 5, 9, 5 for 0x200, 0x300,
    // 0x100 come out as 0x300, 0x100, 0x200.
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
  // Taken from the width asked for, so that the report can still name it when the span was shorter
  // and the whole span became the window.
  const std::string width = Width(stats.Duration(stats.requestedWindowSamples));
  if (stats.windowSamples == 0) {
    out += "busiest window: the whole span" +
           (stats.requestedWindowSamples > 0 ? ", which is shorter than " + width : "") + "\n";
  } else if (!stats.busiest) {
    out += "busiest " + width + " window: none, no frames\n";
  } else {
    // Windows are numbered from the first sample: with firstSample 200, windows of 1000 samples
    // and index 3, the busiest one starts at sample 3200 and ends at 4200.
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
    // The loop index serves both as the enumerator and as the array index, so CutField must stay
    // numbered from 0 without gaps and kCutFields must match its length.
    out += std::string(f == 0 ? " " : ", ") + CutFieldName(static_cast<CutField>(f)) + " " +
           std::to_string(t.errorFramesIn[f]);
  }
  out += "), overload frames: " + std::to_string(t.overloadFrames) + "\n";

  std::vector<std::vector<std::string>> rows;
  // The headings must stay in the order of the cells pushed below, and the two text columns must
  // come first, as Table aligns those to the left.
  rows.push_back({"identifier", "format", "frames", "first s", "last s", "mean ms", "min ms",
                  "max ms", "jitter ms", "lengths", "failed", "error frames", "load"});
  for (const IdentifierStats* entry : SortedIdentifiers(stats, sort)) {
    const bool periodic = entry->periods.count > 0;
    // Scales by the duration of one sample instead of passing the samples to Duration, which takes
    // whole samples and would lose the fraction of a mean or deviation. At 1e-6 s per sample, 1234
    // samples give 1.234 ms.
    auto ms = [&stats](double samples) { return Fixed(stats.Duration(1) * samples * 1e3, 3); };
    rows.push_back({Hex(entry->key.identifier, entry->key.extended), FormatName(entry->key),
                    std::to_string(entry->frames), Fixed(stats.Seconds(entry->firstSof), 6),
                    Fixed(stats.Seconds(entry->lastSof), 6),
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

namespace {

// Without a precision, to_chars writes the shortest text that reads back as the same double, and
// it ignores the locale, so the decimal point stays a point as JSON needs.
void AppendNumber(std::string& out, double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void AppendNumber(std::string& out, U64 value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

// `key` is pasted as it stands, so it must bring its own comma, quotes and colon.
void AppendBool(std::string& out, const char* key, bool value) {
  out += key;
  out += value ? "true" : "false";
}

// One identifier's row, written directly: a bus of many identifiers has many rows.
void AppendIdentifierJson(std::string& out, const BusStatistics& stats,
                          const IdentifierStats& entry) {
  out += "{\"id\":";
  // The conversion to U64 selects the integer overload; a plain U32 would fit the double overload
  // equally well and the call would be ambiguous.
  AppendNumber(out, U64{entry.key.identifier});
  AppendBool(out, ",\"extended\":", entry.key.extended);
  AppendBool(out, ",\"fd\":", entry.key.fd);
  AppendBool(out, ",\"brs\":", entry.key.brs);
  AppendBool(out, ",\"remote\":", entry.key.remote);
  out += ",\"frames\":";
  AppendNumber(out, entry.frames);
  out += ",\"first\":";
  AppendNumber(out, stats.Seconds(entry.firstSof));
  out += ",\"last\":";
  AppendNumber(out, stats.Seconds(entry.lastSof));
  out += ",\"period\":";
  // An identifier without any period gets null, so a reader cannot mistake a missing period for
  // one of zero length.
  if (entry.periods.count > 0) {
    const double sample = stats.Duration(1);
    out += "{\"mean\":";
    AppendNumber(out, entry.periods.Mean() * sample);
    out += ",\"min\":";
    AppendNumber(out, static_cast<double>(entry.periods.min) * sample);
    out += ",\"max\":";
    AppendNumber(out, static_cast<double>(entry.periods.max) * sample);
    out += ",\"jitter\":";
    AppendNumber(out, entry.periods.Deviation() * sample);
    out += "}";
  } else {
    out += "null";
  }
  out += ",\"lengths\":[";
  bool first = true;
  for (std::size_t n = 0; n < entry.lengths.size(); ++n) {
    if (entry.lengths.test(n)) {
      out += first ? "" : ",";
      AppendNumber(out, U64{n});
      first = false;
    }
  }
  out += "],\"failed\":";
  AppendNumber(out, entry.failed);
  out += ",\"errorFrames\":";
  AppendNumber(out, entry.errorFrames);
  out += ",\"load\":";
  AppendNumber(out, stats.Load(entry.busySamples));
  out += "}";
}

// Everything of the statistics' object but the identifiers' rows.
nlohmann::json StatsHeadJson(const BusStatistics& stats) {
  nlohmann::json json;
  json["span"] = {{"start", stats.Seconds(stats.firstSample)},
                  {"seconds", stats.Duration(stats.spanSamples)}};
  json["load"] = BusyJson(stats.busy, static_cast<double>(stats.spanSamples));
  if (stats.busiest) {
    // A window width of 0 stands for the whole span, so the span's length takes its place here,
    // both for the start and as the divisor of the load.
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
  return json;
}

} // namespace

std::string StatsJsonText(const BusStatistics& stats, StatsSort sort) {
  std::string out = StatsHeadJson(stats).dump();
  // dump() without an indent ends exactly at the brace, so removing one character reopens the
  // object for the rows.
  out.pop_back(); // the closing brace
  // A comma is needed only if the head has members; an empty head would leave just the opening
  // brace, a size of 1.
  out += out.size() > 1 ? ",\"identifiers\":[" : "\"identifiers\":[";
  bool first = true;
  for (const IdentifierStats* entry : SortedIdentifiers(stats, sort)) {
    out += first ? "" : ",";
    AppendIdentifierJson(out, stats, *entry);
    first = false;
  }
  out += "]}";
  return out;
}

nlohmann::json StatsJson(const BusStatistics& stats, StatsSort sort) {
  // Going through the text keeps one definition of the rows for both forms, at the cost of parsing
  // all of it again.
  return nlohmann::json::parse(StatsJsonText(stats, sort));
}

} // namespace canfdhost
