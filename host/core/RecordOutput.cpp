/*
 * Prints the records of an AnalyzerResults store as JSON lines or as an aligned text table,
 * optionally followed by marker lines and with the verdict of each frame beside its records.
 * WriteRecords counts first, then visits the records by ascending index while two walkers move
 * through the packet and verdict lists alongside. The walkers step forward only, so a record index
 * must not go back during a run. All text gathers in one buffer that reaches the stream in large
 * pieces. The table closes with summary lines, whereas JSON callers take the totals from the
 * returned counts.
 */
#include "RecordOutput.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "AnalyzerHelpers.h"

namespace canfdhost {

namespace {

// Record types index the name table in RecordKindName: 8 is ErrorFrame and 0 to 3 are the four
// identifier kinds. Reordering that table means changing both constants.
constexpr U8 kErrorFrameType = 8;
constexpr U8 kLastIdentifierType = 3;
constexpr U64 kMarkerBlock = 1 << 16;
constexpr U64 kProgressStep = 1 << 12;

std::string TimeText(U64 sample, const RecordClock& clock) {
  char text[128];
  AnalyzerHelpers::GetTimeString(sample, clock.triggerSample, clock.sampleRate, text, sizeof text);
  return text;
}

// Appends the table text of one record; several pieces are joined by two blanks.
void AppendTabularText(std::string& out, AnalyzerResults& results, U64 index, DisplayBase base) {
  // The first call leaves the text in the results object and the loop reads it from there, so the
  // two must stay together in this order.
  results.BuildFrameTabularText(index, base);
  bool first = true;
  for (const std::string& piece : results.GetTabularText()) {
    if (!first) {
      out += "  ";
    }
    out += piece;
    first = false;
  }
}

// Formats without a temporary string. The largest 64-bit value has 20 digits, so 24 bytes suffice
// and the conversion's error code needs no test.
void AppendUnsigned(std::string& out, U64 value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Appends `text` as a JSON string. Plain ASCII, which is all the plug-in writes, is
// escaped here; anything else goes through the JSON library, which also mends bytes
// that are not UTF-8.
void AppendJsonString(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  // This scan runs before anything is appended, because the library writes the whole string
  // itself, quotes included. The cast matters where char is signed: bytes from 0x80 up would
  // otherwise compare as negative.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  out += '"';
}

// Finds the packet of each record as the records are visited in order: one step
// through the packet list instead of a search per record.
class PacketWalker {
public:
  explicit PacketWalker(const AnalyzerResults& store)
      : results(store), count(store.GetNumPackets()) {
    Load();
  }
  // Records must come in ascending order, but may be skipped, as the loop passes as many packets
  // as needed. With packets holding records 0-4 and 7-9, record 5 moves on to the second packet,
  // finds that it starts at 7 and yields kNoPacket; record 7 then matches without another step.
  U64 PacketOf(U64 record) {
    while (current < count && last < record) {
      ++current;
      Load();
    }
    return (current < count && first <= record && record <= last) ? current
                                                                  : AnalyzerResults::kNoPacket;
  }

private:
  void Load() {
    if (current < count) {
      results.GetFramesContainedInPacket(current, &first, &last);
    }
  }
  const AnalyzerResults& results;
  U64 count;
  U64 current = 0;
  // An empty range until Load fills it; with no packets the checks against `count` keep it from
  // being used.
  U64 first = 1;
  U64 last = 0;
};

// Finds the verdict of each record as the records are visited in order.
class VerdictWalker {
public:
  explicit VerdictWalker(const std::vector<FrameVerdict>* list) : verdicts(list) {}
  // Expects ascending records and a list ordered by record range. The same verdict comes back for
  // each record in its range, null for records between ranges or without a list. The pointer leads
  // into the caller's list, which must stay unchanged meanwhile.
  const FrameVerdict* VerdictOf(U64 record) {
    if (verdicts == nullptr) {
      return nullptr;
    }
    while (current < verdicts->size() && (*verdicts)[current].lastRecord < record) {
      ++current;
    }
    return current < verdicts->size() && (*verdicts)[current].firstRecord <= record
               ? &(*verdicts)[current]
               : nullptr;
  }
  // The position of the verdict VerdictOf last returned.
  std::size_t Index() const { return current; }

private:
  const std::vector<FrameVerdict>* verdicts;
  // Names the matching verdict only after VerdictOf returned non-null; otherwise it may be the
  // next verdict or the end of the list.
  std::size_t current = 0;
};

// Under onlyErrors a record is hidden only when it has a verdict and that verdict is Ok. Records
// that belong to no verdict stay visible, and without a verdict list nothing is filtered.
bool Shown(const OutputOptions& options, const FrameVerdict* verdict) {
  return !options.onlyErrors || options.verdicts == nullptr || verdict == nullptr || !verdict->Ok();
}

// Keeps the markers that lie within a frame that fails; both lists are in sample order.
void KeepMarkersOfFailedFrames(std::vector<std::pair<U64, bool>>& markers,
                               const std::vector<FrameVerdict>& verdicts) {
  // Walks both lists once and compacts the markers in place; `kept` cannot overtake the marker
  // being read. Both ends of a frame count as inside. With a passing frame at 100-200 and a
  // failing one at 300-400, marker 150 skips the first frame and is dropped because 300 lies after
  // it, while markers at 300 and 400 stay.
  auto verdict = verdicts.begin();
  auto kept = markers.begin();
  for (const auto& marker : markers) {
    while (verdict != verdicts.end() && (verdict->Ok() || verdict->endSample < marker.first)) {
      ++verdict;
    }
    if (verdict != verdicts.end() && verdict->startSample <= marker.first) {
      *kept++ = marker;
    }
  }
  markers.erase(kept, markers.end());
}

// Markers of the channel in sample order, with their stuff-bit flag.
std::vector<std::pair<U64, bool>> SortedMarkers(const AnalyzerResults& results,
                                                const Channel& channel) {
  const U64 count = results.GetNumMarkers(channel);
  std::vector<std::pair<U64, bool>> markers;
  markers.reserve(static_cast<std::size_t>(count));
  std::vector<U64> samples(kMarkerBlock);
  std::vector<MarkerType> types(kMarkerBlock);
  // Markers are fetched in blocks of up to 65536, the size of the two arrays. A call may deliver
  // fewer than asked, so the loop advances by what it got; zero ends it, since it would otherwise
  // spin forever.
  for (U64 first = 0; first < count;) {
    const U64 got = results.GetMarkers(channel, first, std::min(kMarkerBlock, count - first),
                                       samples.data(), types.data());
    if (got == 0) {
      break;
    }
    for (U64 i = 0; i < got; ++i) {
      markers.emplace_back(samples[i], types[i] == HighlightedBit);
    }
    first += got;
  }
  // Stable, so markers on the same sample keep the order in which the store gave them.
  std::stable_sort(markers.begin(), markers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return markers;
}

// Output is collected in a buffer and written in large pieces.
class Buffered {
public:
  // The reserve goes 4096 bytes past the flush threshold, so that a line crossing it normally fits
  // without reallocation.
  explicit Buffered(std::ostream& stream) : out(stream) { text.reserve(kSize + 4096); }
  // Writes the remainder, which is what gets the last lines out on both return paths of
  // WriteRecords.
  ~Buffered() { Flush(); }
  Buffered(const Buffered&) = delete;
  Buffered& operator=(const Buffered&) = delete;
  // The reference stays good across flushes, because Flush empties the string but does not replace
  // it.
  std::string& Text() { return text; }
  void Line() {
    text += '\n';
    if (text.size() >= kSize) {
      Flush();
    }
  }
  void Flush() {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
  }

private:
  static constexpr std::size_t kSize = 1 << 16;
  std::ostream& out;
  std::string text;
};

// Right-aligns the field. One longer than the width is written whole, which shifts the column but
// loses nothing.
void Pad(std::string& text, const std::string& field, std::size_t width) {
  if (field.size() < width) {
    text.append(width - field.size(), ' ');
  }
  text += field;
}

void PadRight(std::string& text, const std::string& field, std::size_t width) {
  text += field;
  if (field.size() < width) {
    text.append(width - field.size(), ' ');
  }
}

} // namespace

const char* RecordKindName(U8 type) {
  static const char* const kNames[] = {"StandardId",   "ExtendedId",   "FdStandardId",
                                       "FdExtendedId", "ControlField", "DataByteField",
                                       "CrcField",     "AckField",     "ErrorFrame"};
  // Types from 9 up have no entry and must not index the table.
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "Unknown";
}

// A frame counts once, through its identifier record; the types from 4 to 7 add to `records`
// alone. The stuff-bit count is not worked out here but in WriteRecords, which has the marker
// list.
RecordCounts CountRecords(const AnalyzerResults& results, const Channel& channel) {
  RecordCounts counts;
  counts.records = results.GetNumFrames();
  counts.packets = results.GetNumPackets();
  for (U64 i = 0; i < counts.records; ++i) {
    const U8 type = results.GetFrame(i).type;
    counts.frames += type <= kLastIdentifierType ? 1 : 0;
    counts.errorFrames += type == kErrorFrameType ? 1 : 0;
  }
  counts.markers = results.GetNumMarkers(channel);
  return counts;
}

std::string SummaryLine(const RecordCounts& counts, bool with_markers) {
  std::string line = "frames: " + std::to_string(counts.frames) +
                     ", packets: " + std::to_string(counts.packets) +
                     ", error frames: " + std::to_string(counts.errorFrames) +
                     ", records: " + std::to_string(counts.records);
  if (with_markers) {
    line += ", markers: " + std::to_string(counts.markers) + " (" +
            std::to_string(counts.stuffMarkers) + " stuff bits)";
  }
  return line;
}

// The returned counts cover the whole store even when onlyErrors hides records or markers, since
// that option affects only what is printed.
RecordCounts WriteRecords(std::ostream& out, AnalyzerResults& results, const Channel& channel,
                          const RecordClock& clock, const OutputOptions& options) {
  RecordCounts counts = CountRecords(results, channel);
  std::vector<std::pair<U64, bool>> markers;
  if (options.markers) {
    markers = SortedMarkers(results, channel);
    // Replaces the store's figure with the number of markers really fetched. This and the
    // stuff-bit count have to precede the filter below, or the summary would cover the failed
    // frames alone.
    counts.markers = markers.size();
    for (const auto& marker : markers) {
      counts.stuffMarkers += marker.second ? 1 : 0;
    }
    if (options.onlyErrors && options.verdicts != nullptr) {
      KeepMarkersOfFailedFrames(markers, *options.verdicts);
    }
  }
  Buffered buffer(out);
  std::string& text = buffer.Text();
  // Reports at each multiple of 4096 and at the end: 10000 records give calls at 4096, 8192 and
  // 10000. Hidden records are reported too, so that progress still reaches the total.
  auto report = [&](U64 done) {
    if (options.progress && (done % kProgressStep == 0 || done == counts.records)) {
      options.progress(done, counts.records);
    }
  };

  if (options.format == OutputFormat::Jsonl) {
    // The keys are fixed; every value is appended in place.
    PacketWalker packets(results);
    VerdictWalker verdicts(options.verdicts);
    std::string record_text;
    // The check object of the frame being printed, rendered once for all its records.
    std::string check_json;
    // No position in the list equals SIZE_MAX, so the first verdict is always rendered. One cached
    // text is enough because the records of a frame follow one another.
    std::size_t check_json_of = SIZE_MAX;
    for (U64 i = 0; i < counts.records; ++i) {
      const FrameVerdict* verdict = verdicts.VerdictOf(i);
      if (!Shown(options, verdict)) {
        report(i + 1);
        continue;
      }
      const Frame frame = results.GetFrame(i);
      // Not called for hidden records; the walker catches up at the next one shown.
      const U64 packet = packets.PacketOf(i);
      text += "{\"index\":";
      AppendUnsigned(text, i);
      text += ",\"type\":";
      AppendUnsigned(text, frame.type);
      text += ",\"kind\":\"";
      text += RecordKindName(frame.type);
      text += "\",\"start\":";
      AppendUnsigned(text, frame.startSample);
      text += ",\"end\":";
      AppendUnsigned(text, frame.endSample);
      text += ",\"word1\":";
      AppendUnsigned(text, frame.word1);
      text += ",\"flags\":";
      AppendUnsigned(text, frame.flags);
      text += ",\"packet\":";
      if (packet == AnalyzerResults::kNoPacket) {
        text += "null";
      } else {
        AppendUnsigned(text, packet);
      }
      text += ",\"text\":";
      record_text.clear();
      AppendTabularText(record_text, results, i, options.base);
      AppendJsonString(text, record_text);
      if (options.verdicts != nullptr) {
        text += ",\"check\":";
        if (verdict == nullptr) {
          text += "null";
        } else {
          if (check_json_of != verdicts.Index()) {
            check_json = CheckJson(*verdict).dump();
            check_json_of = verdicts.Index();
          }
          text += check_json;
        }
      }
      text += '}';
      buffer.Line();
      report(i + 1);
    }
    for (const auto& [sample, stuff] : markers) {
      text += "{\"marker\":" + std::to_string(sample) + ",\"stuff\":" + (stuff ? "true" : "false") +
              "}";
      buffer.Line();
    }
    return counts;
  }

  // Taken from the first and last record to avoid formatting all times twice. A longer time in
  // between is still printed in full by Pad.
  std::size_t time_width = 0;
  if (counts.records > 0) {
    time_width = std::max(TimeText(results.GetFrame(0).startSample, clock).size(),
                          TimeText(results.GetFrame(counts.records - 1).startSample, clock).size());
  }
  // Packet numbers start at 0, so 101 packets end at 100 and need three columns. Without packets
  // one column remains for the dash.
  const std::size_t packet_width =
      counts.packets == 0 ? 1 : std::to_string(counts.packets - 1).size();
  // The check column: each frame's text made once, the column as wide as the widest.
  std::vector<std::string> check_texts;
  std::size_t check_width = 1;
  if (options.verdicts != nullptr) {
    check_texts.reserve(options.verdicts->size());
    for (const FrameVerdict& verdict : *options.verdicts) {
      check_texts.push_back(CheckText(verdict));
      check_width = std::max(check_width, check_texts.back().size());
    }
  }
  PacketWalker packets(results);
  VerdictWalker verdicts(options.verdicts);
  for (U64 i = 0; i < counts.records; ++i) {
    const FrameVerdict* verdict = verdicts.VerdictOf(i);
    if (!Shown(options, verdict)) {
      report(i + 1);
      continue;
    }
    const Frame frame = results.GetFrame(i);
    const U64 packet = packets.PacketOf(i);
    Pad(text, TimeText(frame.startSample, clock), time_width);
    text += "  ";
    Pad(text, packet == AnalyzerResults::kNoPacket ? "-" : std::to_string(packet), packet_width);
    text += "  ";
    if (options.verdicts != nullptr) {
      // check_texts runs parallel to the verdict list, so the walker's position selects the text.
      // It belongs to this record because VerdictOf was called for it above.
      PadRight(text, verdict == nullptr ? "-" : check_texts[verdicts.Index()], check_width);
      text += "  ";
    }
    AppendTabularText(text, results, i, options.base);
    buffer.Line();
    report(i + 1);
  }
  if (options.markers) {
    // Markers may lie after the start of the last record, so their column may need to be wider
    // than the table's.
    std::size_t marker_width = time_width;
    if (!markers.empty()) {
      marker_width = std::max(marker_width, TimeText(markers.back().first, clock).size());
    }
    for (const auto& [sample, stuff] : markers) {
      Pad(text, TimeText(sample, clock), marker_width);
      text += "  marker at sample " + std::to_string(sample) + (stuff ? ": stuff bit" : ": bit");
      buffer.Line();
    }
  }
  text += SummaryLine(counts, options.markers);
  buffer.Line();
  if (options.verdicts != nullptr) {
    // Summarizes all verdicts, including those of frames that onlyErrors left out.
    text += CheckSummaryLine(Summarize(*options.verdicts));
    buffer.Line();
  }
  return counts;
}

} // namespace canfdhost
