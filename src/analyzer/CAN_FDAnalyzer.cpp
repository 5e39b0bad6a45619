#include "CAN_FDAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "AnalyzerChannelData.h"
#include "AnalyzerHelpers.h"
#include "CanCrc.h"

namespace {

const char* const kAnalyzerName = "CAN_FD";

// The most raw positions a frame may take is the larger of these two, capped: the
// longest frame the bus can carry (64 data bytes, 29-bit identifier, no BRS, worst
// stuffing, EOF: under 750 nominal bits) must fit at any ratio of the two rates.
constexpr U32 kMinRawPositions = 1440;
constexpr U32 kNominalBitsPerLongestFrame = 800;
constexpr U32 kMaxRawPositions = 1048576;

constexpr U32 kIdleNominalBits = 7;
constexpr U32 kErrorNominalBits = 6;
constexpr U32 kStuffRunLength = 5;
constexpr U32 kBaseIdentifierBits = 11;
constexpr U32 kExtensionIdentifierBits = 18;
constexpr U32 kClassicCrcBits = 15;
constexpr U32 kFdShortCrcBits = 17; // byte counts below 20
constexpr U32 kMostDataBytes = 64;  // an FD frame's longest data field
constexpr U32 kFdLongCrcBits = 21;  // byte counts of 20 and more
constexpr U32 kFdLongCrcMinBytes = 20;

// An edge moves the sampling grid when it lies more than this many data-rate bit times
// from where the grid puts the bit's start; closer, the grid stays as it is.
constexpr double kResyncToleranceBits = 0.25;
// Fixed-point scale of the quick resynchronisation test.
constexpr S64 kFastResyncScale = 256;
// Below this many samples a data-rate bit, a frame that fails its checks is also read
// at other sampling points within its bits.
constexpr double kLowSamplesPerBit = 5.0;
// The most readings tried for one frame.
constexpr std::size_t kMostReadings = 96;
// Readings of the data phase's switch point at most. Their number grows with the ratio
// (about 1.2 per data bit of a nominal bit): this bounds the work for a frame that fails
// its checks at ratios no CAN FD bus uses, and leaves every ratio up to 150 its readings.
constexpr std::size_t kMostDataPhaseReadings = 2 * kMostReadings;
// Above this ratio of the two rates, which no bus uses, the other readings of one frame
// sample at most kMostReadingPositions raw positions together, about a full table's
// worth. There a frame's idle line alone spans tens of thousands of positions, and a
// frame read a hundred times over took half a second. Up to the ratio they are not
// bounded: a frame spans at most the table (800 positions a ratio), and the few hundred
// readings a frame may have must all be tried.
constexpr U32 kMostBusRatio = 64;
constexpr U64 kMostReadingPositions = U64{kMaxRawPositions};
// Nominal bits sampled ahead of the decoder's reads.
constexpr U32 kSampleAheadBits = 8;
// The quick sampling loop writes the positions of a run in blocks of this many, counted
// from the offsets they take, instead of testing each: the table of positions has room
// for one block past its end.
constexpr std::size_t kPositionBlock = 8;
// While sampling is owed, each read that comes near the end of what is sampled has this
// many nominal bits sampled beyond what it needs, so that not every read samples.
constexpr U32 kOwedStepBits = 4;
// The sender's switch to the data bit time, as a share of the nominal bit, at the
// earliest; and how many data bits after the nominal end of BRS ESI may start at most.
constexpr double kEarliestSwitch = 0.4;
constexpr double kLatestSwitchBits = 1.5;

// The kinds of bits in a marker's log entry, beside the level in bit 0.
constexpr U8 kLogDynamicStuff = 2;
constexpr U8 kLogFixedStuff = 4;
constexpr U8 kLogFixedForm = 6;
// The frame checks tell the kinds apart by these bits.
static_assert(kLogDynamicStuff == 2 && kLogFixedStuff == 4 && kLogFixedForm == 6,
              "log kinds: dynamic stuff 01, fixed stuff 10, fixed form 11 in bits 1-2");

// Data bytes carried by DLC 0 to 15.
constexpr U8 kFdDlcToLength[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
constexpr U8 kClassicDlcToLength[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 8, 8, 8, 8};

// Sample counts are kept in 32 bits; a count beyond that (an absurdly slow bit rate
// against a fast sample rate) is held at the largest value instead of wrapping.
U32 SaturatingSamples(double samples) {
  if (!(samples > 0.0)) {
    return 0;
  }
  if (samples >= static_cast<double>(std::numeric_limits<U32>::max())) {
    return std::numeric_limits<U32>::max();
  }
  return static_cast<U32>(samples);
}

// Kept out of the decoder's flattened body: called once in many reads, or once a frame.
#define CANFD_OUT_OF_LINE __attribute__((noinline))
// Steps of a loop, kept in its body: what they share stays in registers.
#define CANFD_IN_LINE inline __attribute__((always_inline))
// The same for a lambda's body.
#define CANFD_LAMBDA_IN_LINE __attribute__((always_inline))

// Rounds to the nearest whole number, halves to the even one, without a library call.
// Below 2^51 in magnitude, adding 1.5 * 2^52 leaves no fraction bits, so the addition
// itself rounds (to nearest, ties to even) and the subtraction is exact: no conversion
// to an integer and back, which would stall on every edge.
inline double RoundHalfEven(double x) {
  constexpr double kShift = 6755399441055744.0; // 1.5 * 2^52
  if (x < 2251799813685248.0 && x > -2251799813685248.0) {
    const double shifted = x + kShift; // exact IEEE arithmetic: never built with fast-math
    return shifted - kShift;
  }
  const double up = x + 0.5;
  auto whole = static_cast<S64>(up);
  if (static_cast<double>(whole) > up) {
    --whole; // toward minus infinity for negative values
  }
  if (static_cast<double>(whole) == up && (whole & 1) != 0) {
    --whole;
  }
  return static_cast<double>(whole);
}

// Appends a marker, its fields written straight into the list's new entry.
inline void AppendMarker(std::vector<CanMarker>& markers, U64 sample, U32 stuff_bit, U8 log) {
  markers.push_back(CanMarker{sample, stuff_bit, log});
}

} // namespace

CAN_FDAnalyzer::CAN_FDAnalyzer()
    : Analyzer2(), settings(new CAN_FDAnalyzerSettings()), results(), simulationGenerator(),
      simulationInitialized(false), sampleOffsets(), rawBits(), markers(), identifierBits(),
      controlBits(), dataBits(), crcBits(), ackBits() {
  SetAnalyzerSettings(settings.get());
}

CAN_FDAnalyzer::~CAN_FDAnalyzer() {
  // The worker thread uses every member below; it must be gone before they are.
  KillThread();
}

void CAN_FDAnalyzer::SetupResults() {
  results.reset(new CAN_FDAnalyzerResults(this, settings.get()));
  SetAnalyzerResults(results.get());
  results->AddChannelBubblesWillAppearOn(settings->canChannel);
}

void CAN_FDAnalyzer::WorkerThread() {
  sampleRateHz = GetSampleRate();
  channelData = GetAnalyzerChannelData(settings->canChannel);

  // Rates restored from a settings string are not checked on the way in; without a
  // header rate of at least 1 and a data rate at least as high (both within the signed
  // range the ratio is taken in) no sampling table can be built.
  const U32 header_rate = settings->headerBitRate;
  const U32 data_rate = settings->dataBitRate;
  const U32 signed_max = static_cast<U32>(std::numeric_limits<S32>::max());
  if (header_rate == 0 || data_rate == 0 || data_rate < header_rate || data_rate > signed_max) {
    AnalyzerHelpers::Assert("CAN-FD Analyser: header bit rate must be at least 1 and the data bit "
                            "rate at least as high");
    return;
  }

  InitSampleOffsets();
  WaitFor7RecessiveBits();

  for (;;) {
    if (channelData->GetBitState() == settings->Recessive()) {
      channelData->AdvanceToNextEdge();
    }

    // The frame is sampled as far as the decoder reads it, so that the grid can follow
    // its switches of bit time; DecodeFrame samples the rest.
    StartRawFrame();
    DecodeFrame();

    if (errorDetected) {
      Frame error_frame;
      error_frame.startSample = errorStartSample;
      error_frame.endSample = errorEndSample;
      error_frame.type = ErrorFrame;
      results->AddFrame(error_frame);
      results->CancelPacketAndStartNewPacket();
    }

    // Through locals: the results and the channel stay in registers from marker to marker.
    CAN_FDAnalyzerResults& frame_results = *results;
    Channel& channel = settings->canChannel;
    for (const CanMarker& marker : markers) {
      frame_results.AddMarker(marker.sampleNumber, marker.stuffBit != 0 ? HighlightedBit : BitDot,
                              channel);
    }

    results->CommitResults();
    ReportProgress(channelData->GetSampleNumber());
    CheckIfThreadShouldExit();

    if (errorDetected) {
      WaitFor7RecessiveBits();
    } else if (channelData->GetSampleNumber() == frameStartSample &&
               channelData->GetBitState() == settings->Dominant()) {
      // Every sampling point fell on the frame's first sample (far fewer samples than
      // bits, at a ratio whose runs the table cannot hold): the same frame would be
      // captured from the same place forever, so the rest of this level is skipped.
      channelData->AdvanceToNextEdge();
    }
  }
}

void CAN_FDAnalyzer::InitSampleOffsets() {
  rateRatio = static_cast<U32>(static_cast<S32>(settings->dataBitRate) /
                               static_cast<S32>(settings->headerBitRate));

  // A frame sent without a data phase at a high ratio spans many raw positions, so the
  // table grows with the ratio instead of cutting such frames in the middle.
  const U64 wanted = std::max<U64>(kMinRawPositions, U64{kNominalBitsPerLongestFrame} * rateRatio);
  sampleOffsets.resize(static_cast<std::size_t>(std::min<U64>(wanted, kMaxRawPositions)));

  const double samples_per_bit = static_cast<double>(sampleRateHz) / settings->dataBitRate;
  const std::size_t positions = sampleOffsets.size();
  double offset = samples_per_bit * 0.5;
  U32 current = SaturatingSamples(offset);
  double carried = offset - current;
  // The largest distance of an offset from its exact sampling point (see below).
  double floored = 0.0;
  if (samples_per_bit == std::floor(samples_per_bit) &&
      samples_per_bit * static_cast<double>(positions) < 4294967296.0) {
    // A whole number of samples a bit, the common case: the steps below carry nothing
    // but the half sample of the first offset, so every step is the bit time and the
    // offsets are those of the loop below, without its chain of conversions. Every
    // table is built again with each run of the analyzer.
    const U32 step = static_cast<U32>(samples_per_bit);
    for (std::size_t i = 0; i < positions; ++i) {
      sampleOffsets[i] = current + static_cast<U32>(i) * step;
    }
    floored = carried;
    sampleOffsetsStep = step;
  } else {
    sampleOffsetsStep = 0;
    sampleOffsets[0] = current;
    for (std::size_t i = 1; i < positions; ++i) {
      const double advance = samples_per_bit + carried;
      const U32 step = SaturatingSamples(advance);
      carried = advance - step;
      const U64 next = U64{current} + step;
      current = next > std::numeric_limits<U32>::max() ? std::numeric_limits<U32>::max()
                                                       : static_cast<U32>(next);
      sampleOffsets[i] = current;
    }
    for (std::size_t i = 0; i < positions; ++i) {
      const double exact = (static_cast<double>(i) + 0.5) * samples_per_bit;
      floored = std::max(floored, std::fabs(exact - sampleOffsets[i]));
    }
  }

  idleSamples = SaturatingSamples(samples_per_bit * 7.0 * rateRatio);
  // Sampled positions are written in place up to the table's size; rawSize counts them.
  rawBits.assign(sampleOffsets.size() + 2 + kPositionBlock, settings->Recessive());
  rawSamples.assign(sampleOffsets.size() + 2 + kPositionBlock, 0);
  rawSize = 0;

  samplesPerDataBit = samples_per_bit;
  resyncTolerance = samples_per_bit * kResyncToleranceBits;
  // The quick resynchronisation test takes a bit start as half a bit time before its
  // mid-bit sampling point. Its error is how far the table's offsets lie below the
  // exact points, plus the half bit time rounded; past that margin only clear cases
  // are decided quickly. (Other sampling points are used only below kLowSamplesPerBit,
  // where the quick test is off.) With whole samples a bit every offset lies the first
  // one's half sample (or nothing) below its point.
  fastResyncHalfBit = static_cast<S64>(std::llround(samples_per_bit * 0.5 * kFastResyncScale));
  const double quick_limit = (resyncTolerance - floored - 1e-6) * kFastResyncScale - 2.0;
  fastResyncLimit = samples_per_bit < kLowSamplesPerBit || !(quick_limit > 0.0)
                        ? 0
                        : static_cast<S64>(quick_limit);
  dataBitsPerSample = samples_per_bit > 0.0 ? 1.0 / samples_per_bit : 0.0;
  nominalBitsPerDataBit = 1.0 / rateRatio;
  ratioMultipleTest = ~U64{0} / rateRatio + 1;
  sampleAhead = (kErrorNominalBits + kSampleAheadBits) * rateRatio + 2;
  readsNeedAhead = (kErrorNominalBits + 1) * rateRatio + 2;
  UseOffsets(sampleOffsets, sampleOffsetsStep);
  trial = TimingTrial{};
}

void CAN_FDAnalyzer::WaitFor7RecessiveBits() {
  if (channelData->GetBitState() == settings->Dominant()) {
    channelData->AdvanceToNextEdge();
  }
  while (channelData->WouldAdvancingCauseTransition(idleSamples)) {
    channelData->AdvanceToNextEdge();
    channelData->AdvanceToNextEdge();
  }
}

void CAN_FDAnalyzer::StartRawFrame() {
  if (channelData->GetBitState() != settings->Dominant()) {
    AnalyzerHelpers::Assert("GetFrameOrError assumes we start DOMINANT");
  }
  frameStartSample = channelData->GetSampleNumber();
  frameEdges.clear();
  frameEdges.push_back(frameStartSample);
  // Every frame is first read mid-bit, with the data phase placed by its own edges.
  trial = TimingTrial{};
  UseOffsets(sampleOffsets, sampleOffsetsStep);
  grids.clear();
  grids.push_back(RawGrid{0, 0, frameStartSample, rateRatio, 0});
  SampleRawBits(0);
}

void CAN_FDAnalyzer::FinishRawFrame() {
  SampleRawBitsThrough(std::numeric_limits<U64>::max());
  // The cursor ends where the last sampling point lay, or on the sample after an error
  // run; a capture that stops short of it ends the analysis, as a frame cut by its end.
  if (rawSize != 0 || errorDetected) {
    const U64 end = errorDetected ? errorEndSample : rawSamples[rawSize - 1];
    WalkEdgesThrough(end);
    channelData->AdvanceToAbsPosition(end);
  }
}

void CAN_FDAnalyzer::GetRawFrame() {
  StartRawFrame();
  FinishRawFrame();
  dominantCount = static_cast<U32>(sampler.dominantRun);
  recessiveCount = static_cast<U32>(sampler.recessiveRun);
}

CANFD_OUT_OF_LINE U64 CAN_FDAnalyzer::GridSampleBeyondTable(const RawGrid& grid, U32 index) const {
  // A grid anchored before raw position 0, or the position after the table's last: the
  // same point of a bit time, computed.
  const S64 from_anchor = static_cast<S64>(index) - grid.index;
  const double phase = trial.phase == 0 ? 0.5 : (trial.phase == 1 ? 0.25 : 0.75);
  const double offset = (static_cast<double>(from_anchor) + phase) * samplesPerDataBit;
  if (offset < 0.0) {
    const U64 back = static_cast<U64>(-offset) + 1;
    return back > grid.sample ? 0 : grid.sample - back;
  }
  return grid.sample + static_cast<U64>(offset);
}

void CAN_FDAnalyzer::FillRawPositions(const RawGrid& grid, U32 from, U32 count, BitState level) {
  const std::size_t size = rawSize;
  std::fill_n(rawBits.data() + size, count, level);
  rawSize += count;
  U64* samples = rawSamples.data() + size;
  const S64 first = static_cast<S64>(from) - grid.index;
  if (first >= 0 && static_cast<U64>(first) + count <= offsetCount) {
    const U32* offsets = offsetData + first;
    for (U32 k = 0; k < count; ++k) {
      samples[k] = grid.sample + offsets[k];
    }
  } else {
    for (U32 k = 0; k < count; ++k) {
      samples[k] = GridSample(grid, from + k);
    }
  }
  if (level == settings->Dominant()) {
    sampler.dominantRun += count;
    sampler.recessiveRun = 0;
  } else {
    sampler.recessiveRun += count;
    sampler.dominantRun = 0;
  }
}

const CAN_FDAnalyzer::RawGrid& CAN_FDAnalyzer::GridAt(U32 index) const {
  for (std::size_t i = grids.size(); i-- > 1;) {
    if (grids[i].validFrom <= index) {
      return grids[i];
    }
  }
  return grids.front();
}

void CAN_FDAnalyzer::RecountRuns(U64& dominant_run, U64& recessive_run) const {
  dominant_run = 0;
  recessive_run = 0;
  if (rawSize == 0) {
    return;
  }
  const BitState last = rawBits[rawSize - 1];
  const std::size_t limit = std::min<std::size_t>(rawSize, U64{kIdleNominalBits} * rateRatio);
  U32 run = 0;
  while (run < limit && rawBits[rawSize - 1 - run] == last) {
    ++run;
  }
  (last == settings->Dominant() ? dominant_run : recessive_run) = run;
}

CANFD_OUT_OF_LINE void CAN_FDAnalyzer::WalkEdgesThrough(U64 sample) {
  // Edges are walked from the cursor; those already walked are known.
  for (;;) {
    const U64 cursor = channelData->GetSampleNumber();
    if (sample <= cursor) {
      return;
    }
    const U64 ahead = std::min<U64>(sample - cursor, std::numeric_limits<U32>::max());
    if (!channelData->WouldAdvancingCauseTransition(static_cast<U32>(ahead))) {
      return;
    }
    channelData->AdvanceToNextEdge();
    frameEdges.push_back(channelData->GetSampleNumber());
  }
}

CANFD_OUT_OF_LINE bool CAN_FDAnalyzer::FindDominantEdge(U64 after, U64 until, U64& edge) {
  WalkEdgesThrough(until);
  auto it = std::upper_bound(frameEdges.begin(), frameEdges.end(), after);
  for (; it != frameEdges.end() && *it <= until; ++it) {
    // The SOF edge is the first; every second one after it leads into dominant.
    if ((it - frameEdges.begin()) % 2 == 0) {
      edge = *it;
      return true;
    }
  }
  return false;
}

CANFD_OUT_OF_LINE void CAN_FDAnalyzer::SampleRawBits(U32 from, U64 settled_until) {
  rawSize = std::min<U32>(from, rawSize);
  Sampler& g = sampler;
  g.from = from;
  g.settledUntil = settled_until;
  g.offGridEdge = kNoEdge;
  g.next = from;
  // The runs of raw positions are counted apart from the readers' runs of bits, which
  // a frame sampled again while it is read must not disturb.
  RecountRuns(g.dominantRun, g.recessiveRun);
  g.runStart = rawSize;
  errorDetected = false;
  owedThrough = 0; // the positions it was owed for are gone
  g.ended = from >= sampleOffsets.size();
  rawBitCount = rawSize;
  sampleMoreFrom = rawBitCount >= sampleAhead ? rawBitCount - sampleAhead : 0;
  if (g.ended) {
    return;
  }
  // The level at the first sampling point, and the first edge after it.
  const U64 first = GridSample(grids.back(), from);
  WalkEdgesThrough(first);
  g.nextEdge = static_cast<std::size_t>(
      std::upper_bound(frameEdges.begin(), frameEdges.end(), first) - frameEdges.begin());
  g.level = g.nextEdge % 2 == 1 ? settings->Dominant() : settings->Recessive();
}

bool CAN_FDAnalyzer::EdgeOffGrid(const RawGrid& grid, U64 edge, S64& start) const {
  // The bit start nearest the edge on the grid's bit boundaries, and how far off it is.
  // An edge halfway between two bit starts is taken as late for the bit before rather
  // than early for the next: it lies before that bit's sampling point, which controllers
  // place at or after the middle of the bit.
  const double position =
      static_cast<double>(grid.index) +
      (static_cast<double>(edge) - static_cast<double>(grid.sample)) * dataBitsPerSample;
  const double in_bits = (position - static_cast<double>(grid.bitOrigin)) *
                         (grid.snap == 1 ? 1.0 : nominalBitsPerDataBit);
  double bits = RoundHalfEven(in_bits);
  if (bits - in_bits == 0.5) {
    bits -= 1.0;
  }
  start = grid.bitOrigin + static_cast<S64>(bits) * grid.snap;
  const double boundary = static_cast<double>(grid.sample) +
                          static_cast<double>(start - grid.index) * samplesPerDataBit;
  return std::fabs(static_cast<double>(edge) - boundary) > resyncTolerance;
}

namespace {

#if defined(__SSE2__)
// The levels of one block of positions, all `level`, in one store.
CANFD_IN_LINE void FillBlockLevels(BitState level, BitState* bits) {
  static_assert(kPositionBlock == sizeof(U64), "a block's levels are one 64-bit store");
  const U64 levels = U64{static_cast<U8>(level)} * 0x0101010101010101ull;
  std::memcpy(bits, &levels, sizeof levels);
}

// Writes kPositionBlock positions at `bits` and `samples`: `level`, and `base` plus each
// offset from `offsets` on. Returns how many of the offsets lie below `below` (they
// ascend, so those are the first ones).
CANFD_IN_LINE std::size_t WritePositionBlock(const U32* offsets, U64 base, U32 below,
                                             BitState level, BitState* bits, U64* samples) {
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + 4));
  const __m128i limit = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(below)), flip);
  const int mask_low =
      _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(_mm_xor_si128(low, flip), limit)));
  const int mask_high =
      _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(_mm_xor_si128(high, flip), limit)));
  const unsigned mask = static_cast<unsigned>(mask_low | (mask_high << 4));
  const __m128i zero = _mm_setzero_si128();
  const __m128i add = _mm_set1_epi64x(static_cast<long long>(base));
  auto* out = reinterpret_cast<__m128i*>(samples);
  _mm_storeu_si128(out, _mm_add_epi64(_mm_unpacklo_epi32(low, zero), add));
  _mm_storeu_si128(out + 1, _mm_add_epi64(_mm_unpackhi_epi32(low, zero), add));
  _mm_storeu_si128(out + 2, _mm_add_epi64(_mm_unpacklo_epi32(high, zero), add));
  _mm_storeu_si128(out + 3, _mm_add_epi64(_mm_unpackhi_epi32(high, zero), add));
  FillBlockLevels(level, bits);
  return static_cast<std::size_t>(__builtin_ctz(~mask));
}

// The steps of the positions of one block from its first: 0, s, 2 s, ... in pairs.
struct SteppedPattern {
  __m128i pairs[kPositionBlock / 2];
};

CANFD_IN_LINE SteppedPattern SteppedPatternOf(U64 step) {
  SteppedPattern pattern;
  for (std::size_t p = 0; p < kPositionBlock / 2; ++p) {
    pattern.pairs[p] = _mm_set_epi64x(static_cast<long long>((2 * p + 1) * step),
                                      static_cast<long long>(2 * p * step));
  }
  return pattern;
}

// Writes kPositionBlock positions at `bits` and `samples`: `level`, and `first` plus
// each one's steps.
CANFD_IN_LINE void WriteSteppedBlock(U64 first, const SteppedPattern& pattern, BitState level,
                                     BitState* bits, U64* samples) {
  const __m128i base = _mm_set1_epi64x(static_cast<long long>(first));
  auto* out = reinterpret_cast<__m128i*>(samples);
  for (std::size_t p = 0; p < kPositionBlock / 2; ++p) {
    _mm_storeu_si128(out + p, _mm_add_epi64(base, pattern.pairs[p]));
  }
  FillBlockLevels(level, bits);
}
#endif

// The top 64 bits of a 128-bit product.
CANFD_IN_LINE U64 MultiplyHigh(U64 a, U64 b) {
  __extension__ using U128 = unsigned __int128;
  return static_cast<U64>((static_cast<U128>(a) * b) >> 64);
}

} // namespace

// One body on purpose: the loop's state lives in registers from edge to edge, and the
// decoder spends most of its time here; split into calls, it would go through memory at
// every edge.
CANFD_OUT_OF_LINE U32 CAN_FDAnalyzer::SampleSteadyRuns(U64 wanted, U32 from) {
  // The common stretch of a frame, in locals: runs between edges that keep the grid,
  // none of which ends the frame, fills the table or ends the sampling asked for. At
  // the first thing that is not that, the state is stored as the general loop would
  // have it there, and that loop goes on from it.
  Sampler& g = sampler;
  const BitState dominant = settings->Dominant();
  const BitState recessive = settings->Recessive();
  const RawGrid grid = grids.back(); // no grid is added here
  const S64 first_rel = static_cast<S64>(from) - grid.index;
  if (first_rel < 0 || static_cast<U64>(first_rel) >= offsetCount) {
    return from;
  }
  // Limits on the run (by level: 0 recessive, 1 dominant), the table and the count.
  const U64 window[2] = {U64{kIdleNominalBits} * rateRatio, U64{kErrorNominalBits} * rateRatio};
  const U64 table_last = sampleOffsets.size() - 1;
  const U64 size_end = wanted == std::numeric_limits<U64>::max() ? wanted : wanted + 1;
  BitState* const bits = rawBits.data();
  U64* const samples = rawSamples.data();
  // Offsets of positions from the grid's anchor on, and how many the table has.
  const U32* const offsets = offsetData + first_rel;
  const U64 offsets_left = offsetCount - static_cast<U64>(first_rel);
  const U64 settled_until = g.settledUntil;
  const bool snap_every_bit = grid.snap == 1;
  // Whether a position `from_origin` after the grid's bit origin starts one of its bits.
  const bool snap_is_ratio = grid.snap == rateRatio && rateRatio > 1;
  const U64 multiple_test = ratioMultipleTest;
  auto StartsSnappedBit = [&](S64 from_origin) {
    if (from_origin < 0) {
      return false;
    }
    const U64 n = static_cast<U64>(from_origin);
    return snap_is_ratio && n <= std::numeric_limits<U32>::max() ? n * multiple_test < multiple_test
                                                                 : n % grid.snap == 0;
  };
  U32 size = rawSize;
  U64 done = 0; // positions written since `from`
  // The runs of the current level and of the other one, and their limits: swapped at
  // each edge, so that they stay in registers.
  const bool starts_dominant = g.level == dominant;
  U64 run = starts_dominant ? g.dominantRun : g.recessiveRun;
  U64 other_run = starts_dominant ? g.recessiveRun : g.dominantRun;
  U64 run_window = window[starts_dominant ? 1 : 0];
  U64 other_window = window[starts_dominant ? 0 : 1];
  BitState level = g.level;
  std::size_t next_edge = g.nextEdge;
  std::size_t run_start = g.runStart;
  // The positions that the table, the sampling asked for and the grid's offsets leave
  // from `from` on; each of the three is at least the positions written below.
  const U64 room = std::min(std::min(table_last - from, size_end - rawSize), offsets_left - 1);
#if defined(__SSE2__)
  // The sampling point of the next position to write, and for evenly spaced offsets
  // their step, its inverse and the steps of one block of positions.
  U64 next_t = grid.sample + offsets[0];
  const U64 step = offsetStep;
  const U64 step_inverse = offsetStepInverse;
  const SteppedPattern step_pattern = SteppedPatternOf(step);
#endif

  while (size <= wanted && done < offsets_left) {
    const U64 run_left = run_window - run - 1;
    const U64 i = from + done;
    if (next_edge == frameEdges.size()) {
      // Only an edge that comes before the run would end the capture is taken here.
      const U64 last = std::min<U64>(i + run_left, table_last);
      const U64 last_sample = GridSample(grid, static_cast<U32>(last));
      const U64 cursor = channelData->GetSampleNumber();
      if (last_sample <= cursor ||
          !channelData->WouldAdvancingCauseTransition(static_cast<U32>(
              std::min<U64>(last_sample - cursor, std::numeric_limits<U32>::max())))) {
        break;
      }
      channelData->AdvanceToNextEdge();
      frameEdges.push_back(channelData->GetSampleNumber());
    }
    const U64 edge = frameEdges[next_edge];
    // The positions before the edge: all of them, or the general loop writes them.
    const U64 in_table = std::min(run_left, room - done);
    const U32* offset = offsets + done;
    BitState* const bits_here = bits + size;
    U64* const samples_here = samples + size;
    std::size_t count = 0; // as wide as a pointer: one index for the three arrays
    U64 t = 0;
#if defined(__SSE2__)
    if (step != 0) {
      // Evenly spaced offsets: the positions before the edge are counted by a division
      // (a product with the step's inverse) and written in blocks, from the sampling
      // point carried from the run before, with no offset read on the way from one edge
      // to the next.
      const U64 first = next_t;
      const U64 span = edge > first ? edge - first : 0;
      const U64 most = in_table * step; // below 2^32, as the table's last offset
      count = span > most ? static_cast<std::size_t>(in_table)
                          : static_cast<std::size_t>(MultiplyHigh(span + step - 1, step_inverse));
      WriteSteppedBlock(first, step_pattern, level, bits_here, samples_here);
      for (std::size_t k = kPositionBlock; k < count; k += kPositionBlock) {
        WriteSteppedBlock(first + k * step, step_pattern, level, bits_here + k, samples_here + k);
      }
      t = first + count * step;
    } else
#endif
    {
#if defined(__SSE2__)
      // In blocks while the offsets of a whole block can be read: a run's length is as
      // good as random, and a test per position would mispredict its end once a run.
      if (edge > grid.sample) {
        const U32 below =
            static_cast<U32>(std::min<U64>(edge - grid.sample, std::numeric_limits<U32>::max()));
        while (count < in_table && done + count + kPositionBlock <= offsets_left) {
          const std::size_t before = WritePositionBlock(offset + count, grid.sample, below, level,
                                                        bits_here + count, samples_here + count);
          count += before;
          if (before < kPositionBlock) {
            break;
          }
        }
        count = std::min<std::size_t>(count, in_table);
      }
#endif
      t = grid.sample + offset[count];
      while (t < edge && count < in_table) {
        bits_here[count] = level;
        samples_here[count] = t;
        ++count;
        t = grid.sample + offset[count];
      }
    }
#if defined(__SSE2__)
    next_t = t;
#endif
    size += static_cast<U32>(count);
    // The run of the level grows; the other one ends if a position was written.
    run += count;
    other_run = count == 0 ? other_run : 0;
    done += count;
    if (t < edge || size > wanted) {
      break;
    }
    // The level changes at the edge; it stays on the grid or the general loop moves it.
    const bool into_dominant = next_edge % 2 == 0;
    if (into_dominant && edge > settled_until) {
      // The edge lies before position i's sampling point t and after the one before
      // it, so the nearest bit start is i's. Clearly within the tolerance of it (and i
      // starting a bit of the grid's snap, counted from its bit origin, which need not
      // be its anchor) needs no exact test.
      const S64 from_origin = static_cast<S64>(from + done) - grid.bitOrigin;
      const S64 off = static_cast<S64>(edge - t) * kFastResyncScale + fastResyncHalfBit;
      const bool inside = fastResyncLimit > 0 &&
                          (snap_every_bit || StartsSnappedBit(from_origin)) &&
                          (off < 0 ? -off : off) <= fastResyncLimit;
      S64 start = 0;
      if (!inside && EdgeOffGrid(grid, edge, start)) {
        g.offGridEdge = next_edge;
        g.offGridStart = start;
        break;
      }
    }
    level = into_dominant ? dominant : recessive;
    std::swap(run, other_run);
    std::swap(run_window, other_window);
    ++next_edge;
    run_start = size;
  }

  const bool ends_dominant = level == dominant;
  rawSize = size;
  g.recessiveRun = ends_dominant ? other_run : run;
  g.dominantRun = ends_dominant ? run : other_run;
  g.level = level;
  g.nextEdge = next_edge;
  g.runStart = run_start;
  return static_cast<U32>(from + done);
}

CANFD_IN_LINE bool CAN_FDAnalyzer::AppendRawPosition(BitState bit, U64 sample) {
  Sampler& g = sampler;
  // Run lengths in 64 bits: at huge ratios they must not wrap to something small.
  const U64 error_run = U64{kErrorNominalBits} * rateRatio;
  const U64 idle_run = U64{kIdleNominalBits} * rateRatio;
  const bool is_dominant = bit == settings->Dominant();
  rawBits[rawSize] = bit;
  rawSamples[rawSize] = sample;
  ++rawSize;
  g.dominantRun = is_dominant ? g.dominantRun + 1 : 0;
  g.recessiveRun = is_dominant ? 0 : g.recessiveRun + 1;
  const U32 at = rawSize - 1;
  if (g.dominantRun == error_run) {
    errorDetected = true;
    // The run may have begun before the position this sampling started from, which the
    // decoder has read already (the grid changed there): the error takes none of those.
    const U64 run_start = U64{at} + 1 - error_run;
    const U64 flag_start = std::max<U64>(U64{at} + 1 - 5 * U64{rateRatio}, g.from);
    errorStartSample = rawSamples[static_cast<std::size_t>(flag_start)];
    // A run that ends on the table's last position has no entry after it; the record
    // then ends one data-rate bit time after the last sampling point.
    errorEndSample = GridSample(grids.back(), at + 1);
    rawSize = static_cast<U32>(std::max<U64>(run_start, g.from));
    return true;
  }
  return g.recessiveRun == idle_run || at + 1 >= sampleOffsets.size();
}

CANFD_IN_LINE bool CAN_FDAnalyzer::TakeEdgeOrEndRun(U32& i) {
  Sampler& g = sampler;
  const RawGrid& grid = grids.back();
  const U64 left = g.level == settings->Dominant()
                       ? U64{kErrorNominalBits} * rateRatio - g.dominantRun
                       : U64{kIdleNominalBits} * rateRatio - g.recessiveRun;
  const U32 last = static_cast<U32>(std::min<U64>(U64{i} + left - 1, sampleOffsets.size() - 1));
  const U64 last_sample = GridSample(grid, last);
  const U64 cursor = channelData->GetSampleNumber();
  const U64 ahead = last_sample > cursor ? last_sample - cursor : 0;
  if (ahead == 0 || !channelData->WouldAdvancingCauseTransition(
                        static_cast<U32>(std::min<U64>(ahead, std::numeric_limits<U32>::max())))) {
    FillRawPositions(grid, i, last - i, g.level);
    i = last;
    AppendRawPosition(g.level, GridSample(grid, i));
    g.ended = true;
    return true;
  }
  channelData->AdvanceToNextEdge();
  frameEdges.push_back(channelData->GetSampleNumber());
  return false;
}

CANFD_IN_LINE CAN_FDAnalyzer::RunStep CAN_FDAnalyzer::WriteRunBefore(U64 edge, U64 wanted, U32& i) {
  Sampler& g = sampler;
  const RawGrid& grid = grids.back();
  U64 t = GridSample(grid, i);
  if (t >= edge) {
    return RunStep::AtEdge;
  }
  // Written at once, short of the position that ends the run or the table.
  const bool dominant = g.level == settings->Dominant();
  const U64 run_left = (dominant ? U64{kErrorNominalBits} * rateRatio - g.dominantRun
                                 : U64{kIdleNominalBits} * rateRatio - g.recessiveRun) -
                       1;
  const U64 table_left = sampleOffsets.size() - 1 - i;
  const U64 short_of = wanted - rawSize; // the caller holds rawSize <= wanted
  const U64 room = short_of == std::numeric_limits<U64>::max() ? short_of : short_of + 1;
  const U64 limit = std::min(std::min(run_left, table_left), room);
  BitState* bits = rawBits.data() + rawSize;
  U64* samples = rawSamples.data() + rawSize;
  U32 count = 0;
  while (t < edge && count < limit) {
    bits[count] = g.level;
    samples[count] = t;
    ++count;
    t = GridSample(grid, i + count);
  }
  rawSize += count;
  (dominant ? g.dominantRun : g.recessiveRun) += count;
  (dominant ? g.recessiveRun : g.dominantRun) = 0;
  i += count;
  if (t < edge && count < room) {
    AppendRawPosition(g.level, t);
    g.ended = true;
    return RunStep::Ended;
  }
  return RunStep::Written;
}

CANFD_OUT_OF_LINE bool CAN_FDAnalyzer::ReadRunOtherWay(std::size_t edge_number, U64 edge,
                                                       BitState before, U32& i) {
  // The run that ends here is read one bit longer or shorter than the grid makes it: the
  // other reading of a run whose length lies halfway between whole bits.
  Sampler& g = sampler;
  const double bits = static_cast<double>(edge - frameEdges[edge_number - 1]) / samplesPerDataBit;
  const std::size_t run_positions = rawSize - g.runStart;
  S64 shift = 0;
  if (static_cast<double>(run_positions) < bits) {
    const U64 at = std::max(rawSize == 0 ? edge : rawSamples[rawSize - 1], edge - 1);
    if (AppendRawPosition(before, at)) {
      g.ended = true;
      return true;
    }
    shift = 1;
  } else if (run_positions > 0 && rawSize > g.from) {
    --rawSize;
    RecountRuns(g.dominantRun, g.recessiveRun);
    shift = -1;
  }
  if (shift != 0) {
    i = rawSize;
    RawGrid moved = grids.back();
    moved.validFrom = i;
    moved.index += shift;
    moved.bitOrigin += shift;
    while (grids.size() > 1 && grids.back().validFrom >= i) {
      grids.pop_back();
    }
    grids.push_back(moved);
  }
  return false;
}

CANFD_OUT_OF_LINE bool CAN_FDAnalyzer::MoveGridOntoEdge(U64 edge, S64 start, BitState before,
                                                        U32& i) {
  // Re-anchored: the bit that starts at the edge is raw position `start`.
  Sampler& g = sampler;
  const RawGrid& grid = grids.back();
  const U32 valid_from = static_cast<U32>(std::max<S64>(start, g.from));
  if (valid_from > i) {
    // The edge came early: the positions left of the bit before it keep its level.
    for (; i < valid_from && !g.ended; ++i) {
      g.ended = AppendRawPosition(before, std::min(GridSample(grid, i), edge - 1));
    }
  } else if (valid_from < i) {
    // The edge came late: the positions already taken after the bit start are the new
    // bit's, and are sampled again from the edge.
    rawSize = valid_from;
    RecountRuns(g.dominantRun, g.recessiveRun);
    i = valid_from;
  }
  if (g.ended) {
    return true;
  }
  const U32 snap = grid.snap;
  while (grids.size() > 1 && grids.back().validFrom >= valid_from) {
    grids.pop_back();
  }
  grids.push_back(RawGrid{valid_from, start, edge, snap, start});
  return false;
}

CANFD_OUT_OF_LINE void CAN_FDAnalyzer::SampleRawBitsThrough(U64 wanted) {
  Sampler& g = sampler;
  const BitState dominant = settings->Dominant();
  const BitState recessive = settings->Recessive();
  U32 i = g.next;

  // The steady stretches go through the quick loop; this one takes what that one
  // stops at, one step, and hands back after each edge.
  const bool steady = trial.flippedRun[0] < 0 && !trial.bothEdges;
  bool quick = steady;
  while (!g.ended && rawSize <= wanted) {
    if (quick) {
      quick = false;
      i = SampleSteadyRuns(wanted, i);
      if (rawSize > wanted) {
        break;
      }
    }
    if (g.nextEdge == frameEdges.size()) {
      // No edge known ahead: one that comes before the current run would end the
      // capture is taken, or the run is filled in and ends it.
      if (TakeEdgeOrEndRun(i)) {
        break;
      }
      continue;
    }
    const U64 edge = frameEdges[g.nextEdge];
    const RunStep step = WriteRunBefore(edge, wanted, i);
    if (step == RunStep::Ended) {
      break;
    }
    if (step == RunStep::Written) {
      continue;
    }

    // The level changes at `edge`, at or before this sampling point.
    const BitState before = g.level;
    g.level = g.nextEdge % 2 == 0 ? dominant : recessive;
    const std::size_t edge_number = g.nextEdge++;
    if ((static_cast<S64>(edge_number) == trial.flippedRun[0] ||
         static_cast<S64>(edge_number) == trial.flippedRun[1]) &&
        ReadRunOtherWay(edge_number, edge, before, i)) {
      break;
    }
    g.runStart = rawSize;
    quick = steady;
    if ((g.level != dominant && !trial.bothEdges) || edge <= g.settledUntil) {
      continue;
    }
    S64 start = g.offGridStart;
    const bool off_grid = edge_number == g.offGridEdge || EdgeOffGrid(grids.back(), edge, start);
    g.offGridEdge = kNoEdge;
    if (off_grid && MoveGridOntoEdge(edge, start, before, i)) {
      break;
    }
  }

  g.next = rawSize;
  rawBitCount = rawSize;
  sampleMoreFrom = rawBitCount >= sampleAhead ? rawBitCount - sampleAhead : 0;
}

bool CAN_FDAnalyzer::RawPositionMissing(U32 index) {
  // Sampled well ahead of the reads: an error run must be found before the decoder
  // reads any of its positions, and an edge that comes late moves the grid back by at
  // most half a nominal bit, which must not reach a position already read. How far
  // ahead is sampled shows in frames that fail their checks (an error run sampled on the
  // nominal grid past BRS keeps the data phase from being entered), so it stays as it is.
  //
  // While the frame may still switch to the data bit time, most of that look-ahead would
  // be sampled again from ESI on, so only what the reads need is sampled and the rest is
  // owed. What a read sees is the same either way: an error run that starts at or before
  // it is found within the error run's length after it, and an edge moves the grid back
  // by at most half a nominal bit, so `readsNeedAhead` positions after it settle it. And
  // the owed positions are all sampled before any read at which the look-ahead would
  // first have been asked to run further, so that it runs as far as it always did.
  // What can differ is how far the cursor has walked when a frame ends short of owed
  // positions that the switch dropped: it stays nearer the frame's last reading, which
  // shows only in frames read at bit rates that do not fit the line.
  if (!sampler.ended) {
    const U64 at = index;
    const U64 step = U64{kOwedStepBits} * rateRatio;
    if (owedThrough != 0) {
      // By owedThrough + 1 - sampleAhead a read may be one that asks for more.
      const bool may_ask = at + sampleAhead > owedThrough;
      const U64 through = switchMayCome && !may_ask
                              ? std::min(owedThrough, at + readsNeedAhead + step)
                              : owedThrough;
      SampleRawBitsThrough(through);
      if (through == owedThrough || sampler.ended) {
        owedThrough = 0;
      }
    }
    if (owedThrough == 0 && !sampler.ended && index >= sampleMoreFrom) {
      const U64 asked = at + 2 * U64{sampleAhead};
      const U64 needed = at + readsNeedAhead + step;
      if (switchMayCome && needed < asked) {
        SampleRawBitsThrough(needed);
        owedThrough = sampler.ended ? 0 : asked;
      } else {
        SampleRawBitsThrough(asked);
      }
    }
    if (owedThrough != 0) {
      // The next read to come back: one that needs more, or one that may ask for more.
      const U64 needs_more = rawBitCount > readsNeedAhead ? rawBitCount - readsNeedAhead : 0;
      const U64 may_ask = owedThrough + 1 > sampleAhead ? owedThrough + 1 - sampleAhead : 0;
      sampleMoreFrom = static_cast<U32>(std::min(needs_more, may_ask));
    }
  }
  return index >= rawBitCount;
}

CANFD_OUT_OF_LINE void CAN_FDAnalyzer::EnterDataPhaseGrid(U32 brs_index) {
  // The sender switched to the data bit time at its sample point of BRS, somewhere in
  // the second half of that bit. ESI is read at raw position `esi`; the grid from
  // there on is placed by the reading being tried, and then follows the data phase's
  // edges bit by bit.
  const U32 esi = rawIndex;
  if (frameEdges.empty() || rateRatio < 2 || rawSize != rawBitCount ||
      (esi >= rawBitCount && RawPositionMissing(esi))) {
    return;
  }
  enteredDataPhase = true;
  const RawGrid nominal = GridAt(brs_index);
  RawGrid data{esi, nominal.index - trial.esiShift, nominal.sample, 1, 0};
  data.bitOrigin = data.index;
  const double brs_start =
      static_cast<double>(nominal.sample) +
      static_cast<double>(static_cast<S64>(brs_index) - 1 - nominal.index) * samplesPerDataBit;
  const double bit = samplesPerDataBit * rateRatio;
  // Where ESI may start: from the middle of BRS to a little after its nominal end.
  esiEarliest = brs_start + bit * kEarliestSwitch;
  esiLatest = brs_start + bit + samplesPerDataBit * kLatestSwitchBits;
  esiFixed = static_cast<double>(nominal.sample) +
             static_cast<double>(static_cast<S64>(esi) - nominal.index) * samplesPerDataBit;
  // The first edge into dominant of the data phase: ESI's own when it is dominant, else
  // a later bit's (a stuff bit at the latest, five bits after BRS).
  firstDataEdge = 0;
  U64 edge = 0;
  const U64 until = static_cast<U64>(esiLatest + samplesPerDataBit * kStuffRunLength);
  if (FindDominantEdge(rawSamples[brs_index], until, edge)) {
    firstDataEdge = edge;
  }
  if (trial.esiFromEdge && firstDataEdge != 0) {
    // The edge starts data bit esi + esiEdgeBits: the grid takes its phase from it.
    const double start = static_cast<double>(edge) - trial.esiEdgeBits * samplesPerDataBit;
    const double fixed = esiFixed + trial.esiEdgeBits * samplesPerDataBit;
    if (start >= esiEarliest && start <= esiLatest &&
        std::fabs(static_cast<double>(edge) - fixed) > resyncTolerance) {
      const S64 at = static_cast<S64>(esi) + trial.esiEdgeBits;
      data = RawGrid{esi, at, edge, 1, at};
    }
  }
  while (grids.size() > 1 && grids.back().validFrom >= esi) {
    grids.pop_back();
  }
  grids.push_back(data);
  SampleRawBits(esi);
}

CANFD_OUT_OF_LINE void CAN_FDAnalyzer::LeaveDataPhaseGrid(U32 delimiter_index) {
  // Back to the nominal bit time at the data sample point of the CRC delimiter. The
  // ACK slot, when a receiver drives it, starts with an edge: its bit is read on that
  // edge's grid, unless the fixed reads of ACK slot and delimiter already lie well
  // inside the two bits it shows.
  if (!enteredDataPhase || rawIndex == 0 || rawSize != rawBitCount ||
      (rawIndex >= rawBitCount && RawPositionMissing(rawIndex))) {
    return;
  }
  const U32 slot_start = rawIndex - 1;
  const RawGrid data = GridAt(slot_start);
  RawGrid nominal{slot_start, data.index, data.sample, rateRatio, slot_start};
  const U64 delimiter = rawSamples[delimiter_index];
  const double bit = samplesPerDataBit * rateRatio;
  U64 edge = 0;
  U64 settled = 0;
  const U64 until = delimiter + static_cast<U64>(bit + 2.0 * samplesPerDataBit);
  if (FindDominantEdge(delimiter, until, edge)) {
    const double slot = static_cast<double>(edge);
    const double slot_read = static_cast<double>(GridSample(data, rawIndex));
    const double delimiter_read = static_cast<double>(GridSample(data, rawIndex + rateRatio));
    const bool inside = slot_read >= slot + resyncTolerance &&
                        slot_read <= slot + bit - resyncTolerance &&
                        delimiter_read >= slot + bit + resyncTolerance &&
                        delimiter_read <= slot + 2.0 * bit - resyncTolerance;
    if (!inside) {
      nominal = RawGrid{slot_start, slot_start, edge, rateRatio, slot_start};
    } else {
      settled = edge;
    }
  }
  while (grids.size() > 1 && grids.back().validFrom >= slot_start) {
    grids.pop_back();
  }
  grids.push_back(nominal);
  // Kept where it was, the grid is not moved by the edge that confirmed it.
  SampleRawBits(slot_start, settled);
}

CANFD_OUT_OF_LINE void CAN_FDAnalyzer::UseTimingTrial(const TimingTrial& next) {
  const bool resample = next.phase != trial.phase || next.bothEdges != trial.bothEdges ||
                        next.flippedRun[0] != trial.flippedRun[0] ||
                        next.flippedRun[1] != trial.flippedRun[1];
  trial = next;
  if (!resample) {
    return;
  }
  if (trial.phase == 0) {
    UseOffsets(sampleOffsets, sampleOffsetsStep);
  } else {
    const double phase = trial.phase == 1 ? 0.25 : 0.75;
    phaseOffsets.resize(sampleOffsets.size());
    for (std::size_t i = 0; i < phaseOffsets.size(); ++i) {
      phaseOffsets[i] = SaturatingSamples((static_cast<double>(i) + phase) * samplesPerDataBit);
    }
    UseOffsets(phaseOffsets);
  }
  if (!frameEdges.empty()) {
    // The whole frame is sampled again at the new sampling point.
    grids.clear();
    grids.push_back(RawGrid{0, 0, frameStartSample, rateRatio, 0});
    SampleRawBits(0);
  }
}

void CAN_FDAnalyzer::AddDataPhaseReadings(std::vector<TimingTrial>& others) const {
  // ESI read at the fixed place, then on the grid of the data phase's first edge taken
  // as the start of each later bit in turn (nearest the fixed place first), then at
  // whole raw positions from the fixed place.
  TimingTrial fixed;
  fixed.esiFromEdge = false;
  others.push_back(fixed);
  if (firstDataEdge != 0) {
    std::vector<std::pair<double, S32>> starts;
    for (S32 n = 1; n <= static_cast<S32>(rateRatio + kStuffRunLength + 2); ++n) {
      const double start = static_cast<double>(firstDataEdge) - n * samplesPerDataBit;
      if (start >= esiEarliest && start <= esiLatest) {
        starts.emplace_back(std::fabs(start - esiFixed), n);
      }
    }
    std::sort(starts.begin(), starts.end());
    for (std::size_t k = 0; k < starts.size() && others.size() < kMostDataPhaseReadings; ++k) {
      TimingTrial t;
      t.esiEdgeBits = starts[k].second;
      others.push_back(t);
    }
  }
  const S32 lowest = static_cast<S32>(std::floor((esiEarliest - esiFixed) / samplesPerDataBit));
  const S32 highest = static_cast<S32>(std::ceil((esiLatest - esiFixed) / samplesPerDataBit));
  for (S32 shift = 1; shift <= std::max(-lowest, highest); ++shift) {
    for (S32 signed_shift : {shift, -shift}) {
      if (signed_shift >= lowest && signed_shift <= highest &&
          others.size() < kMostDataPhaseReadings) {
        TimingTrial t;
        t.esiFromEdge = false;
        t.esiShift = signed_shift;
        others.push_back(t);
      }
    }
  }
}

void CAN_FDAnalyzer::AddLowRateReadings(std::vector<TimingTrial>& others) const {
  // Few samples a bit: a level run halfway between whole bits reads either way. Each
  // such run is read the other way alone, then in pairs, then the whole frame at other
  // sampling points and with both edges resynchronising.
  std::vector<S64> halfway;
  const U64 frame_end =
      errorDetected ? errorEndSample : (rawSize == 0 ? frameStartSample : rawSamples[rawSize - 1]);
  for (std::size_t k = 1; k < frameEdges.size() && frameEdges[k] <= frame_end; ++k) {
    const double bits = static_cast<double>(frameEdges[k] - frameEdges[k - 1]) / samplesPerDataBit;
    const double part = bits - std::floor(bits);
    if (part >= 0.3 && part <= 0.7) {
      halfway.push_back(static_cast<S64>(k));
    }
  }
  for (std::size_t a = 0; a < halfway.size(); ++a) {
    TimingTrial t;
    t.flippedRun[0] = halfway[a];
    others.push_back(t);
  }
  for (std::size_t a = 0; a < halfway.size() && others.size() < kMostReadings; ++a) {
    for (std::size_t b = a + 1; b < halfway.size() && others.size() < kMostReadings; ++b) {
      TimingTrial t;
      t.flippedRun[0] = halfway[a];
      t.flippedRun[1] = halfway[b];
      others.push_back(t);
    }
  }
  for (U8 phase : {U8{0}, U8{1}, U8{2}}) {
    for (bool both : {false, true}) {
      if (phase == 0 && !both) {
        continue;
      }
      TimingTrial t;
      t.phase = phase;
      t.bothEdges = both;
      others.push_back(t);
    }
  }
}

void CAN_FDAnalyzer::ReadAgain(const std::vector<TimingTrial>& others) {
  // The positions of each reading are counted whole, though a reading of the data
  // phase samples only the part after BRS again.
  otherReadings = OtherReadings{others.size(), 0, 0};
  for (const TimingTrial& other : others) {
    if (rateRatio > kMostBusRatio && otherReadings.positions >= kMostReadingPositions) {
      break;
    }
    UseTimingTrial(other);
    enteredDataPhase = false;
    AnalyzeRawFrame();
    SampleRawBitsThrough(std::numeric_limits<U64>::max());
    ++otherReadings.tried;
    otherReadings.positions += rawSize;
    if (checksPassed) {
      return;
    }
  }
  if (!others.empty()) {
    // No reading passes: the first one is kept.
    UseTimingTrial(TimingTrial{});
    enteredDataPhase = false;
    AnalyzeRawFrame();
  }
}

void CAN_FDAnalyzer::DecodeFrame() {
  enteredDataPhase = false;
  AnalyzeRawFrame();
  SampleRawBitsThrough(std::numeric_limits<U64>::max());
  // Other readings only for a frame that was not cut by an error flag before its end:
  // the flag is on the line whatever the timing. At few samples a bit a short stuff bit
  // can hide between two dominant runs, so there every failed frame is read again.
  const bool low_sample_rate = samplesPerDataBit < kLowSamplesPerBit;
  const bool retry =
      !checksPassed && !frameEdges.empty() && (packetComplete || !errorDetected || low_sample_rate);
  if (retry) {
    std::vector<TimingTrial> others;
    if (enteredDataPhase) {
      AddDataPhaseReadings(others);
    }
    if (low_sample_rate) {
      AddLowRateReadings(others);
    }
    ReadAgain(others);
  }

  for (const Frame& record : pendingRecords) {
    results->AddFrame(record);
  }
  if (packetComplete) {
    results->CommitPacketAndStartNewPacket();
  }
  // The cursor goes to the end of the reading taken.
  FinishRawFrame();
}

void CAN_FDAnalyzer::AdvanceRawIndex() {
  // Held at the largest index rather than wrapping, so a huge ratio only ends the frame.
  U32 next = 0;
  rawIndex = __builtin_add_overflow(rawIndex, dataPhase ? 1u : rateRatio, &next)
                 ? std::numeric_limits<U32>::max()
                 : next;
}

namespace {

// The run of equal levels a destuffed read counts, as the analyzer's members keep it:
// the lengths of a recessive and of a dominant run, one of them zero.
struct TwoRuns {
  U32& recessive;
  U32& dominant;

  bool StuffDue() const { return recessive == kStuffRunLength || dominant == kStuffRunLength; }
  // A stuff bit: a run of one at the level opposite the five before it.
  void AfterStuff() {
    const bool after_recessive = recessive == kStuffRunLength;
    recessive = after_recessive ? 0 : 1;
    dominant = after_recessive ? 1 : 0;
  }
  // The runs go on or restart through a mask of the level, not a choice: the levels of
  // a frame's bits are as good as random, and a branch on them is mispredicted every
  // other bit.
  void Take(bool is_recessive) {
    const U32 recessive_mask = 0u - static_cast<U32>(is_recessive);
    recessive = (recessive + 1) & recessive_mask;
    dominant = (dominant + 1) & ~recessive_mask;
  }
};

// The same run as one length and its level (1 recessive), for a field read in locals:
// a bit costs one test and one mask.
struct OneRun {
  U32 length;
  U32 level;

  static OneRun From(U32 recessive, U32 dominant) {
    return recessive != 0 ? OneRun{recessive, 1} : OneRun{dominant, 0};
  }
  U32 Recessive() const { return level != 0 ? length : 0; }
  U32 Dominant() const { return level != 0 ? 0 : length; }
  bool StuffDue() const { return length == kStuffRunLength; }
  void AfterStuff() {
    level ^= 1u;
    length = 1;
  }
  // Goes on at the same level, else restarts at one.
  void Take(bool is_recessive) {
    const U32 now = static_cast<U32>(is_recessive);
    length = (length & ((now ^ level) - 1u)) + 1u;
    level = now;
  }
};

// One destuffed read on a reading state the caller holds (the analyzer's members, or a
// field read's locals): a bit after five equal ones is first taken as a stuff bit,
// logged with its own level so that the frame check sees a stuff error; then the bit,
// its sample and its marker. The caller steps past the bit. True when the frame ends
// first. `position(at, sample, bit)` gives a raw position's sample and level, or true
// when the frame ends before it.
template <typename Runs, typename Position, typename Advance, typename Append>
CANFD_IN_LINE bool ReadDestuffed(U32& index, Runs& runs, BitState recessive, Position position,
                                 Advance advance, Append append, BitState& bit, U64& sample) {
  BitState level = recessive; // `bit` is left as it is when the frame ends
  if (position(index, sample, level)) {
    return true;
  }
  if (runs.StuffDue()) {
    runs.AfterStuff();
    append(sample, 1, static_cast<U8>((level == recessive ? 1 : 0) | kLogDynamicStuff));
    advance();
    if (position(index, sample, level)) {
      return true;
    }
  }
  bit = level;
  const U32 is_recessive = level == recessive ? 1u : 0u;
  runs.Take(is_recessive != 0);
  append(sample, 0, static_cast<U8>(is_recessive));
  return false;
}

} // namespace

bool CAN_FDAnalyzer::UnstuffRawFrameBit(BitState& bit, U64& sample, bool reset) {
  if (reset) {
    recessiveCount = 0;
    dominantCount = 0;
    markers.clear();
    rawIndex = rateRatio >= 2 ? 1 : 0;
  }
  const BitState recessive = settings->Recessive();
  TwoRuns runs{recessiveCount, dominantCount};
  auto position = [this](U32 at, U64& at_sample, BitState& at_bit) {
    if (at >= sampleMoreFrom && RawPositionMissing(at)) {
      return true;
    }
    at_sample = RawSample(at);
    at_bit = rawBits[at];
    return false;
  };
  if (ReadDestuffed(
          rawIndex, runs, recessive, position, [this]() { AdvanceRawIndex(); },
          [this](U64 at, U32 stuff_bit, U8 log) { AppendMarker(markers, at, stuff_bit, log); }, bit,
          sample)) {
    return true;
  }

  if (brsPending && bit == recessive) {
    dataPhase = true;
    // The data phase begins at the sampling point of BRS, a little over one raw
    // position before the next nominal bit would have been read. Stepping by at least
    // one keeps ESI from being read off the very sample that gave BRS.
    const U32 brs_index = rawIndex;
    rawIndex += rateRatio >= 3 ? rateRatio - 2 : 1;
    EnterDataPhaseGrid(brs_index);
  } else {
    AdvanceRawIndex();
  }
  return false;
}

bool CAN_FDAnalyzer::GetFixedFormFrameBit(BitState& bit, U64& sample) {
  if (rawIndex >= sampleMoreFrom && RawPositionMissing(rawIndex)) {
    return true;
  }
  bit = rawBits[rawIndex];
  sample = RawSample(rawIndex);
  AppendMarker(markers, sample, 0,
               static_cast<U8>((bit == settings->Recessive() ? 1 : 0) | kLogFixedForm));
  AdvanceRawIndex();
  return false;
}

namespace {

// The frame checks' walk over the bits' log entries: per bit, the level (bit 0),
// whether it is a stuff bit (kind 2 or 4: bits 1 and 2 differ) and whether a dynamic
// one (kind 2). A stuff bit of the same level as the bit before it is a stuff error.
// Worked out without branches: the kinds and levels follow the frame's data.
struct BitLogWalk {
  U32 stuffError = 0;
  U32 previous = 2; // no level yet
  U32 dynamicStuffBits = 0;

  static U32 Dynamic(U32 entry) { return (entry >> 1) & ~(entry >> 2) & 1u; }

  // One bit; returns its level.
  U32 Take(U32 entry) {
    const U32 level = entry & 1u;
    const U32 stuff = ((entry >> 1) ^ (entry >> 2)) & 1u;
    stuffError |= stuff & static_cast<U32>(level == previous);
    previous = level;
    dynamicStuffBits += Dynamic(entry);
    return level;
  }

  // Eight bits, their entries side by side in one word (a byte each, the first bit
  // lowest) and worked on together; returns their levels packed first bit foremost.
  U8 TakeEight(U64 entries) {
    constexpr U64 kEachByte = 0x0101010101010101u;
    const U64 levels = entries & kEachByte;
    const U64 stuff = ((entries >> 1) ^ (entries >> 2)) & kEachByte;
    const U64 dynamic_stuff = (entries >> 1) & ~(entries >> 2) & kEachByte;
    // Each bit's level beside the one before it; the frame's first bit has none.
    const U64 before = (levels << 8) | (previous & 1u);
    const U64 compared = previous == 2 ? kEachByte - 1 : kEachByte;
    stuffError |= static_cast<U32>((stuff & ~(levels ^ before) & compared) != 0);
    previous = static_cast<U32>(levels >> 56);
    // The byte sum of the 0/1 bytes.
    dynamicStuffBits += static_cast<U32>((dynamic_stuff * kEachByte) >> 56);
    return static_cast<U8>((levels * 0x8040201008040201u) >> 56);
  }
};

// The log entries of eight markers side by side, the first one lowest.
CANFD_IN_LINE U64 LogEntries(const CanMarker* eight) {
  return U64{eight[0].log} | U64{eight[1].log} << 8 | U64{eight[2].log} << 16 |
         U64{eight[3].log} << 24 | U64{eight[4].log} << 32 | U64{eight[5].log} << 40 |
         U64{eight[6].log} << 48 | U64{eight[7].log} << 56;
}

// An FD frame's stuff count (three Gray-coded bits of the dynamic stuff bits modulo 8
// and a parity bit), which the CRC also covers.
bool StuffCountPasses(const BitState* stuff_count_bits, BitState recessive, U32 stuff_bits,
                      CanCrc& crc) {
  U32 gray = 0;
  U32 ones = 0;
  for (int b = 0; b < 4; ++b) {
    const bool one = stuff_count_bits[b] == recessive;
    crc.Add(one);
    if (b < 3) {
      gray = (gray << 1) | (one ? 1u : 0u);
    }
    ones += one ? 1u : 0u;
  }
  U32 count = gray;
  for (U32 shift = gray >> 1; shift != 0; shift >>= 1) {
    count ^= shift;
  }
  return count == stuff_bits % 8 && ones % 2 == 0;
}

} // namespace

CANFD_OUT_OF_LINE bool CAN_FDAnalyzer::FrameChecksPass(bool fd_frame,
                                                       const BitState* stuff_count_bits) const {
  // The CRC over the frame's bits up to the end of its data, the stuff bits' levels, and
  // in FD frames the stuff count, its parity and the fixed stuff bits.
  BitLogWalk walk;
  CanCrc crc = fd_frame ? CanCrc::Fd(byteCount) : CanCrc::Classic();
  const std::size_t crc_end = std::min(crcFieldStart, markers.size());
  std::size_t i = 0;
  if (fd_frame) {
    // Every bit before the CRC field is in an FD frame's CRC: eight at a time.
    // Sixteen at a time while they last: the CRC's two table reads then overlap.
    for (; i + 16 <= crc_end; i += 16) {
      const U8 first = walk.TakeEight(LogEntries(markers.data() + i));
      crc.AddTwoBytes(first, walk.TakeEight(LogEntries(markers.data() + i + 8)));
    }
    for (; i + 8 <= crc_end; i += 8) {
      crc.AddByte(walk.TakeEight(LogEntries(markers.data() + i)));
    }
  }
  // The rest; in classic frames the dynamic stuff bits are counted but not in the CRC.
  for (; i < crc_end; ++i) {
    const U32 entry = markers[i].log;
    const U32 level = walk.Take(entry);
    if (fd_frame || BitLogWalk::Dynamic(entry) == 0) {
      crc.Add(level != 0);
    }
  }
  const U32 stuff_bits = walk.dynamicStuffBits;
  for (; i < markers.size(); ++i) {
    walk.Take(markers[i].log);
  }
  if (walk.stuffError != 0) {
    return false;
  }
  if (fd_frame && !StuffCountPasses(stuff_count_bits, settings->Recessive(), stuff_bits, crc)) {
    return false;
  }
  return crc.Value() == crcValue;
}

namespace {

// Appends the record of one field, from its first to its last bit. Built in place: a
// record built on the stack and copied in is read back in wide loads right after the
// narrow stores that wrote it, which stalls on every data byte.
void AddFieldRecord(std::vector<Frame>& records, CanFieldKind kind, U64 first_sample,
                    U64 last_sample, U64 value, U8 flags) {
  Frame& record = records.emplace_back();
  record.startSample = first_sample;
  record.endSample = last_sample;
  record.word1 = value;
  record.type = kind;
  record.flags = flags;
}

} // namespace

// Destuffed reads as UnstuffRawFrameBit makes them outside BRS (the phase does not change
// here) but with the reading state in locals and the markers written through a pointer
// into room made for the whole field at the start, the list cut back to what was read
// at the end: read and written through the members, every bit would wait for the stores
// of the bit before it. The members are brought up to date before the sampling runs
// further (it reads no markers) and at the end. Held in the caller's locals and never
// handed on, it stays in registers.
struct CAN_FDAnalyzer::FieldRead {
  CAN_FDAnalyzer& analyzer;
  const BitState recessive;
  const U32 step;
  U32 index;
  OneRun runs;
  BitState* const stagedFrom;
  BitState* stagedAt;
  std::size_t& stagedCount;
  U64& last;
  U64 lastSample;
  CanMarker* out = nullptr;
  // What the sampling changes, read again after it. Positions below `ready` are sampled
  // and short of where the sampling runs further: read straight from the table.
  U32 ready = 0;
  const BitState* bits = nullptr;
  const U64* samples = nullptr;

  // Reads on from the analyzer's state with room for `most_markers` markers; the bits go
  // into `staged` from `staged_count` on, the last bit's sample into `last_out`.
  CANFD_IN_LINE FieldRead(CAN_FDAnalyzer& from, std::size_t most_markers, BitState* staged,
                          std::size_t& staged_count, U64& last_out)
      : analyzer(from), recessive(from.settings->Recessive()),
        step(from.dataPhase ? 1u : from.rateRatio), index(from.rawIndex),
        runs(OneRun::From(from.recessiveCount, from.dominantCount)), stagedFrom(staged),
        stagedAt(staged + staged_count), stagedCount(staged_count), last(last_out),
        lastSample(last_out) {
    const std::size_t before = from.markers.size();
    from.markers.resize(before + most_markers); // CanMarker leaves the new entries unset
    out = from.markers.data() + before;
    TakeSampling();
  }

  // Once the frame's sampling has ended, RawPositionMissing only tests for its end: then
  // every sampled position before the end is ready.
  CANFD_IN_LINE void TakeSampling() {
    ready = std::min(analyzer.sampler.ended ? analyzer.rawBitCount : analyzer.sampleMoreFrom,
                     analyzer.rawSize);
    bits = analyzer.rawBits.data();
    samples = analyzer.rawSamples.data();
  }
  CANFD_IN_LINE void Store() {
    analyzer.rawIndex = index;
    analyzer.recessiveCount = runs.Recessive();
    analyzer.dominantCount = runs.Dominant();
    stagedCount = static_cast<std::size_t>(stagedAt - stagedFrom);
    last = lastSample;
  }
  // Brings the members up to date and cuts the markers back to those written.
  CANFD_IN_LINE void Finish() {
    Store();
    std::vector<CanMarker>& list = analyzer.markers;
    list.resize(static_cast<std::size_t>(out - list.data())); // never longer
  }

  // A position's sample and level; true when the frame ends before it. Near where the
  // sampling runs further, it samples further first.
  CANFD_IN_LINE bool Position(U32 at, U64& at_sample, BitState& at_bit) {
    if (__builtin_expect(at >= ready, 0)) {
      if (at >= analyzer.sampleMoreFrom) {
        Store();
        const bool ended = analyzer.RawPositionMissing(at);
        TakeSampling();
        if (ended) {
          return true;
        }
      }
      at_sample = at < analyzer.rawSize ? samples[at]
                                        : analyzer.frameStartSample + analyzer.sampleOffsets[at];
    } else {
      at_sample = samples[at];
    }
    at_bit = bits[at];
    return false;
  }
  CANFD_IN_LINE void Advance() {
    U32 next = 0;
    index = __builtin_add_overflow(index, step, &next) ? std::numeric_limits<U32>::max() : next;
  }
  // Whether the next `positions` positions lie below `ready`: then they are read without
  // the tests for the frame's end and for the index running over.
  CANFD_IN_LINE bool Ready(U64 positions) const {
    return U64{index} + positions * U64{step} <= ready;
  }

  // Bit n (from 0) of a field into `value`, its sample to `first` for the first bit and
  // to lastSample for the others; true when the frame ends first. As UnstuffRawFrameBit,
  // the sample of a stuff bit read before the frame ended stays.
  template <bool kReady> CANFD_IN_LINE bool ReadFieldBit(U32 n, U32& value, U64& first) {
    U64 sample = n == 0 ? first : lastSample;
    const bool ended = ReadBit<kReady>(value, sample);
    (n == 0 ? first : lastSample) = sample;
    return ended;
  }

  // One bit into `value` and `sample`; true when the frame ends first. `kReady`: its
  // positions lie below `ready`.
  template <bool kReady, bool kUnitStep = false>
  CANFD_IN_LINE bool ReadBit(U32& value, U64& sample) {
    auto position = [this](U32 at, U64& at_sample, BitState& at_bit) CANFD_LAMBDA_IN_LINE {
      if (kReady) {
        at_sample = samples[at];
        at_bit = bits[at];
        return false;
      }
      return Position(at, at_sample, at_bit);
    };
    auto advance = [this]() CANFD_LAMBDA_IN_LINE {
      if (kReady) {
        index += kUnitStep ? 1u : step;
      } else {
        Advance();
      }
    };
    auto gather = [this](U64 at, U32 stuff_bit, U8 log) { *out++ = CanMarker(at, stuff_bit, log); };
    BitState bit = recessive;
    if (ReadDestuffed(index, runs, recessive, position, advance, gather, bit, sample)) {
      return true;
    }
    advance();
    *stagedAt++ = bit;
    value |= static_cast<U32>(bit == recessive); // no branch on the data's levels
    return false;
  }

  // A bit read with destuffing into `bit` alone (not staged); true when the frame ends
  // first.
  CANFD_IN_LINE bool ReadLevel(BitState& bit, U64& sample) {
    auto position = [this](U32 at, U64& at_sample, BitState& at_bit)
                        CANFD_LAMBDA_IN_LINE { return Position(at, at_sample, at_bit); };
    auto advance = [this]() CANFD_LAMBDA_IN_LINE { Advance(); };
    auto gather = [this](U64 at, U32 stuff_bit, U8 log) { *out++ = CanMarker(at, stuff_bit, log); };
    if (ReadDestuffed(index, runs, recessive, position, advance, gather, bit, sample)) {
      return true;
    }
    Advance();
    return false;
  }
  // A fixed stuff bit of the FD CRC field into `level`: it goes on or restarts the run
  // like any bit. True when the frame ends first.
  CANFD_IN_LINE bool ReadFixedStuff(BitState& level) {
    U64 sample = 0;
    if (Position(index, sample, level)) {
      return true;
    }
    lastSample = sample;
    const bool is_recessive = level == recessive;
    runs.Take(is_recessive);
    *out++ = CanMarker(sample, 1, static_cast<U8>((is_recessive ? 1 : 0) | kLogFixedStuff));
    Advance();
    return false;
  }

  CANFD_IN_LINE bool ReadFixedStuff() {
    BitState level = recessive;
    return ReadFixedStuff(level);
  }

  // A data byte into `value`, its first bit's sample into `first` and the last one's into
  // lastSample; true when the frame ends first. Unrolled: the test of the first bit and
  // the count go.
  template <bool kReady, bool kUnitStep = false>
  CANFD_IN_LINE bool ReadByte(U32& value, U64& first) {
#pragma GCC unroll 8
    for (U32 b = 0; b < 8; ++b) {
      U64 sample = 0;
      value <<= 1;
      if (ReadBit<kReady, kUnitStep>(value, sample)) {
        return true;
      }
      if (b == 0) {
        first = sample;
      } else {
        lastSample = sample;
      }
    }
    return false;
  }
};

// The data field: a record per byte. A byte whose positions all lie below where the
// sampling runs further is read without the tests for the frame's end.
bool CAN_FDAnalyzer::UnstuffFixedStuffBit(BitState& bit, U64& sample, bool /*flag*/) {
  // The FD CRC field's reader reads its fixed stuff bits so; one bit is such a read.
  BitState unstaged = LowLevel;
  std::size_t staged_count = 0;
  FieldRead in(*this, 1, &unstaged, staged_count, sample);
  const bool ended = in.ReadFixedStuff(bit);
  in.Finish();
  return ended;
}

CANFD_OUT_OF_LINE bool CAN_FDAnalyzer::ReadDataBytes(U32 bytes, BitState* staged,
                                                     std::size_t& staged_count, U64& last) {
  // At most one stuff bit for every four data bits, and one more.
  constexpr std::size_t kMostMarkers = std::size_t{kMostDataBytes} * 10 + 2;
  // Eight data bits and two stuff bits at most.
  constexpr U64 kMostBytePositions = 10;
  FieldRead in(*this, kMostMarkers, staged, staged_count, last);
  bool ended = false;
  for (U32 byte = 0; byte < bytes && !ended; ++byte) {
    U32 value = 0;
    U64 first = 0;
    if (!in.Ready(kMostBytePositions)) {
      ended = in.ReadByte<false>(value, first);
    } else if (in.step == 1) { // the data phase: one position a bit
      in.ReadByte<true, true>(value, first);
    } else {
      in.ReadByte<true>(value, first);
    }
    if (!ended) {
      AddFieldRecord(pendingRecords, DataByteField, first, in.lastSample, value, 0);
    }
  }
  in.Finish();
  return !ended;
}

CANFD_OUT_OF_LINE bool CAN_FDAnalyzer::ReadFdCrcField(U32 length, U32& value, BitState* stuff_count,
                                                      BitState* staged, std::size_t& staged_count,
                                                      U64& first, U64& last) {
  // Its reads, and one dynamic stuff bit for every four of them and one more at most.
  const U32 reads = 6 + length + length / 4;
  FieldRead in(*this, std::size_t{reads} + reads / 4 + 1, staged, staged_count, last);
  // The reads give their samples to the last one's (as UnstuffRawFrameBit, also when the
  // frame ends after a stuff bit), the CRC's first bit to `first`; so do the fixed stuff
  // bits.
  bool ended = in.ReadFixedStuff();
  for (int b = 0; b < 4 && !ended; ++b) {
    U64 sample = in.lastSample;
    ended = in.ReadLevel(stuff_count[b], sample);
    in.lastSample = sample;
  }
  ended = ended || in.ReadFixedStuff();
  if (ended) {
    in.Finish();
    return false;
  }
  U32 bits = value;
  for (U32 n = 0; n < length && !ended; ++n) {
    bits <<= 1;
    if (n > 0 && n % 4 == 0 && in.ReadFixedStuff()) {
      ended = true;
      break;
    }
    ended = in.ReadFieldBit<false>(n, bits, first);
  }
  value = bits;
  in.Finish();
  return !ended;
}

CANFD_OUT_OF_LINE bool CAN_FDAnalyzer::ReadFieldBits(U32 count, U32& value, BitState* staged,
                                                     std::size_t& staged_count, U64& first,
                                                     U64& last) {
  const U32 most_positions = count + count / 4 + 1;
  FieldRead in(*this, most_positions, staged, staged_count, last);
  U32 bits = value;
  bool ended = false;
  if (in.Ready(most_positions)) {
    for (U32 i = 0; i < count; ++i) {
      bits <<= 1;
      in.ReadFieldBit<true>(i, bits, first);
    }
  } else {
    for (U32 i = 0; i < count && !ended; ++i) {
      bits <<= 1;
      ended = in.ReadFieldBit<false>(i, bits, first);
    }
  }
  value = bits;
  in.Finish();
  return !ended;
}

namespace {

// The bits of a field gathered where they are read and appended to their list in one
// go: per bit one byte written, not a list's bookkeeping.
constexpr std::size_t kMostFieldBits = 32; // an identifier's 29, a CRC's 21 at most
constexpr std::size_t kMostDataBits = std::size_t{kMostDataBytes} * 8;
template <std::size_t N> struct StagedBits {
  BitState bits[N];
  std::size_t count = 0;

  void Add(BitState bit) { bits[count++] = bit; }
  void AppendTo(std::vector<BitState>& list) {
    list.insert(list.end(), bits, bits + count);
    count = 0;
  }
};

// The field reads of one frame over the analyzer's bit readers: `Read` reads a bit
// with destuffing and returns true when the frame's bits ran out, and so does every read
// here (as false: "not read"). `ReadBits` reads the bits of a field with destuffing, as
// CAN_FDAnalyzer::ReadFieldBits, and `ReadFdCrc` an FD frame's CRC field, as
// CAN_FDAnalyzer::ReadFdCrcField.
template <typename Read, typename ReadBits, typename ReadFdCrc> struct FieldReader {
  Read& read;
  ReadBits& readBits;
  ReadFdCrc& readFdCrc;
  BitState recessive;
  BitState dominant;
  BitState bit;
  U64 last = 0; // the sample of the bit read last

  // Reads `count` bits most significant first into `value`, appending them to `bits`
  // once the field is read (or cut short); the first bit's sample goes to `first`.
  bool MsbFirst(U32 count, U32& value, std::vector<BitState>& bits, U64& first) {
    StagedBits<kMostFieldBits> staged;
    const bool read_all = readBits(count, value, staged.bits, staged.count, first, last);
    staged.AppendTo(bits);
    return read_all;
  }

  // The identifier and the bits up to the DLC: the identifier's kind and whether it
  // asks for a remote frame. `fd_header` reads res, BRS and ESI of an FD frame.
  template <typename FdHeader>
  bool Arbitration(U32& identifier, std::vector<BitState>& identifier_bits, FdHeader fd_header,
                   CanFieldKind& kind, bool& remote) {
    BitState rtr_rrs = recessive;
    BitState ide = recessive;
    if (!MsbFirst(kBaseIdentifierBits, identifier, identifier_bits, last) || read(rtr_rrs, last) ||
        read(ide, last)) {
      return false;
    }
    BitState format = recessive; // FDF of a base identifier, r0/FDF of an extended one
    BitState rtr = rtr_rrs;
    if (ide == dominant) {
      if (read(format, last)) {
        return false;
      }
      kind = format == dominant ? StandardId : FdStandardId;
    } else {
      if (!MsbFirst(kExtensionIdentifierBits, identifier, identifier_bits, last) ||
          read(rtr, last) || read(format, last)) {
        return false;
      }
      BitState r1 = recessive;
      if (format == dominant && read(r1, last)) {
        return false;
      }
      kind = format == dominant ? ExtendedId : FdExtendedId;
    }
    remote = format == dominant && rtr == recessive;
    return format == dominant || fd_header();
  }

  // The CRC field into `value`: in FD frames with its fixed stuff bits and, before it,
  // the stuff count (three bits and parity) into `stuff_count`.
  bool CrcField(bool fd_frame, U32 byte_count, U32& value, std::vector<BitState>& bits,
                BitState* stuff_count, U64& first) {
    if (!fd_frame) {
      return MsbFirst(kClassicCrcBits, value, bits, first);
    }
    const U32 length = byte_count >= kFdLongCrcMinBytes ? kFdLongCrcBits : kFdShortCrcBits;
    StagedBits<kMostFieldBits> staged;
    const bool read_all =
        readFdCrc(length, value, stuff_count, staged.bits, staged.count, first, last);
    staged.AppendTo(bits);
    return read_all;
  }

  // The CRC delimiter (two data-phase reads where the frame `switched` to a shorter data
  // bit time), then `back_to_nominal`, then the ACK slot, whose level gives
  // `ack_dominant` at once, and the ACK delimiter. `fixed_form` reads a bit without
  // destuffing; the delimiter's and the slot's samples go to `first`.
  template <typename FixedForm, typename BackToNominal>
  bool FrameEnd(bool switched, FixedForm fixed_form, BackToNominal back_to_nominal,
                BitState& delimiter, std::vector<BitState>& ack_bits, bool& ack_dominant,
                U64& first) {
    BitState second = recessive;
    if (read(delimiter, first) || (switched && read(second, last))) {
      return false;
    }
    back_to_nominal();
    BitState slot = recessive;
    if (fixed_form(slot, first)) {
      return false;
    }
    ack_bits.push_back(slot);
    ack_dominant = slot == dominant;
    BitState ack_delimiter = recessive;
    if (fixed_form(ack_delimiter, last)) {
      return false;
    }
    ack_bits.push_back(ack_delimiter);
    return true;
  }
};

} // namespace

// Flattened: the bit readers and the field reads above become one body. The steps
// stay here, in their order on the bus, rather than in more members: each sets the
// frame state the next one reads.
__attribute__((flatten)) void CAN_FDAnalyzer::AnalyzeRawFrame() {
  dataPhase = false;
  brsPending = false;
  switchMayCome = deferLookAhead && rateRatio >= 2;
  pendingRecords.clear();
  packetComplete = false;
  checksPassed = false;
  crcFieldStart = 0;
  identifierBits.clear();
  controlBits.clear();
  dataBits.clear();
  crcBits.clear();
  ackBits.clear();
  identifier = 0;

  auto read = [&](BitState& target, U64& sample) {
    return UnstuffRawFrameBit(target, sample, false);
  };
  auto read_bits = [&](U32 count, U32& value, BitState* staged, std::size_t& staged_count,
                       U64& first_sample, U64& last_sample) {
    return ReadFieldBits(count, value, staged, staged_count, first_sample, last_sample);
  };
  auto read_fd_crc = [&](U32 length, U32& value, BitState* stuff_count, BitState* staged,
                         std::size_t& staged_count, U64& first_sample, U64& last_sample) {
    return ReadFdCrcField(length, value, stuff_count, staged, staged_count, first_sample,
                          last_sample);
  };
  FieldReader<decltype(read), decltype(read_bits), decltype(read_fd_crc)> in{read,
                                                                             read_bits,
                                                                             read_fd_crc,
                                                                             settings->Recessive(),
                                                                             settings->Dominant(),
                                                                             settings->Recessive()};
  UnstuffRawFrameBit(in.bit, in.last, true);
  const U64 sof_sample = in.last;
  U64 first = 0;

  // BRS is read with the phase switch armed: a recessive one moves the frame to the data
  // bit rate. The identifier's record is made before it, from SOF on.
  CanFieldKind id_kind = StandardId;
  BitState esi = in.recessive;
  auto fd_header = [&]() {
    remoteFrame = false;
    AddFieldRecord(pendingRecords, id_kind, sof_sample, in.last, identifier, 0);
    BitState fdres = in.recessive;
    BitState brs = in.recessive;
    if (read(fdres, in.last)) {
      return false;
    }
    brsPending = true;
    const bool ended = read(brs, in.last);
    brsPending = false;
    switchMayCome = false;
    return !ended && !read(esi, in.last);
  };
  bool remote = false;
  const bool arbitration_read =
      in.Arbitration(identifier, identifierBits, fd_header, id_kind, remote);
  switchMayCome = false; // past BRS, or a frame without one
  if (!arbitration_read) {
    return;
  }
  const bool fd_frame = id_kind == FdStandardId || id_kind == FdExtendedId;
  remoteFrame = remote;
  if (!fd_frame) {
    AddFieldRecord(pendingRecords, id_kind, sof_sample, in.last, identifier,
                   remote ? RemoteFlag : 0);
  }

  U32 dlc = 0;
  if (!in.MsbFirst(4, dlc, controlBits, first)) {
    return;
  }
  byteCount = fd_frame ? kFdDlcToLength[dlc & 0x0F] : kClassicDlcToLength[dlc & 0x0F];
  AddFieldRecord(pendingRecords, ControlField, first, in.last, byteCount, 0);
  const U32 bytes_to_read = remoteFrame ? 0 : std::min(byteCount, kMostDataBytes);
  StagedBits<kMostDataBits> data_bits;
  const bool data_read = ReadDataBytes(bytes_to_read, data_bits.bits, data_bits.count, in.last);
  data_bits.AppendTo(dataBits);
  if (!data_read) {
    return;
  }

  crcValue = 0;
  crcFieldStart = markers.size();
  BitState stuff_count[4] = {in.recessive, in.recessive, in.recessive, in.recessive};
  if (!in.CrcField(fd_frame, byteCount, crcValue, crcBits, stuff_count, first)) {
    return;
  }
  AddFieldRecord(pendingRecords, CrcField, first, in.last, crcValue, 0);

  // Every other frame reads delimiter, ACK slot and ACK delimiter one nominal bit apart,
  // so the ACK slot is not taken for a delimiter.
  const U32 delimiter_index = rawIndex;
  const bool switched = fd_frame && dataPhase && rateRatio >= 2;
  auto back_to_nominal = [&]() {
    if (switched) {
      LeaveDataPhaseGrid(delimiter_index);
    }
    dataPhase = false;
  };
  auto fixed_form = [&](BitState& target, U64& sample) {
    return GetFixedFormFrameBit(target, sample);
  };
  if (!in.FrameEnd(switched, fixed_form, back_to_nominal, crcDelimiter, ackBits, ackDominant,
                   first)) {
    return;
  }
  AddFieldRecord(pendingRecords, AckField, first, in.last, ackDominant ? 1 : 0, 0);
  packetComplete = true;
  // The checks choose between readings, so they are made only where there are others.
  // Besides the CRC and the stuff bits, the CRC and ACK delimiters: both are recessive in
  // every frame the receivers accept.
  const bool delimiters_recessive =
      crcDelimiter == in.recessive && ackBits.size() == 2 && ackBits[1] == in.recessive;
  checksPassed = !(enteredDataPhase || samplesPerDataBit < kLowSamplesPerBit) ||
                 (delimiters_recessive && FrameChecksPass(fd_frame, stuff_count));
}

U32 CAN_FDAnalyzer::GenerateSimulationData(U64 minimum_sample_index, U32 device_sample_rate,
                                           SimulationChannelDescriptor** simulation_channels) {
  if (!simulationInitialized) {
    simulationGenerator.Initialize(GetSimulationSampleRate(), settings.get());
    simulationInitialized = true;
  }
  return simulationGenerator.Generate(minimum_sample_index, device_sample_rate,
                                      simulation_channels);
}

U32 CAN_FDAnalyzer::GetMinimumSampleRateHz() {
  const U64 minimum = U64{std::max(settings->headerBitRate, settings->dataBitRate)} * 4;
  return minimum > std::numeric_limits<U32>::max() ? std::numeric_limits<U32>::max()
                                                   : static_cast<U32>(minimum);
}

const char* CAN_FDAnalyzer::GetAnalyzerName() const {
  return kAnalyzerName;
}

bool CAN_FDAnalyzer::NeedsRerun() {
  return false;
}

PLUGIN_EXPORT const char* GetAnalyzerName() {
  return kAnalyzerName;
}

PLUGIN_EXPORT Analyzer* CreateAnalyzer() {
  return new CAN_FDAnalyzer();
}

PLUGIN_EXPORT void DestroyAnalyzer(Analyzer* analyzer) {
  if (analyzer != nullptr) {
    delete analyzer;
  }
}
