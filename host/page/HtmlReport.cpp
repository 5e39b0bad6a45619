#include "HtmlReport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Capture.h"
#include "HostError.h"
#include "HtmlPageAssets.h"
#include "RecordKinds.h"
#include "StoredMarkers.h"

namespace canfdhost {

namespace {

constexpr U64 kProgressStep = 1 << 12;

const char* BaseName(DisplayBase base) {
  switch (base) {
  case Binary:
    return "bin";
  case Decimal:
    return "dec";
  case ASCII:
    return "ascii";
  case AsciiHex:
    return "asciihex";
  case Hexadecimal:
  default:
    return "hex";
  }
}

// The length of the well-formed UTF-8 sequence that starts `text` (overlong forms,
// surrogates and code points above U+10FFFF are not), or 0.
std::size_t Utf8Sequence(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF; // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// Text for element content and attribute values. Bytes that are not UTF-8, and control
// bytes, which a page may not hold, become U+FFFD, as in the page's JSON.
std::string EscapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = Utf8Sequence(text.substr(at));
      if (length == 0) {
        escaped += "\xEF\xBF\xBD";
      } else {
        escaped.append(text.substr(at, length));
        at += length - 1;
      }
      continue;
    }
    if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F) {
      escaped += "\xEF\xBF\xBD";
      continue;
    }
    switch (c) {
    case '&':
      escaped += "&amp;";
      break;
    case '<':
      escaped += "&lt;";
      break;
    case '>':
      escaped += "&gt;";
      break;
    case '"':
      escaped += "&quot;";
      break;
    case '\'':
      escaped += "&#39;";
      break;
    default:
      escaped += c;
    }
  }
  return escaped;
}

// JSON that may stand inside a script element: '<' occurs in JSON only inside strings,
// where \u003c reads the same, and without it no "</script" or "<!--" can end the
// element early. Invalid UTF-8 becomes U+FFFD.
std::string ScriptSafeJson(const nlohmann::json& value) {
  const std::string dumped = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string safe;
  safe.reserve(dumped.size());
  for (char c : dumped) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return safe;
}

// A byte stream written as base64 text in large pieces. Numbers go in as LEB128
// varints: seven bits a byte, least significant first.
class Base64Stream {
public:
  explicit Base64Stream(std::ostream& stream) : out(stream) { text.reserve(kFlush + 8); }
  Base64Stream(const Base64Stream&) = delete;
  Base64Stream& operator=(const Base64Stream&) = delete;

  void Byte(U8 byte) {
    group = (group << 8) | byte;
    ++bytes;
    if (++inGroup == 3) {
      PutGroup(4);
    }
  }
  void Varint(U64 value) {
    while (value >= 0x80) {
      Byte(static_cast<U8>(value | 0x80));
      value >>= 7;
    }
    Byte(static_cast<U8>(value));
  }
  // A signed difference: its magnitude in units of `unit` (which divides it), shifted
  // left once, the low bit set when negative.
  void Difference(U64 from, U64 to, U64 unit) {
    const bool negative = to < from;
    const U64 magnitude = (negative ? from - to : to - from) / unit;
    Varint(magnitude << 1 | (negative ? 1 : 0));
  }
  void Finish() {
    if (inGroup == 1) {
      group <<= 16;
      PutGroup(2);
    } else if (inGroup == 2) {
      group <<= 8;
      PutGroup(3);
    }
    Flush();
  }
  U64 Bytes() const { return bytes; }

private:
  static constexpr std::size_t kFlush = 1 << 16;

  // Writes the 24-bit group as `chars` characters, padded with '=' to four.
  void PutGroup(int chars) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 4; ++i) {
      text += i < chars ? kAlphabet[(group >> (18 - 6 * i)) & 0x3F] : '=';
    }
    group = 0;
    inGroup = 0;
    if (text.size() >= kFlush) {
      Flush();
    }
  }
  void Flush() {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
  }

  std::ostream& out;
  std::string text;
  U32 group = 0;
  int inGroup = 0;
  U64 bytes = 0;
};

// The greatest common divisor of the distances between consecutive values, the first
// measured from 0; 1 when there are none, so that it can always divide.
class StepUnit {
public:
  void Add(U64 value) {
    unit = std::gcd(unit, value >= previous ? value - previous : previous - value);
    previous = value;
  }
  U64 Get() const { return unit == 0 ? 1 : unit; }

private:
  U64 unit = 0;
  U64 previous = 0;
};

// Distinct texts and distinct text sets, each numbered in the order first seen.
class TextTable {
public:
  U32 Text(const std::string& text) {
    const auto found = texts.try_emplace(text, static_cast<U32>(textList.size()));
    if (found.second) {
      textList.push_back(&found.first->first);
    }
    return found.first->second;
  }
  // A record's kind, value (0 where the page needs none), table text and labels.
  U32 Set(std::vector<U64> members) {
    std::string key;
    for (U64 member : members) {
      key.append(reinterpret_cast<const char*>(&member), sizeof member);
    }
    const auto found = sets.try_emplace(std::move(key), static_cast<U32>(setList.size()));
    if (found.second) {
      setList.push_back(std::move(members));
    }
    return found.first->second;
  }
  nlohmann::json TextsJson() const {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string* text : textList) {
      list.push_back(*text);
    }
    return list;
  }
  const std::vector<std::vector<U64>>& SetList() const { return setList; }

private:
  std::unordered_map<std::string, U32> texts;
  std::vector<const std::string*> textList; // keys of `texts`, which never move
  std::unordered_map<std::string, U32> sets;
  std::vector<std::vector<U64>> setList;
};

// Identifier records keep their value for the page's filter, AckField records theirs
// for the colour that tells an ACK from a NAK.
bool KeepsValue(U8 type) {
  return record::IsIdentifier(type) || type == record::kAckField;
}

// The markers of the channel in sample order, stuff bits flagged. The store's order is
// the decoder's reading order, which is sample order; only a store that is not gets
// copied and sorted.
class MarkerWalk {
public:
  MarkerWalk(const AnalyzerResults& store, const Channel& marker_channel)
      : results(store), channel(marker_channel), count(store.GetNumMarkers(marker_channel)) {
    U64 previous = 0;
    ForEachStored([&](U64 sample, bool) {
      sorted = sorted && sample >= previous;
      previous = sample;
    });
    if (!sorted) {
      copy.reserve(static_cast<std::size_t>(count));
      ForEachStored([&](U64 sample, bool stuff) { copy.emplace_back(sample, stuff); });
      std::stable_sort(copy.begin(), copy.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  }

  void ForEach(const std::function<void(U64, bool)>& visit) const {
    if (sorted) {
      ForEachStored(visit);
      return;
    }
    for (const auto& [sample, stuff] : copy) {
      visit(sample, stuff);
    }
  }

private:
  void ForEachStored(const std::function<void(U64, bool)>& visit) const {
    ForEachStoredMarker(results, channel, visit);
  }

  const AnalyzerResults& results;
  const Channel& channel;
  U64 count;
  bool sorted = true;
  std::vector<std::pair<U64, bool>> copy;
};

// Writes `text` with each @NAME@ token replaced through `fill`.
void WriteTemplate(std::ostream& out, std::string_view text,
                   const std::function<void(std::string_view)>& fill) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('@', at);
    const std::size_t close = open == std::string_view::npos ? open : text.find('@', open + 1);
    if (close == std::string_view::npos) {
      out << text.substr(at);
      return;
    }
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const bool token = !name.empty() && std::all_of(name.begin(), name.end(),
                                                    [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!token) {
      out << text.substr(at, close - at);
      at = close;
      continue;
    }
    out << text.substr(at, open - at);
    fill(name);
    at = close + 1;
  }
}

class PageWriter {
public:
  PageWriter(std::ostream& stream, AnalyzerResults& store, const Channel& marker_channel,
             const ChannelCapture& decoded_line, const HtmlReportInfo& page_info)
      : out(stream), results(store), channel(marker_channel), line(decoded_line), info(page_info) {}

  void Write() {
    WriteTemplate(out, kHtmlPageTemplate, [this](std::string_view name) {
      if (name == "TITLE") {
        out << EscapeHtml(info.title);
      } else if (name == "DETAILS") {
        out << EscapeHtml(info.details);
      } else if (name == "STYLE") {
        out << kHtmlPageStyle;
      } else if (name == "SCRIPT") {
        out << kHtmlPageScript;
      } else if (name == "DATA") {
        WriteData();
      }
    });
  }

private:
  void OpenBlock(const char* id) {
    out << "<script type=\"application/octet-stream\" id=\"canfd-" << id << "\">";
  }
  void CloseBlock() { out << "</script>\n"; }

  void WriteData() {
    WriteRecords();
    WriteEdges();
    WriteMarkers();
    WritePackets();
    nlohmann::json sets = nlohmann::json::array();
    for (const std::vector<U64>& set : table.SetList()) {
      sets.push_back(set);
    }
    meta["texts"] = table.TextsJson();
    meta["sets"] = std::move(sets);
    meta["title"] = info.title;
    meta["rate"] = info.sampleRate;
    meta["trigger"] = info.triggerSample;
    meta["base"] = BaseName(info.base);
    meta["lastSample"] = line.lastSample;
    meta["initialLevel"] = line.initialState == HighLevel ? 1 : 0;
    meta["stats"] =
        info.statsJson.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(info.statsJson);
    meta["filter"] = {{"ids", info.filterIds}, {"from", info.filterFrom}, {"to", info.filterTo}};
    out << "<script type=\"application/json\" id=\"canfd-meta\">" << ScriptSafeJson(meta)
        << "</script>\n";
  }

  // Per record: its start (a difference from the previous start), its length and its
  // text set.
  void WriteRecords() {
    const U64 count = results.GetNumFrames();
    StepUnit start_unit;
    U64 length_unit = 0;
    for (U64 i = 0; i < count; ++i) {
      const Frame frame = results.GetFrame(i);
      start_unit.Add(frame.startSample);
      length_unit = std::gcd(length_unit, Distance(frame.startSample, frame.endSample));
    }
    length_unit = length_unit == 0 ? 1 : length_unit;

    OpenBlock("records");
    Base64Stream stream(out);
    U64 previous = 0;
    for (U64 i = 0; i < count; ++i) {
      const Frame frame = results.GetFrame(i);
      results.BuildFrameTabularText(i, info.base);
      std::string tabular;
      for (const std::string& piece : results.GetTabularText()) {
        tabular += (tabular.empty() ? "" : "  ") + piece;
      }
      Channel bubble_channel = channel;
      results.BuildBubbleText(i, bubble_channel, info.base);
      std::vector<U64> set = {frame.type, KeepsValue(frame.type) ? frame.word1 : 0,
                              table.Text(tabular)};
      for (const std::string& label : results.GetResultStrings()) {
        set.push_back(table.Text(label));
      }
      stream.Difference(previous, frame.startSample, start_unit.Get());
      stream.Difference(frame.startSample, frame.endSample, length_unit);
      stream.Varint(table.Set(std::move(set)));
      previous = frame.startSample;
      if (info.progress && (i + 1) % kProgressStep == 0) {
        info.progress(i + 1, count);
      }
    }
    stream.Finish();
    CloseBlock();
    meta["records"] = {
        {"count", count}, {"startUnit", start_unit.Get()}, {"lengthUnit", length_unit}};
  }

  void WriteEdges() {
    StepUnit unit;
    const EdgeSpan edges(line);
    for (U64 sample : edges) {
      unit.Add(sample);
    }
    OpenBlock("edges");
    Base64Stream stream(out);
    U64 previous = 0;
    for (U64 sample : edges) {
      stream.Difference(previous, sample, unit.Get());
      previous = sample;
    }
    stream.Finish();
    CloseBlock();
    meta["edges"] = {{"count", edges.size()}, {"unit", unit.Get()}};
  }

  // Markers as runs of equal distances, (distance, repeat), which a regular bit clock
  // makes long; the stuff bits again, apart, as differences.
  void WriteMarkers() {
    const MarkerWalk walk(results, channel);
    StepUnit unit;
    StepUnit stuff_unit;
    walk.ForEach([&](U64 sample, bool stuff) {
      unit.Add(sample);
      if (stuff) {
        stuff_unit.Add(sample);
      }
    });
    U64 markers = 0;
    U64 runs = 0;
    OpenBlock("markers");
    WriteMarkerRuns(walk, unit.Get(), markers, runs);
    CloseBlock();
    OpenBlock("stuff");
    const U64 stuff_count = WriteStuffBits(walk, stuff_unit.Get());
    CloseBlock();
    meta["markers"] = {{"count", markers}, {"runs", runs}, {"unit", unit.Get()}};
    meta["stuff"] = {{"count", stuff_count}, {"unit", stuff_unit.Get()}};
  }

  // The markers as runs of equal steps (in `unit` samples): each run its step and its
  // length.
  void WriteMarkerRuns(const MarkerWalk& walk, U64 unit, U64& markers, U64& runs) {
    Base64Stream stream(out);
    U64 previous = 0;
    U64 distance = 0;
    U64 repeat = 0;
    walk.ForEach([&](U64 sample, bool) {
      const U64 step = (sample - previous) / unit;
      previous = sample;
      ++markers;
      if (repeat > 0 && step == distance) {
        ++repeat;
        return;
      }
      if (repeat > 0) {
        stream.Varint(distance);
        stream.Varint(repeat);
        ++runs;
      }
      distance = step;
      repeat = 1;
    });
    if (repeat > 0) {
      stream.Varint(distance);
      stream.Varint(repeat);
      ++runs;
    }
    stream.Finish();
  }

  // The stuff bits' samples as differences in `unit` samples; returns their count.
  U64 WriteStuffBits(const MarkerWalk& walk, U64 unit) {
    Base64Stream stream(out);
    U64 previous = 0;
    U64 count = 0;
    walk.ForEach([&](U64 sample, bool stuff) {
      if (stuff) {
        stream.Difference(previous, sample, unit);
        previous = sample;
        ++count;
      }
    });
    stream.Finish();
    return count;
  }

  // Per packet: its first record (a difference from the record after the previous
  // packet) and its record count less one.
  void WritePackets() {
    const U64 count = results.GetNumPackets();
    OpenBlock("packets");
    Base64Stream stream(out);
    U64 next = 0;
    U64 written = 0;
    for (U64 p = 0; p < count; ++p) {
      U64 first = 0;
      U64 last = 0;
      results.GetFramesContainedInPacket(p, &first, &last);
      if (first > last) {
        first = last = next; // an unknown packet holds no record; kept to keep the numbering
      }
      stream.Difference(next, first, 1);
      stream.Varint(last - first);
      next = last + 1;
      ++written;
    }
    stream.Finish();
    CloseBlock();
    meta["packets"] = {{"count", written}};
  }

  static U64 Distance(U64 a, U64 b) { return a < b ? b - a : a - b; }

  std::ostream& out;
  AnalyzerResults& results;
  const Channel& channel;
  const ChannelCapture& line;
  const HtmlReportInfo& info;
  TextTable table;
  nlohmann::json meta = nlohmann::json::object();
};

} // namespace

void WriteHtmlReport(std::ostream& out, AnalyzerResults& results, const Channel& channel,
                     const ChannelCapture& line, const HtmlReportInfo& info) {
  PageWriter(out, results, channel, line, info).Write();
  out.flush();
  if (!out) {
    throw OutputError("cannot write the HTML page");
  }
}

void WriteHtmlReportFile(const std::string& path, AnalyzerResults& results, const Channel& channel,
                         const ChannelCapture& line, const HtmlReportInfo& info) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    throw OutputError(
        Located(path, std::string("cannot write the HTML page: ") + std::strerror(errno)));
  }
  std::vector<char> buffer(1 << 20);
  file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  PageWriter(file, results, channel, line, info).Write();
  file.close();
  if (!file) {
    throw OutputError(Located(path, std::string("cannot write the HTML page: ") +
                                        std::strerror(errno != 0 ? errno : EIO)));
  }
}

} // namespace canfdhost
