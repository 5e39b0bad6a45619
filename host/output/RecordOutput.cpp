#include "RecordOutput.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "AnalyzerHelpers.h"
#include "DecimalDigits.h"
#include "RecordKinds.h"
#include "StoredMarkers.h"
#include "WorkerPool.h"

namespace canfdhost {

namespace {

constexpr U64 kProgressStep = 1 << 12;

std::string TimeText(U64 sample, const RecordClock& clock) {
  char text[128];
  AnalyzerHelpers::GetTimeString(sample, clock.triggerSample, clock.sampleRate, text, sizeof text);
  return text;
}

// Appends `text` as a JSON string, for texts that are not plain (IsPlainJson). ASCII is
// escaped here; anything else goes through the JSON library, which also mends bytes
// that are not UTF-8.
void AppendJsonString(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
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

// The table text of one record: the plug-in's text when it gave one piece, else its
// pieces joined by two blanks in `joined`.
const std::string& TabularText(AnalyzerResults& results, U64 index, DisplayBase base,
                               std::string& joined) {
  results.BuildFrameTabularText(index, base);
  const std::vector<std::string>& pieces = results.GetTabularText();
  if (pieces.size() == 1) {
    return pieces.front();
  }
  joined.clear();
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    joined += k == 0 ? "" : "  ";
    joined += pieces[k];
  }
  return joined;
}

// True when `text` stands in a JSON string as it is: no quote, backslash, control
// character, DEL or byte above 0x7F. A table look-up per byte, without a branch.
bool IsPlainJson(const std::string& text) {
  static const auto kEscaped = [] {
    std::array<unsigned char, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
      table[byte] = byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\' ? 1 : 0;
    }
    return table;
  }();
  unsigned char escaped = 0;
  for (const char c : text) {
    escaped |= kEscaped[static_cast<unsigned char>(c)];
  }
  return escaped == 0;
}

// Copies a piece into room that holds it and returns where it ends.
template <std::size_t N> char* PutLiteral(char* at, const char (&literal)[N]) {
  std::memcpy(at, literal, N - 1);
  return at + (N - 1);
}
char* PutText(char* at, std::string_view piece) {
  if (!piece.empty()) { // an empty view may have no data to copy from
    std::memcpy(at, piece.data(), piece.size());
  }
  return at + piece.size();
}

// Asks for the cache line that holds `address` to be read in, without waiting for it.
// On x86 the instruction itself: GCC 12 left the __builtin_prefetch of RecordTexts out.
inline void PrefetchLine(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address);
#endif
}

// Copies a piece of up to kTailRoom bytes as kTailRoom bytes, or of up to kShortTail bytes
// as kShortTail bytes: the piece stays readable for that many bytes from its start, and
// the room it is copied into holds them. Inline and of a fixed length, without the call
// and the choice of method of a memcpy of any length.
constexpr std::size_t kShortTail = 32;
constexpr std::size_t kTailRoom = 256;
[[gnu::always_inline]] inline char* PutTail(char* at, std::string_view piece) {
  if (piece.size() <= kShortTail) {
    std::memcpy(at, piece.data(), kShortTail);
  } else if (piece.size() <= kTailRoom) {
#pragma GCC unroll 16
    for (std::size_t k = 0; k < kTailRoom; k += 16) {
      std::memcpy(at + k, piece.data() + k, 16);
    }
  } else {
    std::memcpy(at, piece.data(), piece.size());
  }
  return at + piece.size();
}

// A line's end, and a line's end after the check of a record of no frame, each readable
// for kTailRoom bytes (PutTail).
constexpr std::array<char, kTailRoom> kLineEnd = {'}', '\n'};
constexpr std::string_view kLineEndText(kLineEnd.data(), 2);
constexpr std::array<char, kTailRoom> kNullCheck = {',', '"', 'c', 'h', 'e', 'c', 'k', '"',
                                                    ':', 'n', 'u', 'l', 'l', '}', '\n'};
constexpr std::string_view kNullCheckText(kNullCheck.data(), 15);

} // namespace

// Which record's texts a slot holds (RecordTexts).
struct SlotKey {
  U64 word1 = 0;
  U8 type = 0;
  U8 flags = 0;
  U8 length = 0;
  U8 fieldsLength = 0;
  bool filled = false;
};

// One record's texts and which record's they are, in two cache lines: the key and the
// fields in the first, the text in the second, so that a look-up reads two lines at
// most. The texts are copied out whole, a fixed number of bytes at once: the text of a
// record when it is no longer than kText, and its fields always.
struct alignas(64) TextSlot {
  static constexpr std::size_t kText = 64;
  static constexpr std::size_t kFields = 48;
  SlotKey key;
  char fields[kFields];
  char text[kText];
};
static_assert(sizeof(SlotKey) == 16 && sizeof(TextSlot) == 128, "a slot is two cache lines");

constexpr std::size_t kFewSlots = 512;
constexpr std::size_t kIdSlots = 2048;
constexpr std::size_t kHashedSlots = 1024;
constexpr std::size_t kSlotCount = kFewSlots + kIdSlots + kHashedSlots;

struct TextSlots {
  // One more past the slots, for the fields of a record whose text is not kept.
  std::unique_ptr<TextSlot[]> texts{new TextSlot[kSlotCount + 1]};
};

struct RecordTextCache::Slots {
  DisplayBase base = Hexadecimal;
  bool json = false;
  bool used = false;
  TextSlots slots;
};

RecordTextCache::RecordTextCache() : kept(std::make_unique<Slots>()) {}
RecordTextCache::~RecordTextCache() = default;
RecordTextCache::RecordTextCache(RecordTextCache&&) noexcept = default;
RecordTextCache& RecordTextCache::operator=(RecordTextCache&&) noexcept = default;

TextSlots& RecordTextCache::SlotsFor(DisplayBase base, bool json) {
  if (kept->used && (kept->base != base || kept->json != json)) {
    kept = std::make_unique<Slots>();
  }
  kept->base = base;
  kept->json = json;
  kept->used = true;
  return kept->slots;
}

namespace {

// The records' texts, each in the form a line shows it: as it is for the table, as a
// JSON string (quotes and escapes included) for JSON lines.
//
// The plug-in makes a record's text from its kind, its value (word1) and its flags, in
// the number base asked for, and from nothing else of the record or of the records
// around it. So texts are kept by those three: a data byte has 256 texts, a control
// field 65, an acknowledgement two, and most records find theirs here instead of having
// the plug-in compose it, format its number and measure it, and the host copy it out
// of the plug-in's list and escape it. Each slot keeps one text; a record whose slot
// holds another's asks the plug-in and takes the slot over, and texts too long for a
// slot are not kept. The tests hold these texts against the plug-in's own for every
// kind and base.
//
// For JSON lines a slot also keeps the value and flags fields of its line, which
// depend on nothing else either.
//
// The slots lie in three parts, so that values that seldom come again (a CRC, most
// 29-bit identifiers) never push out those that do: the kinds of few values (data
// bytes, control fields, acknowledgements, error frames) each value in a slot of its
// own, 11-bit identifiers, classic and FD, likewise, and the rest by a hash of their
// value. The slots are kept from one stretch to the next by a RecordTextCache.
class RecordTexts {
public:
  static constexpr std::size_t kSlotText = TextSlot::kText;
  static constexpr std::size_t kSlotFields = TextSlot::kFields;

  struct Texts {
    std::string_view text; // readable for kSlotText bytes when no longer than that
    // JSON lines: ',"word1":W,"flags":F', readable for kSlotFields bytes.
    std::string_view fields;
  };

  RecordTexts(AnalyzerResults& store, DisplayBase display_base, bool as_json, RecordTextCache& kept)
      : results(store), base(display_base), json(as_json),
        slots(kept.SlotsFor(display_base, as_json)), texts(slots.texts.get()),
        unkept(texts[kSlotCount]) {}

  // Record `i`'s texts; valid until the next call. Inline where it is called once per
  // record, the plug-in asked out of line.
  [[gnu::always_inline]] Texts Of(U64 i, const Frame& frame) {
    const std::size_t at = SlotOf(frame);
    const SlotKey& key = texts[at].key;
    if (key.filled && key.word1 == frame.word1 && key.type == frame.type &&
        key.flags == frame.flags) {
      return {{texts[at].text, key.length}, {texts[at].fields, key.fieldsLength}};
    }
    return Fill(at, i, frame);
  }

  // Starts reading the slot of a record a few ahead of the one whose line is written,
  // so that its lines are in the cache by the time they are read.
  void Prefetch(const Frame& frame) const {
    const TextSlot& slot = texts[SlotOf(frame)];
    PrefetchLine(&slot.key);
    PrefetchLine(slot.text);
  }

private:
  static constexpr std::size_t kFewFirst = 0;
  static constexpr std::size_t kIdFirst = kFewSlots;
  static constexpr std::size_t kHashedFirst = kFewSlots + kIdSlots;
  static constexpr std::size_t kKindOffset[16] = {0x000, 0x400, 0x200, 0x600, 0x500, 0x100,
                                                  0x300, 0x5C0, 0x5E0, 0x700, 0x780, 0x7A0,
                                                  0x7C0, 0x7E0, 0x7F0, 0x7F8};

  static std::size_t SlotOf(const Frame& frame) {
    const U64 value = frame.word1;
    const std::size_t flags = frame.flags;
    switch (frame.type) {
    case record::kDataByteField:
      if (value < 256) {
        return kFewFirst + ((value + (flags << 6)) & (kFewSlots - 1));
      }
      break;
    case record::kControlField:
    case record::kAckField:
    case record::kErrorFrame:
      if (value < 128) {
        const std::size_t offset = frame.type == record::kControlField ? 256
                                   : frame.type == record::kAckField   ? 384
                                                                       : 448;
        return kFewFirst + ((offset + value + (flags << 6)) & (kFewSlots - 1));
      }
      break;
    case record::kStandardId:
    case record::kFdStandardId:
      if (value < 2048) {
        const std::size_t offset = frame.type == record::kFdStandardId ? 1024 : 0;
        return kIdFirst + ((offset + value + (flags << 9)) & (kIdSlots - 1));
      }
      break;
    default:
      break;
    }
    U64 folded = value;
    folded ^= (folded >> 11) ^ (folded >> 22) ^ (folded >> 33) ^ (folded >> 44) ^ (folded >> 55);
    return kHashedFirst +
           ((static_cast<std::size_t>(folded) + kKindOffset[frame.type & 0xF] + (flags << 7)) &
            (kHashedSlots - 1));
  }

  // ',"word1":W,"flags":F' into `slot`, returning its length: at most 9 + 20 + 9 + 3.
  static U8 FillFields(TextSlot& slot, const Frame& frame) {
    char* at = slot.fields;
    at = PutLiteral(at, ",\"word1\":");
    at = digits::Put(at, frame.word1);
    at = PutLiteral(at, ",\"flags\":");
    at = digits::Put(at, frame.flags);
    return static_cast<U8>(at - slot.fields);
  }

  [[gnu::noinline]] Texts Fill(std::size_t at, U64 i, const Frame& frame) {
    const std::string& text = TabularText(results, i, base, joined);
    std::string_view shown = text;
    if (json) {
      composed.clear();
      if (IsPlainJson(text)) {
        composed += '"';
        composed += text;
        composed += '"';
      } else {
        AppendJsonString(composed, text);
      }
      shown = composed;
    }
    if (shown.size() > kSlotText) {
      // Not kept: the fields go to a slot of their own.
      const U8 length = json ? FillFields(unkept, frame) : U8{0};
      return {shown, {unkept.fields, length}};
    }
    TextSlot& slot = texts[at];
    SlotKey& key = slot.key;
    std::memcpy(slot.text, shown.data(), shown.size());
    key.length = static_cast<U8>(shown.size());
    key.word1 = frame.word1;
    key.type = frame.type;
    key.flags = frame.flags;
    key.filled = true;
    key.fieldsLength = json ? FillFields(slot, frame) : U8{0};
    return {{slot.text, key.length}, {slot.fields, key.fieldsLength}};
  }

  AnalyzerResults& results;
  DisplayBase base;
  bool json;
  TextSlots& slots;
  TextSlot* texts;
  TextSlot& unkept; // the fields of a record whose text is not kept, past the slots
  std::string joined;
  std::string composed;
};

// The start of a JSON line's fields after its index, by record type:
// ',"type":T,"kind":"NAME","start":', at most 8 + 3 + 9 + 13 + 10 bytes.
struct TypeFields {
  static constexpr std::size_t kRoom = 48; // copied out whole
  char text[kRoom] = {};
  std::size_t length = 0;
};

const std::array<TypeFields, 256>& TypeFieldsByType() {
  static const auto kTable = [] {
    std::array<TypeFields, 256> table{};
    for (unsigned t = 0; t < table.size(); ++t) {
      char* at = table[t].text;
      at = PutLiteral(at, ",\"type\":");
      at = digits::Put(at, t);
      at = PutLiteral(at, ",\"kind\":\"");
      at = PutText(at, record::KindName(static_cast<U8>(t)));
      at = PutLiteral(at, "\",\"start\":");
      table[t].length = static_cast<std::size_t>(at - table[t].text);
    }
    return table;
  }();
  return kTable;
}

// ',"packet":P,"text":' (or null for P), made again only when the packet changes: at
// most 10 + 20 + 8 bytes.
class PacketFields {
public:
  static constexpr std::size_t kRoom = 48; // copied out whole
  const char* Of(U64 packet, std::size_t& length) {
    if (!made || packet != of) {
      char* at = PutLiteral(text, ",\"packet\":");
      at = packet != AnalyzerResults::kNoPacket ? digits::Put(at, packet) : PutLiteral(at, "null");
      at = PutLiteral(at, ",\"text\":");
      size = static_cast<std::size_t>(at - text);
      of = packet;
      made = true;
    }
    length = size;
    return text;
  }

private:
  char text[kRoom] = {};
  std::size_t size = 0;
  U64 of = 0;
  bool made = false;
};

// Room for a JSON line besides its text, check and signals: every piece copied out
// whole (index and sample numbers with their room, the type's, the record's and the
// packet's fields, a text of up to a slot's size) and the keys between them.
constexpr std::size_t kJsonLineRoom = 9 + digits::kMaxDigits + TypeFields::kRoom +
                                      digits::NearbyNumbers::kRoom + 7 +
                                      digits::NearbyNumbers::kRoom + RecordTexts::kSlotFields +
                                      PacketFields::kRoom + RecordTexts::kSlotText + 2;

// Reads a store's records in order where they lie, a stretch of them at a time.
class FrameReader {
public:
  explicit FrameReader(const AnalyzerResults& store) : results(store) {}
  // `index` is below the store's record count.
  const Frame& At(U64 index) {
    if (index < first || index >= first + held) {
      first = index;
      run = results.GetCommittedFrames(index, &held);
    }
    return run[index - first];
  }
  // Record `index` when it is in the stretch that At last read from, else null.
  const Frame* Ahead(U64 index) const {
    return index - first < held ? run + (index - first) : nullptr;
  }

private:
  const AnalyzerResults& results;
  const Frame* run = nullptr;
  U64 first = 0;
  U64 held = 0;
};

// Finds the packet of each record as the records are visited in order: one step
// through the packet list instead of a search per record.
class PacketWalker {
public:
  explicit PacketWalker(const AnalyzerResults& store)
      : results(store), count(store.GetNumPackets()) {
    Load();
  }
  U64 PacketOf(U64 record) {
    while (current < count && last < record) {
      ++current;
      Load();
    }
    return (current < count && first <= record && record <= last) ? current
                                                                  : AnalyzerResults::kNoPacket;
  }
  // After PacketOf(record): the first record from which on PacketOf may give another
  // packet (UINT64_MAX when none may).
  U64 RunEnd(U64 record) const {
    if (current >= count) {
      return UINT64_MAX;
    }
    return first <= record ? last + 1 : first;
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
  U64 first = 1;
  U64 last = 0;
};

// Finds the verdict of each record as the records are visited in order.
class VerdictWalker {
public:
  explicit VerdictWalker(const std::vector<FrameVerdict>* list) : verdicts(list) {}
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
  // After VerdictOf(record): the first record from which on VerdictOf may give another
  // verdict (UINT64_MAX when none may).
  U64 RunEnd(U64 record) const {
    if (verdicts == nullptr || current >= verdicts->size()) {
      return UINT64_MAX;
    }
    const FrameVerdict& verdict = (*verdicts)[current];
    return verdict.firstRecord <= record ? verdict.lastRecord + 1 : verdict.firstRecord;
  }

private:
  const std::vector<FrameVerdict>* verdicts;
  std::size_t current = 0;
};

// Keeps the markers that lie within a frame shown (failing, with only_errors; kept by
// the selection, if there is one), and with a selection but not only_errors, those
// outside every frame that the selection keeps by their time. Both lists are in sample
// order.
void KeepMarkersOfShownFrames(std::vector<std::pair<U64, bool>>& markers,
                              const std::vector<FrameVerdict>& verdicts, bool only_errors,
                              const FrameSelection* selection) {
  auto shown = [&](const FrameVerdict& v) {
    return (!only_errors || !v.Ok()) && (selection == nullptr || selection->Keeps(v));
  };
  auto verdict = verdicts.begin();
  auto kept = markers.begin();
  for (const auto& marker : markers) {
    while (verdict != verdicts.end() && verdict->endSample < marker.first) {
      ++verdict;
    }
    const bool inside = verdict != verdicts.end() && verdict->startSample <= marker.first;
    const bool keep =
        inside ? shown(*verdict)
               : !only_errors && selection != nullptr && selection->KeepsUnidentified(marker.first);
    if (keep) {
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
  ForEachStoredMarker(results, channel,
                      [&markers](U64 sample, bool stuff) { markers.emplace_back(sample, stuff); });
  std::stable_sort(markers.begin(), markers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return markers;
}

// Output is collected in a buffer and written in large pieces.
class Buffered {
public:
  explicit Buffered(std::ostream& stream) : out(stream) { text.Reserve(kSize + 4096); }
  ~Buffered() { Flush(); }
  Buffered(const Buffered&) = delete;
  Buffered& operator=(const Buffered&) = delete;
  LineText& Text() { return text; }
  // Ends the line being written.
  void Line() {
    text += '\n';
    Ended();
  }
  // A line, its end included, was written.
  void Ended() {
    if (text.Size() >= kSize) {
      Flush();
    }
  }
  void Flush() {
    Write(text);
    text.Clear();
  }
  void Write(const LineText& block) {
    out.write(block.Data(), static_cast<std::streamsize>(block.Size()));
  }

private:
  // More than the buffer of canfd's standard output holds (OutputStream.cpp), which then
  // writes each piece as it is rather than copying it first; small enough to stay in the
  // processor's caches while it is filled and written.
  static constexpr std::size_t kSize = 320 << 10;
  std::ostream& out;
  LineText text;
};

void Blanks(LineText& text, std::size_t count) {
  char* at = text.Room(count);
  std::memset(at, ' ', count);
  text.Commit(at + count);
}

void Pad(LineText& text, std::string_view field, std::size_t width) {
  if (field.size() < width) {
    Blanks(text, width - field.size());
  }
  text += field;
}

void PadRight(LineText& text, std::string_view field, std::size_t width) {
  text += field;
  if (field.size() < width) {
    Blanks(text, width - field.size());
  }
}

} // namespace

RecordCounts CountRecords(const AnalyzerResults& results, const Channel& channel) {
  RecordCounts counts;
  counts.records = results.GetNumFrames();
  counts.packets = results.GetNumPackets();
  for (U64 i = 0; i < counts.records; ++i) {
    const U8 type = results.GetFrame(i).type;
    counts.frames += record::IsIdentifier(type) ? 1u : 0u;
    counts.errorFrames += type == record::kErrorFrame ? 1u : 0u;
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

namespace {

// What every stretch's lines share: the format and the table's column widths.
struct Layout {
  OutputFormat format = OutputFormat::Table;
  DisplayBase base = Hexadecimal;
  bool checked = false;
  bool checkOnce = false;
  bool onlyErrors = false;
  const SignalOptions* signals = nullptr; // with a database and verdicts
  const FrameSelection* selection = nullptr;
  RecordClock clock;
  std::size_t timeWidth = 0;
  std::size_t packetWidth = 1;
  std::size_t checkWidth = 1;
};

// `start` is the record's first sample.
inline bool ShownIn(const Layout& layout, const FrameVerdict* verdict, U64 start) {
  if (!layout.checked || (layout.selection == nullptr && !layout.onlyErrors)) {
    return true;
  }
  if (layout.selection != nullptr &&
      !(verdict != nullptr ? layout.selection->Keeps(*verdict)
                           : layout.selection->KeepsUnidentified(start))) {
    return false;
  }
  return !layout.onlyErrors || verdict == nullptr || !verdict->Ok();
}

// Where a stretch's records and packets are numbered from.
struct Numbering {
  U64 firstRecord = 0;
  U64 firstPacket = 0;
};

std::vector<Numbering> NumberStretches(const std::vector<RecordSegment>& segments) {
  std::vector<Numbering> numbering(segments.size());
  U64 records = 0;
  U64 packets = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    numbering[i].firstRecord = records;
    numbering[i].firstPacket = packets;
    const AnalyzerResults* results = segments[i].results;
    records += results != nullptr ? results->GetNumFrames() : segments[i].records;
    packets += results != nullptr ? results->GetNumPackets() : segments[i].packets;
  }
  return numbering;
}

// The lines of one stretch's records, one record at a time, with the scratch texts they
// are composed in kept from line to line.
class LineComposer {
public:
  LineComposer(AnalyzerResults& store, const std::vector<FrameVerdict>* list,
               const Layout& line_layout, RecordTextCache& kept)
      : layout(line_layout), verdicts(list),
        texts(store, line_layout.base, line_layout.format == OutputFormat::Jsonl, kept) {
    if (layout.signals != nullptr) {
      signals.emplace(*layout.signals);
    }
  }

  // The verdict of the frame that record `i` belongs to (null for one of no frame),
  // rendered once for all its records.
  const FrameVerdict* VerdictOf(U64 i) {
    const FrameVerdict* verdict = verdicts.VerdictOf(i);
    if (verdict != nullptr && checkTextOf != verdicts.Index()) {
      if (layout.format == OutputFormat::Jsonl) {
        checkText.assign(",\"check\":");
        AppendCheckJson(checkText, *verdict);
        checkLine.Clear();
        checkLine += checkText;
        checkLine += kLineEndText;
        checkLine.Reserve(kTailRoom); // readable past its end (PutTail)
      } else {
        checkText = CheckText(*verdict);
      }
      checkTextOf = verdicts.Index();
    }
    return verdict;
  }

  // Collects the frame's data bytes; at its last record, the message whose signals
  // follow the record's line (their text in `signalText`), else null.
  const dbc::Message* SignalsAfter(U64 i, const Frame& frame, const FrameVerdict* verdict) {
    if (!signals || verdict == nullptr) {
      return nullptr;
    }
    if (dataOf != verdict) {
      dataOf = verdict;
      dataLength = 0;
    }
    if (frame.type == record::kDataByteField && dataLength < data.size()) {
      data[dataLength++] = static_cast<U8>(frame.word1);
    }
    const dbc::Message* message = i == verdict->lastRecord ? signals->MessageOf(*verdict) : nullptr;
    if (message != nullptr) {
      signalText.clear();
      if (layout.format == OutputFormat::Jsonl) {
        signals->AppendJson(signalText, *message, *verdict, data.data(), dataLength);
      } else {
        signals->AppendTable(signalText, *message, *verdict, data.data(), dataLength);
      }
    }
    return message;
  }

  // What the JSON lines of a run of records share: their frame's verdict (null for
  // records of no frame) and their packet (kNoPacket for none).
  struct JsonRun {
    const char* packet = nullptr; // ',"packet":P,"text":', readable for PacketFields::kRoom
    std::size_t packetLength = 0;
    // The check and the line's end, readable for kTailRoom bytes (PutTail);
    // with checkOnce only in the line of record `checkAt`, the others end without.
    std::string_view tail;
    U64 checkAt = UINT64_MAX; // UINT64_MAX: in every line
  };

  // The run of records from one on whose verdict VerdictOf gave last.
  JsonRun JsonRunOf(const FrameVerdict* verdict, U64 packet) {
    JsonRun run;
    run.packet = packetFields.Of(packet, run.packetLength);
    if (!layout.checked) {
      run.tail = kLineEndText;
    } else if (verdict == nullptr) {
      run.tail = kNullCheckText;
    } else {
      run.tail = checkLine.View();
      run.checkAt = layout.checkOnce ? verdict->firstRecord : UINT64_MAX;
    }
    return run;
  }

  // Record `i`'s JSON object and its line end, numbered `index`, written straight into
  // `text`. The keys are fixed, and the pieces of the line that repeat from line to line
  // were composed before (the fields of a record's type, value and flags, of its packet,
  // its frame's check) or are numbers that share most of their digits with the line
  // before (index, start and end). With signals, they follow the check. Inline in the
  // loop over the records.
  [[gnu::always_inline]] void AppendJson(LineText& text, U64 i, U64 index, const Frame& frame,
                                         const JsonRun& run, bool with_signals) {
    const RecordTexts::Texts record = texts.Of(i, frame);
    const std::string_view tail =
        run.checkAt == UINT64_MAX || run.checkAt == i ? run.tail : kLineEndText;
    const std::size_t room = kJsonLineRoom + record.text.size() + tail.size() + kTailRoom +
                             (with_signals ? signalText.size() : 0);
    char* at = PutLiteral(text.Room(room), "{\"index\":");
    at = indexDigits.Put(at, index);
    const TypeFields& type = typeFields[frame.type];
    std::memcpy(at, type.text, TypeFields::kRoom);
    at += type.length;
    at = sampleDigits.Put(at, frame.startSample);
    at = PutLiteral(at, ",\"end\":");
    at = sampleDigits.Put(at, frame.endSample);
    std::memcpy(at, record.fields.data(), RecordTexts::kSlotFields);
    at += record.fields.size();
    std::memcpy(at, run.packet, PacketFields::kRoom);
    at += run.packetLength;
    if (record.text.size() <= RecordTexts::kSlotText) {
      std::memcpy(at, record.text.data(), RecordTexts::kSlotText);
      at += record.text.size();
    } else {
      at = PutText(at, record.text);
    }
    if (with_signals) {
      at = PutText(at, tail.substr(0, tail.size() - kLineEndText.size()));
      at = PutText(at, signalText);
      at = PutText(at, kLineEndText);
    } else {
      at = PutTail(at, tail);
    }
    text.Commit(at);
  }

  // Record `i`'s table line: time, packet, check and the plug-in's text.
  void AppendTable(LineText& text, U64 i, const Frame& frame, U64 packet,
                   const FrameVerdict* verdict) {
    Pad(text, TimeText(frame.startSample, layout.clock), layout.timeWidth);
    text += "  ";
    Pad(text, packet != AnalyzerResults::kNoPacket ? std::to_string(packet) : std::string("-"),
        layout.packetWidth);
    text += "  ";
    if (layout.checked) {
      PadRight(text, verdict == nullptr ? std::string_view("-") : std::string_view(checkText),
               layout.checkWidth);
      text += "  ";
    }
    text += texts.Of(i, frame).text;
  }

  const std::string& SignalText() const { return signalText; }
  void PrefetchTexts(const Frame& frame) const { texts.Prefetch(frame); }
  // After VerdictOf(i): the first record from which on VerdictOf may give another.
  U64 VerdictRunEnd(U64 i) const { return verdicts.RunEnd(i); }

private:
  const Layout& layout;
  VerdictWalker verdicts;
  RecordTexts texts;
  const std::array<TypeFields, 256>& typeFields = TypeFieldsByType();
  digits::NearbyNumbers indexDigits;
  digits::NearbyNumbers sampleDigits;
  PacketFields packetFields;
  // The check of the frame being printed, rendered once for all its records: as the
  // table shows it, or as a JSON line's field (',"check":{...}').
  std::string checkText;
  LineText checkLine; // JSON lines: the check field and the line's end
  std::size_t checkTextOf = SIZE_MAX;
  // The data bytes of the frame being printed, for its signals.
  std::optional<FrameSignals> signals;
  std::string signalText;
  std::array<U8, 64> data{};
  std::size_t dataLength = 0;
  const FrameVerdict* dataOf = nullptr;
};

// How many records ahead of the one whose line is written the texts of one are looked
// for in the cache's memory: far enough for them to come from main memory meanwhile.
constexpr U64 kTextsAhead = 8;

// The JSON lines of one stretch's records, as RenderRecords writes them. The records go
// in runs that share their frame's verdict and their packet, which are looked up, and
// whose fields are chosen, once per run.
template <typename Sink, typename Done>
void RenderJsonRecords(Sink& sink, AnalyzerResults& results, const std::vector<FrameVerdict>* list,
                       const Numbering& numbering, const Layout& layout, RecordTextCache& kept,
                       Done&& done) {
  const U64 count = results.GetNumFrames();
  PacketWalker packets(results);
  FrameReader frames(results);
  LineComposer composer(results, list, layout, kept);
  for (U64 i = 0; i < count;) {
    const FrameVerdict* verdict = composer.VerdictOf(i);
    U64 packet = packets.PacketOf(i);
    const U64 end = std::min({count, composer.VerdictRunEnd(i), packets.RunEnd(i)});
    packet += packet != AnalyzerResults::kNoPacket ? numbering.firstPacket : 0;
    const LineComposer::JsonRun run = composer.JsonRunOf(verdict, packet);
    // A record of no frame is kept by its time when there is a selection, the others
    // by their frame's verdict.
    const bool by_time = verdict == nullptr && layout.selection != nullptr;
    const bool shown = by_time || ShownIn(layout, verdict, 0);
    const bool with_signals = verdict != nullptr && layout.signals != nullptr;
    for (; i < end; ++i) {
      if (shown) {
        const Frame& frame = frames.At(i);
        if (const Frame* ahead = frames.Ahead(i + kTextsAhead)) {
          composer.PrefetchTexts(*ahead);
        }
        if (!by_time || ShownIn(layout, verdict, frame.startSample)) {
          // The signals follow the frame's last record.
          const bool signals_here =
              with_signals && composer.SignalsAfter(i, frame, verdict) != nullptr;
          composer.AppendJson(sink.Text(), i, numbering.firstRecord + i, frame, run, signals_here);
          sink.Ended();
        }
      }
      done(i + 1);
    }
  }
}

// Appends the lines of one stretch's records to `sink`'s text, numbered on from
// `numbering`, with the check of each record's frame from `list` (null when unchecked);
// `done(n)` is told after each of the n records. The records' texts are kept in `kept`.
template <typename Sink, typename Done>
void RenderRecords(Sink& sink, AnalyzerResults& results, const std::vector<FrameVerdict>* list,
                   const Numbering& numbering, const Layout& layout, RecordTextCache& kept,
                   Done&& done) {
  if (layout.format == OutputFormat::Jsonl) {
    RenderJsonRecords(sink, results, list, numbering, layout, kept, done);
    return;
  }
  const U64 count = results.GetNumFrames();
  PacketWalker packets(results);
  FrameReader frames(results);
  LineComposer composer(results, list, layout, kept);
  for (U64 i = 0; i < count; ++i) {
    const FrameVerdict* verdict = composer.VerdictOf(i);
    if (!ShownIn(layout, verdict,
                 layout.selection != nullptr && verdict == nullptr ? frames.At(i).startSample
                                                                   : 0)) {
      done(i + 1);
      continue;
    }
    const Frame& frame = frames.At(i);
    // The signals follow the frame's last record.
    const dbc::Message* message = composer.SignalsAfter(i, frame, verdict);
    U64 packet = packets.PacketOf(i);
    packet += packet != AnalyzerResults::kNoPacket ? numbering.firstPacket : 0;
    composer.AppendTable(sink.Text(), i, frame, packet, verdict);
    if (message != nullptr) {
      sink.Line();
      sink.Text() += composer.SignalText();
    }
    sink.Line();
    done(i + 1);
  }
}

// A stretch's lines collected in memory, to be written once the stretches before it are.
struct Collected {
  LineText text;
  LineText& Text() { return text; }
  void Line() { text += '\n'; }
  void Ended() {}
};

// The stretches rendered but not yet written, in order. Renders may run ahead of the
// writing by `window` stretches at most, so the text held in memory stays small.
class RenderedStretches {
public:
  RenderedStretches(std::size_t stretches, std::size_t ahead)
      : window(ahead), rendered(stretches) {}

  // Waits until stretch `k` may be rendered; gives it a text already written, kept for
  // its memory, so that it is rendered into pages already in place. False once stopped.
  bool Begin(std::size_t k, LineText& text) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return stopped || k < nextOut + window; });
    if (stopped) {
      return false;
    }
    if (!spare.empty()) {
      text = std::move(spare.back());
      spare.pop_back();
    }
    return true;
  }
  void Rendered(std::size_t k, LineText&& text) {
    std::lock_guard<std::mutex> lock(mutex);
    rendered[k] = std::move(text);
  }
  // The next stretch to be written, when it is rendered.
  bool Next(std::size_t& k, LineText& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped || nextOut >= rendered.size() || !rendered[nextOut].has_value()) {
      return false;
    }
    k = nextOut++;
    text = std::move(*rendered[k]);
    rendered[k].reset();
    changed.notify_all();
    return true;
  }
  void Written(LineText&& text) {
    text.Clear();
    std::lock_guard<std::mutex> lock(mutex);
    spare.push_back(std::move(text));
  }
  // A stretch could not be rendered or written: the others stop waiting.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    changed.notify_all();
  }

private:
  const std::size_t window;
  std::vector<std::optional<LineText>> rendered;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t nextOut = 0; // the next stretch to be written
  bool stopped = false;
  std::vector<LineText> spare;
};

// Renders the stretches on up to `threads` threads, each stretch by its own results
// object, and writes them in order. At most a few stretches wait rendered but unwritten,
// so the text held in memory stays a small part of the output.
void RenderInParallel(Buffered& buffer, const std::vector<RecordSegment>& segments,
                      std::size_t from, const std::vector<Numbering>& numbering,
                      const Layout& layout, unsigned threads,
                      const std::function<void(U64)>& written) {
  const std::size_t count = segments.size() - from;
  RenderedStretches stretches(count, std::size_t{threads} + 2);
  RecordTextCaches caches;
  auto render = [&](std::size_t k) {
    Collected collected;
    if (!stretches.Begin(k, collected.text)) {
      return;
    }
    const std::size_t i = from + k;
    RecordTextCache kept = caches.Take();
    try {
      RenderRecords(collected, *segments[i].results, segments[i].verdicts, numbering[i], layout,
                    kept, [](U64) {});
    } catch (...) {
      stretches.Stop();
      throw;
    }
    caches.Give(std::move(kept));
    stretches.Rendered(k, std::move(collected.text));
  };
  // Writes the stretches rendered so far that follow the ones written.
  auto write = [&] {
    for (;;) {
      std::size_t k = 0;
      LineText text;
      if (!stretches.Next(k, text)) {
        return;
      }
      try {
        buffer.Flush();
        buffer.Write(text);
        written(numbering[from + k].firstRecord + segments[from + k].results->GetNumFrames());
      } catch (...) {
        stretches.Stop();
        throw;
      }
      stretches.Written(std::move(text));
    }
  };
  WorkerPool(threads).ForEachWatched(count, render, write);
}

// The records, frames, packets, error frames and markers of all stretches. Only the
// table's summary line shows the frames and error frames, which take a pass over every
// record to count.
RecordCounts CountSegments(const std::vector<RecordSegment>& segments, const Channel& channel,
                           OutputFormat format) {
  RecordCounts counts;
  for (const RecordSegment& segment : segments) {
    RecordCounts part;
    if (segment.results == nullptr) {
      part.records = segment.records;
      part.packets = segment.packets;
    } else if (format == OutputFormat::Table) {
      part = CountRecords(*segment.results, channel);
    } else {
      part.records = segment.results->GetNumFrames();
      part.packets = segment.results->GetNumPackets();
      part.markers = segment.results->GetNumMarkers(channel);
    }
    counts += part;
  }
  return counts;
}

// How the lines are laid out; a table's columns are as wide as their widest entry.
Layout LayoutOf(const std::vector<RecordSegment>& segments, const RecordCounts& counts,
                const RecordClock& clock, const OutputOptions& options) {
  Layout layout;
  layout.format = options.format;
  layout.base = options.base;
  layout.checked = !segments.empty() && segments.front().verdicts != nullptr;
  layout.checkOnce = options.checkOnce;
  layout.onlyErrors = options.onlyErrors;
  layout.signals =
      layout.checked && options.signals.database != nullptr ? &options.signals : nullptr;
  layout.selection = options.selection;
  layout.clock = clock;
  if (options.format == OutputFormat::Table) {
    const AnalyzerResults* first = nullptr;
    const AnalyzerResults* last = nullptr;
    for (const RecordSegment& segment : segments) {
      if (segment.results->GetNumFrames() > 0) {
        first = first == nullptr ? segment.results : first;
        last = segment.results;
      }
    }
    if (first != nullptr) {
      layout.timeWidth =
          std::max(TimeText(first->GetFrame(0).startSample, clock).size(),
                   TimeText(last->GetFrame(last->GetNumFrames() - 1).startSample, clock).size());
    }
    layout.packetWidth = counts.packets == 0 ? 1 : std::to_string(counts.packets - 1).size();
    if (layout.checked) {
      for (const RecordSegment& segment : segments) {
        for (const FrameVerdict& verdict : *segment.verdicts) {
          layout.checkWidth = std::max(layout.checkWidth, CheckText(verdict).size());
        }
      }
    }
  }
  return layout;
}

// The markers of each stretch in sample order; the stretches follow each other, so
// one after the other they are in sample order too. Counted into `counts`.
std::vector<std::vector<std::pair<U64, bool>>>
CollectMarkers(const std::vector<RecordSegment>& segments, const Channel& channel,
               const OutputOptions& options, RecordCounts& counts) {
  std::vector<std::vector<std::pair<U64, bool>>> markers;
  if (!options.markers) {
    return markers;
  }
  counts.markers = 0;
  for (const RecordSegment& segment : segments) {
    markers.push_back(SortedMarkers(*segment.results, channel));
    counts.markers += markers.back().size();
    for (const auto& marker : markers.back()) {
      counts.stuffMarkers += marker.second ? 1u : 0u;
    }
    if ((options.onlyErrors || options.selection != nullptr) && segment.verdicts != nullptr) {
      KeepMarkersOfShownFrames(markers.back(), *segment.verdicts, options.onlyErrors,
                               options.selection);
    }
  }
  return markers;
}

// The marker lines after the records: JSON objects, or table lines as wide as the
// records' times or the last marker's.
void WriteMarkerLines(Buffered& buffer,
                      const std::vector<std::vector<std::pair<U64, bool>>>& markers,
                      const Layout& layout, const RecordClock& clock) {
  LineText& text = buffer.Text();
  if (layout.format == OutputFormat::Jsonl) {
    for (const auto& list : markers) {
      for (const auto& [sample, stuff] : list) {
        char* at = PutLiteral(text.Room(64), "{\"marker\":");
        at = digits::Put(at, sample);
        at = stuff ? PutLiteral(at, ",\"stuff\":true}") : PutLiteral(at, ",\"stuff\":false}");
        text.Commit(at);
        buffer.Line();
      }
    }
    return;
  }
  std::size_t marker_width = layout.timeWidth;
  for (auto list = markers.rbegin(); list != markers.rend(); ++list) {
    if (!list->empty()) {
      marker_width = std::max(marker_width, TimeText(list->back().first, clock).size());
      break;
    }
  }
  for (const auto& list : markers) {
    for (const auto& [sample, stuff] : list) {
      Pad(text, TimeText(sample, clock), marker_width);
      text += "  marker at sample ";
      text += std::to_string(sample);
      text += stuff ? ": stuff bit" : ": bit";
      buffer.Line();
    }
  }
}

// The table's summary line and, of checked records, the summary of the checks.
void WriteSummary(Buffered& buffer, const std::vector<RecordSegment>& segments,
                  const RecordCounts& counts, const Layout& layout, bool with_markers) {
  LineText& text = buffer.Text();
  text += SummaryLine(counts, with_markers);
  buffer.Line();
  if (layout.checked) {
    CheckSummary summary;
    for (const RecordSegment& segment : segments) {
      summary += Summarize(*segment.verdicts);
    }
    text += CheckSummaryLine(summary);
    buffer.Line();
  }
}

} // namespace

RecordCounts WriteRecords(std::ostream& out, AnalyzerResults& results, const Channel& channel,
                          const RecordClock& clock, const OutputOptions& options) {
  return WriteRecords(out, {RecordSegment{&results, options.verdicts}}, channel, clock, options, 1);
}

RecordTextCache RecordTextCaches::Take() {
  std::lock_guard<std::mutex> lock(mutex);
  if (spare.empty()) {
    return RecordTextCache();
  }
  RecordTextCache cache = std::move(spare.back());
  spare.pop_back();
  return cache;
}

void RecordTextCaches::Give(RecordTextCache&& cache) {
  std::lock_guard<std::mutex> lock(mutex);
  spare.push_back(std::move(cache));
}

namespace {

// How the JSON lines of one stretch are laid out.
Layout JsonLayout(const RecordSegment& segment, const OutputOptions& options) {
  Layout layout;
  layout.format = OutputFormat::Jsonl;
  layout.base = options.base;
  layout.checked = segment.verdicts != nullptr;
  layout.checkOnce = options.checkOnce;
  layout.onlyErrors = options.onlyErrors;
  layout.signals =
      layout.checked && options.signals.database != nullptr ? &options.signals : nullptr;
  layout.selection = options.selection;
  return layout;
}

} // namespace

void WriteJsonLines(std::ostream& out, const RecordSegment& segment, U64 first_record,
                    U64 first_packet, const OutputOptions& options, RecordTextCache* kept) {
  const Layout layout = JsonLayout(segment, options);
  Buffered buffer(out);
  std::optional<RecordTextCache> own;
  RenderRecords(buffer, *segment.results, segment.verdicts, Numbering{first_record, first_packet},
                layout, kept != nullptr ? *kept : own.emplace(), [](U64) {});
  buffer.Flush();
}

void AppendJsonLines(LineText& text, const RecordSegment& segment, U64 first_record,
                     U64 first_packet, const OutputOptions& options, RecordTextCache* kept) {
  const Layout layout = JsonLayout(segment, options);
  Collected collected;
  collected.text = std::move(text);
  std::optional<RecordTextCache> own;
  RenderRecords(collected, *segment.results, segment.verdicts,
                Numbering{first_record, first_packet}, layout,
                kept != nullptr ? *kept : own.emplace(), [](U64) {});
  text = std::move(collected.text);
}

RecordCounts WriteRecords(std::ostream& out, const std::vector<RecordSegment>& segments,
                          const Channel& channel, const RecordClock& clock,
                          const OutputOptions& options, unsigned threads, std::size_t printed) {
  RecordCounts counts = CountSegments(segments, channel, options.format);
  const std::vector<Numbering> numbering = NumberStretches(segments);
  const Layout layout = LayoutOf(segments, counts, clock, options);
  const auto markers = CollectMarkers(segments, channel, options, counts);
  Buffered buffer(out);
  auto report = [&](U64 done) {
    if (options.progress && (done % kProgressStep == 0 || done == counts.records)) {
      options.progress(done, counts.records);
    }
  };
  printed = std::min(printed, segments.size());
  if (threads > 1 && segments.size() - printed > 1) {
    RenderInParallel(buffer, segments, printed, numbering, layout, threads, [&](U64 done) {
      if (options.progress) {
        options.progress(done, counts.records);
      }
    });
  } else {
    RecordTextCache kept;
    for (std::size_t i = printed; i < segments.size(); ++i) {
      RenderRecords(buffer, *segments[i].results, segments[i].verdicts, numbering[i], layout, kept,
                    [&, offset = numbering[i].firstRecord](U64 done) { report(offset + done); });
    }
  }

  if (options.markers || options.format == OutputFormat::Jsonl) {
    WriteMarkerLines(buffer, markers, layout, clock);
  }
  if (options.format != OutputFormat::Jsonl) {
    WriteSummary(buffer, segments, counts, layout, options.markers);
  }
  return counts;
}

} // namespace canfdhost
