// A recorded line as the host reads it from a capture file, and the readers that
// produce it: VCD, CSV and sigrok session files.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AnalyzerChannelData.h"
#include "AnalyzerTypes.h"
#include "EdgeStore.h"

namespace canfdhost {

// A line's edges as a read-only range, whether the line holds them or is a view.
class EdgeSpan {
public:
  explicit EdgeSpan(const ChannelCapture& line) : first(line.Edges()), count(line.EdgeCount()) {}
  const U64* data() const { return first; }
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  const U64* begin() const { return first; }
  const U64* end() const { return first + count; }
  U64 front() const { return first[0]; }
  U64 back() const { return first[count - 1]; }
  U64 operator[](std::size_t i) const { return first[i]; }

private:
  const U64* first;
  std::size_t count;
};

// The scopes of a capture file, which its signals share: each scope's name and the
// scope it lies in. A signal deep in nested scopes costs its own name, not its path.
struct ScopeTree {
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<std::size_t> parents;
  std::vector<std::string> names;

  // Adds a scope inside `parent` (kNone: at the top) and returns its number.
  std::size_t Add(std::size_t parent, std::string name);
};

// One signal a capture file offers. `unusable` says why it cannot be decoded (for
// example a vector wider than one bit); empty when it can.
struct CaptureSignal {
  std::string shortName; // the name without its scope
  std::string unusable;
  std::shared_ptr<const ScopeTree> scopes; // with `scope`, the one the signal lies in
  std::size_t scope = ScopeTree::kNone;

  // As the file names it, with its scope where there is one: "top.phy.rx".
  std::string Name() const;
  bool NameIs(std::string_view name) const;
};

struct Capture {
  ChannelCapture line;
  U32 sampleRate = 0;
  U64 triggerSample = 0; // the sample that time 0 of the file falls on
  std::string signalName;
  std::vector<std::string> warnings; // complete one-line texts
  std::size_t bodyRanges = 1; // ranges the body was parsed in, each on a thread (1: one pass)
};

// Bytes read so far and the file size (0 when unknown, as for a pipe).
using ReadProgress = std::function<void(U64 done, U64 total)>;

struct ReadOptions {
  // Replaces the file's time base, or supplies one where the format has none.
  std::optional<U32> sampleRate;
  ReadProgress progress;
  // Threads that parse the body of a VCD file that is a regular file: 0 picks as many as
  // the process may use (UsableCpus) for a body of several MiB; 1 parses a body of several
  // MiB as one range and a smaller one in one pass, as standard input and pipes always
  // are. A count above 1 splits even a small body, into at most that many ranges (and at
  // most kMaxReadThreads). The result is the same whatever the count.
  unsigned threads = 0;
  // The body parsed token by token in one pass whatever its size, as the ranges' scans
  // are checked against.
  bool onePass = false;
};

constexpr unsigned kMaxReadThreads = 16;

// A capture file whose header has been read. Read() streams the rest once: memory
// grows with the number of level changes of the chosen signal, not with the samples.
class CaptureReader {
public:
  virtual ~CaptureReader();
  const std::string& FileName() const { return fileName; }
  const std::vector<CaptureSignal>& Signals() const { return signals; }
  virtual Capture Read(std::size_t signal, const ReadOptions& options) = 0;

protected:
  explicit CaptureReader(std::string file_name) : fileName(std::move(file_name)) {}
  // The check every Read() starts with: the file is read once, and only for a signal
  // it has. Throws InputError.
  void CheckReadable(std::size_t signal) const;
  std::string fileName;
  std::vector<CaptureSignal> signals;
  bool read = false; // Read() has begun
};

enum class CaptureFormat { Auto, Vcd, Csv, Sigrok };

// Opens the file ("-" is standard input) and reads its header; Auto goes by the file
// name's extension and otherwise by the first bytes. Throws InputError.
std::unique_ptr<CaptureReader> OpenCapture(const std::string& path, CaptureFormat format);

// The signal the user named (its full or, when that is unique, its short name, or "#N"
// for the N-th, from 1, as signals of the same name need); with an empty name, the only
// decodable one. Throws InputError listing the signals.
std::size_t SelectSignal(const CaptureReader& reader, const std::string& name);

// Collects level changes in sample order into the transitions of a line, held in
// `Store` (a vector, or an EdgeStore). Several changes on one sample leave the last
// level; a pulse that collapses onto one sample vanishes.
template <typename Store> class BasicLineBuilder {
public:
  // `sample` never decreases from call to call.
  void Set(U64 sample, BitState level);
  bool Known() const { return known; }
  BitState Level() const { return level; }
  std::size_t Transitions() const { return transitions.size(); }
  // Continues the line with what `later` collected from the changes that follow those
  // given here (none of its samples earlier than any of these): the line is the same as
  // if each of those changes had been given to Set(). Leaves `later` empty.
  void Append(BasicLineBuilder&& later);

protected:
  bool known = false;
  U64 first = 0; // the sample of the first change
  BitState initial = LowLevel;
  BitState level = LowLevel;
  Store transitions;
};

// The line in a vector, which becomes the ChannelCapture's own.
class LineBuilder : public BasicLineBuilder<std::vector<U64>> {
public:
  // Reserves room for at most `edges` changes, and never for more than `most` (nor
  // half the machine's memory). Pages of a reservation are not touched until used, so
  // reserving for the most edges a file can hold spares the copies (and the doubled
  // memory) of a growing vector. `most` may be raised for a count that comes from the
  // size of a file on disk rather than from what a file claims.
  void Reserve(U64 edges, U64 most = kMaxReservedEdges);
  static constexpr U64 kMaxReservedEdges = U64{1} << 26; // 512 MiB of transitions
  // Reserves room for exactly `edges` changes, a count that is known rather than
  // estimated (it is not capped as Reserve's is); also advised into 2 MiB pages.
  void ReserveExactly(U64 edges);
  ChannelCapture Finish(U64 last_sample);

  // The same collapsing, in place, for change samples that each toggle the level.
  static ChannelCapture FromToggles(BitState initial, std::vector<U64> toggles, U64 last_sample);
};

// The line in an EdgeStore, for a line collected in parts on several threads: the parts
// are appended by moving their pages. The ChannelCapture it finishes is a view of the
// store, which the capture and its copies keep alive.
class StoredLineBuilder : public BasicLineBuilder<EdgeStore> {
public:
  // Room for `edges` changes, untouched until used. Throws std::bad_alloc.
  void Reserve(std::size_t edges) { transitions.reserve(edges); }
  ChannelCapture Finish(U64 last_sample);
};

// Defined here so that the readers' loops, which call it for every change, inline it.
template <typename Store> inline void BasicLineBuilder<Store>::Set(U64 sample, BitState new_level) {
  if (!known) {
    known = true;
    first = sample;
    initial = new_level;
    level = new_level;
    return;
  }
  if (new_level == level) {
    return;
  }
  if (!transitions.empty() && transitions.back() == sample) {
    // The level before that change was this one: the pulse had no sample of its own.
    transitions.pop_back();
  } else if (transitions.empty() && sample == 0) {
    initial = new_level;
  } else {
    transitions.push_back(sample);
  }
  level = new_level;
}

template <typename Store> void BasicLineBuilder<Store>::Append(BasicLineBuilder&& later) {
  if (!later.known) {
    return;
  }
  if (!known) {
    *this = std::move(later);
    later = BasicLineBuilder();
    return;
  }
  // Only `later`'s first change and a transition on that same sample can meet the end
  // of this line (a pulse there may vanish); its further transitions lie on samples
  // after all of this line's and each flips the level, so they are kept as they are.
  Set(later.first, later.initial);
  std::size_t kept_from = 0;
  if (!later.transitions.empty() && later.transitions.front() == later.first) {
    Set(later.first, InvertBitState(later.initial));
    kept_from = 1;
  }
  AppendEdges(transitions, later.transitions, kept_from);
  level = later.level;
  later = BasicLineBuilder();
}

// Sample rates up to this fit the host library's 32-bit rate.
constexpr U64 kMaxSampleRate = 0xFFFFFFFFull;

} // namespace canfdhost
