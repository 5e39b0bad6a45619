// Finds a CAN line's bit rates, polarity and the senders' BRS switch point from its level
// changes alone: a histogram of the level runs proposes bit times, and a bit time is
// taken when frames read on its grid obey the frame layout (stuff bits, the control
// field's lengths, the fixed stuff bits of the FD CRC field, a recessive CRC delimiter).
#pragma once

#include <optional>
#include <string>

#include "AnalyzerChannelData.h"
#include "AnalyzerTypes.h"

namespace canfdhost {

enum class DetectOutcome : U8 {
  Detected,
  NoEdges,             // the line never changes level
  TooFewFrames,        // level changes, but too few to hold one complete frame
  TooFewSamplesPerBit, // frames or runs shorter than two samples a bit
  NoRateFits,          // runs that fit no bit rate: not a CAN line, or a noisy one
};

// "detected", "no-edges", "too-few-frames", "too-few-samples-per-bit", "no-rate-fits".
const char* OutcomeName(DetectOutcome outcome);

struct MeasuredRate {
  double samplesPerBit = 0;
  double bitsPerSecond = 0; // sample rate / samples per bit
  U32 standard = 0;         // the nearest standard rate
  double deviationPercent = 0;
  U64 edges = 0; // level changes the measurement rests on
};

// Smallest and largest of values seen in `count` frames.
struct SeenRange {
  double min = 0;
  double max = 0;
  U64 count = 0;
};

struct BitRateDetection {
  DetectOutcome outcome = DetectOutcome::NoEdges;
  // What was found and what is missing, one line; empty when detected.
  std::string message;
  U32 sampleRate = 0;
  U64 edges = 0;
  // The level the line rests at between frames: recessive. Low means the line is CAN
  // High (or an inverted receive pin).
  BitState idleLevel = HighLevel;
  bool Inverted() const { return idleLevel == LowLevel; }

  std::optional<MeasuredRate> nominal;
  // From the frames whose data phase is switched (recessive BRS); absent without any.
  std::optional<MeasuredRate> data;

  U64 starts = 0;         // dominant edges after an idle stretch: frame starts, or noise
  U64 examined = 0;       // of them, those read: all, or some thousand spread over a long line
  U64 frames = 0;         // of those, frames read through their CRC delimiter
  U64 classicFrames = 0;  // classic frames among `frames`
  U64 fdFrames = 0;       // FD frames among `frames`, switched or not
  U64 switchedFrames = 0; // FD frames with a recessive BRS whose data phase was read
  U64 switchedStarts = 0; // FD frames whose header was read up to a recessive BRS
  U64 glitches = 0;       // pulses shorter than a quarter bit, passed over
  // Samples by which edges into recessive show later than edges into dominant (a
  // receive path's asymmetry); the bit positions above are corrected for it.
  double recessiveEdgeDelay = 0;

  // The BRS bit as the senders timed it, in nominal bits, from frames with a dominant
  // ESI: the nominal sample point plus the data phase's phase segment 2, that is
  // SP_nominal + (1 - SP_data) x data bit / nominal bit.
  std::optional<SeenRange> brsSwitch;
  // The nominal sample points those switch points allow for data sample points between
  // 50 % and 100 %: [min switch - 0.5 x data bit / nominal bit, max switch].
  std::optional<SeenRange> nominalSamplePoint;

  // The standard data rate is a whole multiple of the standard nominal rate; the
  // analyzer decodes only such pairs.
  bool DataRateIsWholeMultiple() const;
};

// The standard nominal rates (10k to 1M) and data rates (1M to 12M), in bit/s.
U32 NearestStandardNominalRate(double bitsPerSecond);
U32 NearestStandardDataRate(double bitsPerSecond);

// One pass over the line's level changes (plus short trial passes over its start), on
// up to `threads` threads. `idleLevel`, when given, is taken for the recessive level
// instead of the level of the longest run.
BitRateDetection DetectBitRates(const ChannelCapture& line, U32 sampleRate,
                                std::optional<BitState> idleLevel = std::nullopt,
                                unsigned threads = 1);

} // namespace canfdhost
