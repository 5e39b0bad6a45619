// Prints the records of a finished analysis, rendered by the plug-in, as a table or as
// JSON lines, with the bit markers when asked.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AnalyzerResults.h"
#include "AnalyzerTypes.h"
#include "FrameChecker.h"
#include "FrameFilter.h"
#include "RecordKinds.h"
#include "SignalOutput.h"

namespace canfdhost {

// What `--format` asks for. The record lines are written as a table or as JSON lines;
// a candump log is written by BusLog.
enum class OutputFormat { Table, Jsonl, Candump };

// Text that lines are written straight into: Room hands out the end of the text to write
// at, and Commit takes what was written there. Its memory is kept when it is cleared and
// is never filled before it is written, so a text used again costs nothing but the
// bytes written into it.
class LineText {
public:
  LineText() = default;
  explicit LineText(std::string_view text) { Append(text); }
  LineText(LineText&& other) noexcept
      : bytes(std::move(other.bytes)), capacity(other.capacity), used(other.used) {
    other.capacity = 0;
    other.used = 0;
  }
  LineText& operator=(LineText&& other) noexcept {
    bytes = std::move(other.bytes);
    capacity = other.capacity;
    used = other.used;
    other.capacity = 0;
    other.used = 0;
    return *this;
  }
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;
  ~LineText() = default;
  // At least `n` bytes to write at, after the text.
  char* Room(std::size_t n) {
    if (capacity - used < n) {
      Grow(n);
    }
    return bytes.get() + used;
  }
  // The text now ends at `end`, within the room last handed out.
  void Commit(const char* end) { used = static_cast<std::size_t>(end - bytes.get()); }
  void Append(std::string_view piece) {
    if (!piece.empty()) {
      std::memcpy(Room(piece.size()), piece.data(), piece.size());
      used += piece.size();
    }
  }
  void Append(char c) {
    *Room(1) = c;
    ++used;
  }
  LineText& operator+=(std::string_view piece) {
    Append(piece);
    return *this;
  }
  LineText& operator+=(char c) {
    Append(c);
    return *this;
  }
  std::string_view View() const { return {bytes.get(), used}; }
  const char* Data() const { return bytes.get(); }
  std::size_t Size() const { return used; }
  bool Empty() const { return used == 0; }
  void Clear() { used = 0; }
  void Reserve(std::size_t n) { Room(n); }

private:
  void Grow(std::size_t n) {
    std::size_t wanted = capacity < 4096 ? 4096 : capacity * 2;
    while (wanted - used < n) {
      wanted *= 2;
    }
    std::unique_ptr<char[]> grown(new char[wanted]);
    if (used > 0) {
      std::memcpy(grown.get(), bytes.get(), used);
    }
    bytes = std::move(grown);
    capacity = wanted;
  }
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
  std::size_t used = 0;
};

struct OutputOptions {
  DisplayBase base = Hexadecimal;
  OutputFormat format = OutputFormat::Table;
  bool markers = false;
  std::function<void(U64 done, U64 total)> progress; // records printed so far
  // The frame checker's verdicts on these records, in record order: with them every
  // record carries its frame's check (table column, "check" field) and the table ends
  // with the check summary.
  const std::vector<FrameVerdict>* verdicts = nullptr;
  // With verdicts, in JSON lines: a frame's check only in the line of its first record,
  // the field left out of the lines of its other records.
  bool checkOnce = false;
  // With verdicts: only the records of frames that fail (and ErrorFrame records of no
  // frame), and only the markers within those frames.
  bool onlyErrors = false;
  // With a database and verdicts: the signals of each frame the database knows, after
  // its last record (table) or in its last record's JSON line.
  SignalOptions signals;
  // With verdicts: only the records of the frames it keeps (and records of no frame by
  // their time), and only the markers within those frames.
  const FrameSelection* selection = nullptr;
};

struct RecordCounts {
  U64 records = 0;
  U64 frames = 0; // identifier records: one per frame that got as far as its identifier
  U64 packets = 0;
  U64 errorFrames = 0;
  U64 markers = 0;
  U64 stuffMarkers = 0;

  // The counts of this stretch's records and the other's together.
  RecordCounts& operator+=(const RecordCounts& other) {
    records += other.records;
    frames += other.frames;
    packets += other.packets;
    errorFrames += other.errorFrames;
    markers += other.markers;
    stuffMarkers += other.stuffMarkers;
    return *this;
  }
};

// The record kinds of the CAN FD plug-in by their type code; "Unknown" beyond them.
inline const char* RecordKindName(U8 type) {
  return record::KindName(type);
}

RecordCounts CountRecords(const AnalyzerResults& results, const Channel& channel);

// The timing of the analysis whose records are printed.
struct RecordClock {
  U32 sampleRate = 0;
  U64 triggerSample = 0;
};

// Table: one line per record (time, packet number or "-", with verdicts the check of
// its frame or "-", the plug-in's tabular text), the markers when asked, then the
// summary line. JSON lines: one object per record, then one per marker when asked.
// Returns the counts, which cover every record also when only some are printed (frames
// and error frames counted for the table only).
RecordCounts WriteRecords(std::ostream& out, AnalyzerResults& results, const Channel& channel,
                          const RecordClock& clock, const OutputOptions& options);

// The records of one stretch of a capture that its own analyzer decoded. The stretches
// follow each other in sample order; their records are numbered on from the records
// and packets of the stretches before. No packet spans two stretches.
struct RecordSegment {
  AnalyzerResults* results = nullptr;
  // This stretch's verdicts, record numbers counted within the stretch; null when the
  // frames were not checked (then null for every stretch).
  const std::vector<FrameVerdict>* verdicts = nullptr;
  // A stretch already printed may have let its store go (results null): then only its
  // counts are left.
  U64 records = 0;
  U64 packets = 0;
};

// The same output for the stretches as one analysis over the whole capture would give.
// Each stretch is rendered by its own results object, so up to `threads` stretches are
// rendered at once; they are written in order. The records of the first `printed`
// stretches were written already (AppendJsonLines): they are counted, not printed again,
// and their stores may be gone (not with options.markers, whose markers follow all
// records). options.verdicts is not used.
RecordCounts WriteRecords(std::ostream& out, const std::vector<RecordSegment>& segments,
                          const Channel& channel, const RecordClock& clock,
                          const OutputOptions& options, unsigned threads, std::size_t printed = 0);

struct TextSlots;

// The records' texts kept from one stretch's lines to the next's, so that each is asked
// of the plug-in once rather than once per stretch. One cache serves the stretches of
// one decode only, whose records the same plug-in made with the same settings; a cache
// asked for texts in another base or format starts empty. One stretch at a time.
class RecordTextCache {
public:
  RecordTextCache();
  ~RecordTextCache();
  RecordTextCache(RecordTextCache&&) noexcept;
  RecordTextCache& operator=(RecordTextCache&&) noexcept;
  RecordTextCache(const RecordTextCache&) = delete;
  RecordTextCache& operator=(const RecordTextCache&) = delete;

  // The slots the texts are kept in (RecordOutput.cpp).
  TextSlots& SlotsFor(DisplayBase base, bool json);

private:
  struct Slots;
  std::unique_ptr<Slots> kept;
};

// Caches for the stretches of one decode rendered on several threads at once: a render
// takes one and gives it back when done.
class RecordTextCaches {
public:
  RecordTextCache Take();
  void Give(RecordTextCache&& cache);

private:
  std::mutex mutex;
  std::vector<RecordTextCache> spare;
};

// Appends the JSON lines of one stretch's records to `text`, numbered on from the given
// record and packet, as WriteRecords prints them; the texts kept in `kept` when given.
void AppendJsonLines(LineText& text, const RecordSegment& segment, U64 first_record,
                     U64 first_packet, const OutputOptions& options,
                     RecordTextCache* kept = nullptr);

// The same lines written to `out` as they are composed, a few hundred kilobytes at a time,
// rather than collected: the text stays in the processor's caches until it is written.
void WriteJsonLines(std::ostream& out, const RecordSegment& segment, U64 first_record,
                    U64 first_packet, const OutputOptions& options,
                    RecordTextCache* kept = nullptr);

std::string SummaryLine(const RecordCounts& counts, bool with_markers);

} // namespace canfdhost
