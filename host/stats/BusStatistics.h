// What is on a decoded bus, how often and how busy: the bus load measured from the
// frames' spans on the line, per identifier the frame count, periods and lengths, and
// the totals of checks and error frames. Collected frame by frame with a fixed amount of
// state per identifier, never per frame, so that the pieces of a long line can each be
// collected on their own thread and merged in line order.
#pragma once

#include <bitset>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "AnalyzerChannelData.h"
#include "AnalyzerTypes.h"
#include "FrameChecker.h"
#include "FrameFilter.h"

namespace canfdhost {

__extension__ typedef unsigned __int128 U128;

struct StatsConfig {
  U32 sampleRate = 0;
  U64 triggerSample = 0; // times count from here, as the table's do
  U32 headerRate = 0;    // nominal bit rate: EOF and the delimiters run at it
  BitState recessive = HighLevel;
  // The recorded span the load is measured over, both ends included; without the
  // recessive tail the host may add after the last sample.
  U64 firstSample = 0;
  U64 lastSample = 0;
  // The width of the windows the busiest one is picked from; 0 or one at least as wide
  // as the span: the whole span is the one window.
  U64 windowSamples = 0;
  // With a filter only the frames (and error frames) it keeps are counted; with a time
  // window the load is measured over the window.
  const FrameFilter* filter = nullptr;
};

// The field in which an error flag began, cutting its frame.
enum class CutField : U8 {
  Arbitration, // before the identifier was read through (no frame record), or in idle
  Control,     // after the identifier: FD bits, DLC
  Data,
  Crc,        // CRC field (FD: stuff count too)
  Ack,        // CRC delimiter, ACK slot or ACK delimiter
  EndOfFrame, // after a complete frame, in its end of frame (after a CRC error, say)
};
constexpr std::size_t kCutFields = 6;
const char* CutFieldName(CutField field); // "arbitration", "control", ...

struct IdentifierKey {
  U32 identifier = 0;
  bool extended = false;
  bool fd = false;
  bool brs = false;
  bool remote = false;
  U64 Packed() const;
  bool operator==(const IdentifierKey& other) const { return Packed() == other.Packed(); }
};

// Periods are the times between the starts of frame (SOF) of successive frames of one
// identifier and format.
struct PeriodStats {
  U64 count = 0;
  // Sums kept exact, so that stretches merged in any grouping give the same figures.
  U64 sum = 0;
  U128 squares = 0;
  U64 min = 0;
  U64 max = 0;
  void Add(U64 period);
  void Merge(const PeriodStats& other);
  double Mean() const;      // in samples
  double Deviation() const; // standard deviation over the periods, in samples
};

struct IdentifierStats {
  IdentifierKey key;
  U64 frames = 0;
  U64 failed = 0;      // not complete or failing a check
  U64 errorFrames = 0; // error frames that cut (or followed within EOF) its frames
  U64 firstSof = 0;
  U64 lastSof = 0;
  PeriodStats periods;
  std::bitset<65> lengths; // data lengths seen (of remote frames: the length asked for)
  U64 busySamples = 0;     // the line's time inside its frames
  // Adds the row of the same identifier from the next stretch of the line; the period
  // between the two stretches' frames joins the periods.
  void MergeLater(const IdentifierStats& later);
};

// The line's time inside frames, error frames and overload frames, in samples.
struct BusyTime {
  U64 frames = 0;
  U64 errorFrames = 0;
  U64 overloadFrames = 0;
  U64 Total() const { return frames + errorFrames + overloadFrames; }
  BusyTime& operator+=(const BusyTime& other);
};

struct LoadWindow {
  U64 index = 0; // window number from firstSample
  BusyTime busy;
};

struct BusTotals {
  U64 frames = 0; // frames whose identifier was read
  U64 classic = 0;
  U64 fd = 0;
  U64 remote = 0;
  U64 complete = 0;
  U64 failed = 0;
  U64 crcErrors = 0; // frames failing a check of the class
  U64 stuffErrors = 0;
  U64 formErrors = 0;
  U64 errorFrames = 0;
  U64 errorFramesIn[kCutFields] = {};
  U64 overloadFrames = 0;
  U64 cutByCapture = 0; // frames the end of the capture broke off
  U64 endedShort = 0;   // incomplete frames that stopped without an error flag
  BusTotals& operator+=(const BusTotals& other);
};

struct BusStatistics {
  U32 sampleRate = 0;
  U64 triggerSample = 0;
  U64 firstSample = 0;
  U64 spanSamples = 0; // the span the load is measured over
  BusyTime busy;
  U64 windowSamples = 0;          // 0: the whole span is the window
  U64 requestedWindowSamples = 0; // as asked for, also when the span is shorter
  std::optional<LoadWindow> busiest;
  BusTotals totals;
  std::vector<IdentifierStats> identifiers; // in no particular order

  double Seconds(U64 sample) const; // on the table's clock
  double Duration(U64 samples) const;
  // Shares of the span, 0 to 1.
  double Load(U64 busy_samples) const;
  double WindowLoad(U64 busy_samples) const;
};

// Reads record `index` of the decode.
using RecordAt = std::function<Frame(U64 index)>;

class StatsCollector {
public:
  explicit StatsCollector(const StatsConfig& config);

  // The frames of one decode, or of one piece of a line decoded in pieces: its records,
  // the checker's verdicts on them and the line they were decoded from (whose edges
  // give the frames' starts and ends). Several calls must follow the line's order.
  void Add(const RecordAt& records, U64 record_count, const std::vector<FrameVerdict>& verdicts,
           const ChannelCapture& line);
  void Add(const AnalyzerResults& results, const std::vector<FrameVerdict>& verdicts,
           const ChannelCapture& line);
  void Add(const std::vector<Frame>& records, const std::vector<FrameVerdict>& verdicts,
           const ChannelCapture& line);
  // Appends what a collector of the next stretch of the line gathered, as if its frames
  // had been added here.
  void Merge(const StatsCollector& later);

  BusStatistics Result() const;

private:
  struct Span {
    U64 start;
    U64 end; // exclusive
  };
  void AddFrame(const RecordAt& records, const FrameVerdict& verdict, const ChannelCapture& line);
  // Counts a frame in the totals: its format, completion and failed checks.
  void CountFrame(const FrameVerdict& verdict);
  // Where a frame ends on the line: after its end of frame when complete; else where the
  // capture ends or half a bit after its last read (counting which of the two it was).
  // 0 for a frame an error flag broke off, which ends where the flag begins.
  U64 FrameEnd(const FrameVerdict& verdict, const ChannelCapture& line);
  // An error or overload flag read at `flag_sample`, from the dominant edge that began it
  // to the end of its delimiter (or of the capture).
  Span FlagSpan(U64 flag_sample, const ChannelCapture& line);
  // The frame's identifier row, with its count, period and length added.
  IdentifierStats& AddToIdentifier(const FrameVerdict& verdict, U64 sof, std::optional<U64> length);
  void AddLooseError(const Frame& record, const ChannelCapture& line);
  // Counts [start, end) as busy, clipped to the span and to what is not counted yet;
  // returns the samples counted.
  U64 AddBusy(U64 start, U64 end, int kind);
  void AddToWindow(U64 index, const BusyTime& busy);
  // Joins the later collector's windows to these, closing those now in between.
  void MergeWindows(const StatsCollector& later);
  void CloseWindow(const LoadWindow& window);
  bool WholeWindow(const LoadWindow& window) const;
  double BitSamples() const;
  U64 Bits(double bits) const;
  double SecondsAt(U64 sample) const; // from the trigger
  bool Kept(U32 identifier, U64 sof) const;
  bool KeptUnidentified(U64 start) const;

  StatsConfig config;
  U64 requestedWindow = 0;
  U64 spanStart = 0;
  U64 spanEnd = 0; // exclusive
  BusyTime busy;
  U64 busyUntil = 0;        // no sample before this is counted again
  std::size_t edgeHint = 0; // where the last search of the line's edges ended
  bool anyEnd = false;
  U64 lastEnd = 0; // the end of the last frame, error or overload frame seen
  // Windows: the first one touched (which an earlier collector may share), the last one
  // touched (which a later one may share), and the busiest of those in between.
  std::optional<LoadWindow> firstWindow;
  std::optional<LoadWindow> lastWindow;
  std::optional<LoadWindow> busiest;
  BusTotals totals;
  std::unordered_map<U64, IdentifierStats> identifiers;
};

} // namespace canfdhost
