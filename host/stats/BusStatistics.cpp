#include "BusStatistics.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "RecordKinds.h"

namespace canfdhost {

namespace {

using record::kControlField;
using record::kCrcField;
using record::kDataByteField;
using record::kErrorFrame;

// After the ACK slot: ACK delimiter (1) and end of frame (7), recessive.
constexpr double kAckDelimiterAndEofBits = 8;
// An error or overload flag is followed by its delimiter of eight recessive bits.
constexpr double kErrorDelimiterBits = 8;
// The decoder reads the ACK delimiter less than a bit after it begins; a recessive level
// that began longer ago than this before that read began before the ACK slot, which then
// was not acknowledged.
constexpr double kAckDelimiterReadWithinBits = 1.5;
// An overload flag starts at the bit after the one in which the overload condition was
// seen: the last bit of end of frame, or the first or second bit of intermission. Half a
// bit either side is left for where edges fall between sampling points.
constexpr double kOverloadEarliestBits = -1.5;
constexpr double kOverloadLatestBits = 3.5;

// Selects the BusyTime member that AddBusy adds to.
enum BusyKind { kFrames = 0, kErrorFrames = 1, kOverloadFrames = 2 };

// Edges only toggle the level, so its index parity is enough: on a line that starts high, edge 0
// leaves it low and edge 1 high again.
BitState LevelAfterEdge(const ChannelCapture& line, std::size_t edge) {
  return edge % 2 == 0 ? InvertBitState(line.initialState) : line.initialState;
}

// Index of the first edge after `sample`. The samples asked about mostly increase, so
// the search gallops forward from where the last one ended (`hint`), and starts over
// only when asked about an earlier sample.
std::size_t EdgeAfter(const ChannelCapture& line, U64 sample, std::size_t& hint) {
  const U64* edges = line.Edges();
  const std::size_t count = line.EdgeCount();
  std::size_t low = hint <= count && (hint == 0 || edges[hint - 1] <= sample) ? hint : 0;
  std::size_t high = low;
  for (std::size_t step = 1; high < count && edges[high] <= sample; step *= 2) {
    low = high + 1;
    high = low + step;
  }
  high = std::min(high, count);
  hint = static_cast<std::size_t>(std::upper_bound(edges + low, edges + high, sample) - edges);
  return hint;
}

// The sample at which the dominant level that holds at `sample` began: the edge into it,
// or `sample` itself where the line holds no such edge before it.
U64 DominantStart(const ChannelCapture& line, U64 sample, BitState recessive, std::size_t& hint) {
  const std::size_t after = EdgeAfter(line, sample, hint);
  if (after == 0) {
    return sample;
  }
  const std::size_t edge = after - 1;
  return LevelAfterEdge(line, edge) != recessive ? line.Edges()[edge] : sample;
}

U64 Saturated(double value) {
  return value <= 0 ? 0 : value >= 1.8e19 ? ~U64{0} : static_cast<U64>(std::llround(value));
}

// The busier of two windows, the earlier of two as busy: the same whichever order the
// pieces of a line are merged in.
bool Busier(const LoadWindow& window, const std::optional<LoadWindow>& than) {
  return !than || window.busy.Total() > than->busy.Total() ||
         (window.busy.Total() == than->busy.Total() && window.index < than->index);
}

// Seconds from the trigger; 0 without a sample rate.
double SecondsFrom(U64 sample, U64 trigger, U32 rate) {
  return rate == 0 ? 0 : (static_cast<double>(sample) - static_cast<double>(trigger)) / rate;
}

// The byte count of the DLC, when the frame got as far as its control field.
std::optional<U64> DataLength(const RecordAt& records, const FrameVerdict& verdict) {
  if (verdict.lastRecord > verdict.firstRecord) {
    const Frame record = records(verdict.firstRecord + 1);
    if (record.type == kControlField) {
      return record.word1;
    }
  }
  return std::nullopt;
}

// The field an error flag cut in a frame it broke off: the one after the last record the
// frame completed.
CutField FieldCut(const RecordAt& records, const FrameVerdict& verdict, std::optional<U64> length) {
  const Frame before = records(verdict.lastRecord - 1);
  if (record::IsIdentifier(before.type)) {
    return CutField::Control;
  }
  if (before.type == kControlField || before.type == kDataByteField) {
    const U64 bytes_read = verdict.lastRecord - 1 - verdict.firstRecord - 1;
    const U64 bytes = verdict.remote ? 0 : length.value_or(0);
    return bytes_read < bytes ? CutField::Data : CutField::Crc;
  }
  if (before.type == kCrcField) {
    return CutField::Ack;
  }
  return CutField::EndOfFrame;
}

} // namespace

const char* CutFieldName(CutField field) {
  switch (field) {
  case CutField::Arbitration:
    return "arbitration";
  case CutField::Control:
    return "control";
  case CutField::Data:
    return "data";
  case CutField::Crc:
    return "crc";
  case CutField::Ack:
    return "ack";
  case CutField::EndOfFrame:
    return "end-of-frame";
  }
  return "unknown";
}

// The flags sit above the low 32 bits, so one identifier number gets separate entries per frame
// format: 0x123, extended and FD, without the other two flags, packs to 0x300000123.
U64 IdentifierKey::Packed() const {
  return U64{identifier} | U64{extended} << 32 | U64{fd} << 33 | U64{brs} << 34 | U64{remote} << 35;
}

// Keeps running sums instead of the periods themselves, which lets Merge combine two sets without
// loss. The first period sets both min and max.
void PeriodStats::Add(U64 period) {
  min = count == 0 ? period : std::min(min, period);
  max = count == 0 ? period : std::max(max, period);
  ++count;
  sum += period;
  // Widened before the multiplication, so that the square of a long period does not wrap at 64
  // bits.
  squares += U128{period} * period;
}

void PeriodStats::Merge(const PeriodStats& other) {
  // An empty set has no meaningful min or max, so it must not reach the comparisons below.
  if (other.count == 0) {
    return;
  }
  min = count == 0 ? other.min : std::min(min, other.min);
  max = count == 0 ? other.max : std::max(max, other.max);
  count += other.count;
  sum += other.sum;
  squares += other.squares;
}

double PeriodStats::Mean() const {
  return count == 0 ? 0 : static_cast<double>(sum) / static_cast<double>(count);
}

// The population deviation from the running sums. Periods 100 and 104 give 2 * 20816 - 204 * 204 =
// 16, divided by 2 * 2 is 4, and the root is 2.
double PeriodStats::Deviation() const {
  if (count == 0) {
    return 0;
  }
  // n * sum(x^2) - (sum x)^2, exact in 128 bits while the periods stay below 2^63 / n.
  const U128 n = count;
  const U128 total = sum;
  const U128 spread = n * squares - total * total;
  const long double variance =
      static_cast<long double>(spread) / (static_cast<long double>(count) * count);
  return static_cast<double>(std::sqrt(variance));
}

void IdentifierStats::MergeLater(const IdentifierStats& later) {
  periods.Add(later.firstSof - lastSof);
  periods.Merge(later.periods);
  lastSof = later.lastSof;
  frames += later.frames;
  failed += later.failed;
  errorFrames += later.errorFrames;
  lengths |= later.lengths;
  busySamples += later.busySamples;
}

BusTotals& BusTotals::operator+=(const BusTotals& other) {
  frames += other.frames;
  classic += other.classic;
  fd += other.fd;
  remote += other.remote;
  complete += other.complete;
  failed += other.failed;
  crcErrors += other.crcErrors;
  stuffErrors += other.stuffErrors;
  formErrors += other.formErrors;
  errorFrames += other.errorFrames;
  for (std::size_t i = 0; i < kCutFields; ++i) {
    errorFramesIn[i] += other.errorFramesIn[i];
  }
  overloadFrames += other.overloadFrames;
  cutByCapture += other.cutByCapture;
  endedShort += other.endedShort;
  return *this;
}

BusyTime& BusyTime::operator+=(const BusyTime& other) {
  frames += other.frames;
  errorFrames += other.errorFrames;
  overloadFrames += other.overloadFrames;
  return *this;
}

double BusStatistics::Seconds(U64 sample) const {
  return SecondsFrom(sample, triggerSample, sampleRate);
}

double BusStatistics::Duration(U64 samples) const {
  return sampleRate == 0 ? 0 : static_cast<double>(samples) / sampleRate;
}

double BusStatistics::Load(U64 busy_samples) const {
  return spanSamples == 0 ? 0
                          : static_cast<double>(busy_samples) / static_cast<double>(spanSamples);
}

double BusStatistics::WindowLoad(U64 busy_samples) const {
  // A window width of 0 stands for one window over the whole span, as the constructor sets it.
  const U64 width = windowSamples == 0 ? spanSamples : windowSamples;
  return width == 0 ? 0 : static_cast<double>(busy_samples) / static_cast<double>(width);
}

StatsCollector::StatsCollector(const StatsConfig& c) : config(c) {
  spanStart = config.firstSample;
  // The span is half open: spanEnd is one past the last sample that counts.
  spanEnd = config.lastSample + 1;
  const FrameFilter* filter = config.filter;
  if (filter != nullptr && config.sampleRate > 0) {
    // A time window narrows the span to the samples whose times lie in it.
    const double rate = config.sampleRate;
    const double trigger = static_cast<double>(config.triggerSample);
    if (filter->From()) {
      // Rounded inwards at both ends. At 1000 samples a second with the trigger at 500, a window
      // from 0.0015 s to 0.0025 s maps to 501.5 and 502.5, so only sample 502 remains and the span
      // is [502, 503).
      const double first = std::ceil(*filter->From() * rate + trigger);
      spanStart = std::max(spanStart, first <= 0 ? 0 : static_cast<U64>(first));
    }
    if (filter->To()) {
      const double last = std::floor(*filter->To() * rate + trigger);
      spanEnd = std::min(spanEnd, last < 0 ? 0 : static_cast<U64>(last) + 1);
    }
    // A time window outside the capture leaves an empty span; without this the subtractions of
    // spanStart would wrap.
    spanEnd = std::max(spanEnd, spanStart);
  }
  // Kept apart, since the width in use may be set to 0 just below while the result still reports
  // what was asked for.
  requestedWindow = config.windowSamples;
  if (config.windowSamples >= spanEnd - spanStart) {
    config.windowSamples = 0;
  }
  // Nothing before the span may count as busy.
  busyUntil = spanStart;
}

// Samples per bit at the header rate, e.g. 80 for 40 MHz and 500 kbit/s. Without a header rate it
// is 0, and lengths given in bits then come to nothing.
double StatsCollector::BitSamples() const {
  return config.headerRate == 0 ? 0 : static_cast<double>(config.sampleRate) / config.headerRate;
}

U64 StatsCollector::Bits(double bits) const {
  return Saturated(bits * BitSamples());
}

double StatsCollector::SecondsAt(U64 sample) const {
  return SecondsFrom(sample, config.triggerSample, config.sampleRate);
}

bool StatsCollector::Kept(U32 identifier, U64 sof) const {
  return config.filter == nullptr || config.filter->KeepsFrame(identifier, SecondsAt(sof));
}

bool StatsCollector::KeptUnidentified(U64 start) const {
  return config.filter == nullptr || config.filter->KeepsUnidentified(SecondsAt(start));
}

// This overload and the next only wrap their record source in a function, so that a results store
// and a plain vector go through the same walk.
void StatsCollector::Add(const AnalyzerResults& results, const std::vector<FrameVerdict>& verdicts,
                         const ChannelCapture& line) {
  Add([&results](U64 index) { return results.GetFrame(index); }, results.GetNumFrames(), verdicts,
      line);
}

void StatsCollector::Add(const std::vector<Frame>& records,
                         const std::vector<FrameVerdict>& verdicts, const ChannelCapture& line) {
  Add([&records](U64 index) { return records[static_cast<std::size_t>(index)]; }, records.size(),
      verdicts, line);
}

// The verdicts must come in record order with ranges that don't overlap. Periods, busy time and
// the last end carry on from earlier calls; only the edge hint starts anew, as it is an index into
// this call's line.
void StatsCollector::Add(const RecordAt& records, U64 record_count,
                         const std::vector<FrameVerdict>& verdicts, const ChannelCapture& line) {
  edgeHint = 0;
  // Records between the verdicts' are error frames of no frame.
  U64 next = 0;
  // Consumes the records up to `end`. If the first verdict covers records 3 to 7, records 0 to 2
  // are looked at here, and `next` then moves on to 8.
  auto loose_until = [&](U64 end) {
    for (; next < end; ++next) {
      const Frame record = records(next);
      if (record.type == kErrorFrame) {
        AddLooseError(record, line);
      }
    }
  };
  for (const FrameVerdict& verdict : verdicts) {
    loose_until(verdict.firstRecord);
    AddFrame(records, verdict, line);
    next = verdict.lastRecord + 1;
  }
  // Error frames after the last verdict, or all of them when there is no verdict.
  loose_until(record_count);
}

void StatsCollector::AddFrame(const RecordAt& records, const FrameVerdict& verdict,
                              const ChannelCapture& line) {
  // The filter goes by the identifier record's time, as the outputs do.
  if (!Kept(verdict.identifier, verdict.startSample)) {
    return;
  }
  const U64 sof = DominantStart(line, verdict.startSample, config.recessive, edgeHint);
  const std::optional<U64> length = DataLength(records, verdict);
  CountFrame(verdict);
  U64 frame_end = FrameEnd(verdict, line);
  std::optional<Span> error;
  CutField field = CutField::EndOfFrame;
  if (verdict.errorFrame) {
    error = FlagSpan(records(verdict.lastRecord).startSample, line);
    frame_end = verdict.complete ? std::min(frame_end, error->start) : error->start;
    if (!verdict.complete) {
      field = FieldCut(records, verdict, length);
    }
  }
  IdentifierStats& stats = AddToIdentifier(verdict, sof, length);
  stats.busySamples += AddBusy(sof, std::max(frame_end, sof), kFrames);
  anyEnd = true;
  lastEnd = frame_end;
  if (error) {
    totals.errorFrames += 1;
    totals.errorFramesIn[static_cast<std::size_t>(field)] += 1;
    stats.errorFrames += 1;
    AddBusy(error->start, error->end, kErrorFrames);
    lastEnd = error->end;
  }
}

// The steps of AddFrame are inline so that the compiler may fold them back into it: they
// run once per frame.
inline void StatsCollector::CountFrame(const FrameVerdict& verdict) {
  totals.frames += 1;
  totals.classic += verdict.fd ? 0 : 1;
  totals.fd += verdict.fd ? 1 : 0;
  totals.remote += verdict.remote ? 1u : 0u;
  totals.complete += verdict.complete ? 1u : 0u;
  totals.failed += verdict.Ok() ? 0u : 1u;
  totals.crcErrors += verdict.Has(ErrorClass::Crc) ? 1u : 0u;
  totals.stuffErrors += verdict.Has(ErrorClass::Stuff) ? 1u : 0u;
  totals.formErrors += verdict.Has(ErrorClass::Form) ? 1u : 0u;
}

inline U64 StatsCollector::FrameEnd(const FrameVerdict& verdict, const ChannelCapture& line) {
  const double bit = BitSamples();
  if (verdict.complete) {
    // The ACK delimiter begins where an acknowledged ACK slot ends; endSample is where
    // the decoder read the delimiter.
    const U64 read = verdict.endSample;
    const std::size_t after = EdgeAfter(line, read, edgeHint);
    U64 delimiter = Saturated(static_cast<double>(read) - 0.5 * bit);
    if (after > 0 && LevelAfterEdge(line, after - 1) == config.recessive &&
        static_cast<double>(read - line.Edges()[after - 1]) <= kAckDelimiterReadWithinBits * bit) {
      delimiter = line.Edges()[after - 1];
    }
    return delimiter + Bits(kAckDelimiterAndEofBits);
  }
  if (verdict.errorFrame) {
    return 0; // the error flag ends it
  }
  if (EdgeAfter(line, verdict.endSample, edgeHint) == line.EdgeCount()) {
    totals.cutByCapture += 1;
    return line.lastSample + 1;
  }
  totals.endedShort += 1;
  return verdict.endSample + Bits(0.5);
}

inline StatsCollector::Span StatsCollector::FlagSpan(U64 flag_sample, const ChannelCapture& line) {
  const U64 start = DominantStart(line, flag_sample, config.recessive, edgeHint);
  const std::size_t flag_end = EdgeAfter(line, flag_sample, edgeHint);
  const U64 end = flag_end < line.EdgeCount() ? line.Edges()[flag_end] + Bits(kErrorDelimiterBits)
                                              : line.lastSample + 1;
  return Span{start, end};
}

inline IdentifierStats& StatsCollector::AddToIdentifier(const FrameVerdict& verdict, U64 sof,
                                                        std::optional<U64> length) {
  const IdentifierKey key{verdict.identifier, verdict.extended, verdict.fd,
                          verdict.brs.value_or(false), verdict.remote};
  IdentifierStats& stats = identifiers[key.Packed()];
  if (stats.frames == 0) {
    stats.key = key;
    stats.firstSof = sof;
  } else {
    stats.periods.Add(sof - stats.lastSof);
  }
  stats.lastSof = sof;
  stats.frames += 1;
  stats.failed += verdict.Ok() ? 0u : 1u;
  if (length && *length <= 64) {
    stats.lengths.set(static_cast<std::size_t>(*length));
  }
  return stats;
}

void StatsCollector::AddLooseError(const Frame& record, const ChannelCapture& line) {
  if (!KeptUnidentified(record.startSample)) {
    return;
  }
  const Span flag = FlagSpan(record.startSample, line);
  const double bit = BitSamples();
  const double since = static_cast<double>(flag.start) - static_cast<double>(lastEnd);
  const bool overload =
      anyEnd && since >= kOverloadEarliestBits * bit && since <= kOverloadLatestBits * bit;
  if (overload) {
    totals.overloadFrames += 1;
  } else {
    totals.errorFrames += 1;
    totals.errorFramesIn[static_cast<std::size_t>(CutField::Arbitration)] += 1;
  }
  AddBusy(flag.start, flag.end, overload ? kOverloadFrames : kErrorFrames);
  anyEnd = true;
  lastEnd = flag.end;
}

// Returns the samples newly counted. What lies before busyUntil was counted already: with
// busyUntil at 1640, an interval from 1600 to 1800 adds 160.
U64 StatsCollector::AddBusy(U64 start, U64 end, int kind) {
  start = std::max({start, busyUntil, spanStart});
  end = std::min(end, spanEnd);
  if (end <= start) {
    return 0;
  }
  busyUntil = end;
  auto add = [kind](BusyTime& to, U64 samples) {
    (kind == kFrames        ? to.frames
     : kind == kErrorFrames ? to.errorFrames
                            : to.overloadFrames) += samples;
  };
  add(busy, end - start);
  const U64 width = config.windowSamples == 0 ? spanEnd - spanStart : config.windowSamples;
  // Splits the interval at window borders. With a span from 0 and a width of 1000, 900 to 2100
  // puts 100 samples in window 0, 1000 in window 1 and 100 in window 2.
  for (U64 at = start; at < end;) {
    const U64 index = (at - spanStart) / width;
    const U64 window_end = std::min(end, spanStart + (index + 1) * width);
    BusyTime part;
    add(part, window_end - at);
    AddToWindow(index, part);
    at = window_end;
  }
  return end - start;
}

// Keeps the first and the latest window open, since a neighbouring piece may still add to them in
// Merge; one in between is final and is closed. Indexes must not decrease, which AddBusy ensures
// by moving forward only. Windows without busy time are not stored.
void StatsCollector::AddToWindow(U64 index, const BusyTime& part) {
  if (!firstWindow) {
    firstWindow = LoadWindow{index, part};
  } else if (!lastWindow && firstWindow->index == index) {
    firstWindow->busy += part;
  } else if (!lastWindow) {
    lastWindow = LoadWindow{index, part};
  } else if (lastWindow->index == index) {
    lastWindow->busy += part;
  } else {
    CloseWindow(*lastWindow);
    lastWindow = LoadWindow{index, part};
  }
}

bool StatsCollector::WholeWindow(const LoadWindow& window) const {
  const U64 width = config.windowSamples == 0 ? spanEnd - spanStart : config.windowSamples;
  // With a span of 2500 samples from 0 and a width of 1000, window 2 would end at 3000 and is not
  // whole.
  return spanStart + (window.index + 1) * width <= spanEnd;
}

void StatsCollector::CloseWindow(const LoadWindow& window) {
  // A window that the span's end cuts short is left out: over its shorter time it
  // would not compare with the others.
  if (WholeWindow(window) && Busier(window, busiest)) {
    busiest = window;
  }
}

void StatsCollector::Merge(const StatsCollector& later) {
  MergeWindows(later);
  busy += later.busy;
  busyUntil = std::max(busyUntil, later.busyUntil);
  if (later.anyEnd) {
    anyEnd = true;
    lastEnd = later.lastEnd;
  }
  totals += later.totals;
  for (const auto& [packed, theirs] : later.identifiers) {
    auto found = identifiers.find(packed);
    if (found == identifiers.end()) {
      identifiers.emplace(packed, theirs);
    } else {
      found->second.MergeLater(theirs);
    }
  }
}

void StatsCollector::MergeWindows(const StatsCollector& later) {
  // The windows in line order: this collector's first and last, then the later one's;
  // where the two meet they may share a window.
  std::vector<LoadWindow> windows;
  for (const std::optional<LoadWindow>* w : std::initializer_list<const std::optional<LoadWindow>*>{
           &firstWindow, &lastWindow, &later.firstWindow, &later.lastWindow}) {
    if (!*w) {
      continue;
    }
    if (!windows.empty() && windows.back().index == (*w)->index) {
      windows.back().busy += (*w)->busy;
    } else {
      windows.push_back(**w);
    }
  }
  if (later.busiest) {
    CloseWindow(*later.busiest);
  }
  firstWindow.reset();
  lastWindow.reset();
  if (!windows.empty()) {
    firstWindow = windows.front();
  }
  if (windows.size() > 1) {
    lastWindow = windows.back();
  }
  for (std::size_t i = 1; i + 1 < windows.size(); ++i) {
    CloseWindow(windows[i]);
  }
}

// Changes nothing in the collector, so more can be added or merged afterwards.
BusStatistics StatsCollector::Result() const {
  BusStatistics result;
  result.sampleRate = config.sampleRate;
  result.triggerSample = config.triggerSample;
  result.firstSample = spanStart;
  result.spanSamples = spanEnd - spanStart;
  result.busy = busy;
  result.windowSamples = config.windowSamples;
  result.requestedWindowSamples = requestedWindow;
  result.totals = totals;
  if (config.windowSamples == 0) {
    result.busiest = LoadWindow{0, busy};
  } else {
    result.busiest = busiest;
    // The two open windows have not competed yet. If no whole window had busy time, the busiest
    // stays empty.
    for (const auto* w : {&firstWindow, &lastWindow}) {
      if (*w && WholeWindow(**w) && Busier(**w, result.busiest)) {
        result.busiest = **w;
      }
    }
  }
  result.identifiers.reserve(identifiers.size());
  for (const auto& entry : identifiers) {
    result.identifiers.push_back(entry.second);
  }
  return result;
}

} // namespace canfdhost
