// Time bases of capture files and their conversion to sample numbers.
#pragma once

#include <string>
#include <string_view>

#include "AnalyzerTypes.h"

namespace canfdhost {

// Seconds per tick as the fraction num / den, e.g. 1 / 100000000 for "10 ns".
struct TimeBase {
  U64 num = 1;
  U64 den = 1;
  std::string text = "1 s";
};

// Reads a VCD $timescale such as "1ns", "10 ps" or "100us".
bool ParseTimescale(std::string_view text, TimeBase& base, std::string& problem);

// Reads a decimal number of seconds ("1.5e-6", "-0.000125", "3") into picoseconds,
// rounding below the picosecond; false when it is no number or beyond +-106 days.
bool ParseSecondsAsPicoseconds(std::string_view text, S64& picoseconds);

// Division of 64-bit numbers by a divisor fixed beforehand, by a multiplication and
// shifts instead of a division: the same quotient as n / divisor for every n. For a
// divisor of 2^k + r (0 < r < 2^k) the multiplier is 2^(64+k) / divisor rounded up, or,
// where that is not precise enough for all n, a multiplier one bit longer whose top bit
// is added back in by the shift-and-add step.
class ExactDivider {
public:
  explicit ExactDivider(U64 divisor = 1); // divisor > 0
  U64 Divide(U64 n) const {
    if (multiplier == 0) {
      return n >> shift;
    }
    const U64 high = static_cast<U64>((static_cast<Wide>(n) * multiplier) >> 64);
    if (addBack) {
      return (((n - high) >> 1) + high) >> shift;
    }
    return high >> shift;
  }

private:
  __extension__ typedef unsigned __int128 Wide;
  U64 multiplier = 0; // 0: the divisor is 2^shift
  unsigned shift = 0;
  bool addBack = false;
};

// Turns ticks of a time base into samples of a rate: sample = round(ticks x seconds
// per tick x rate).
class SampleClock {
public:
  SampleClock() = default;
  SampleClock(const TimeBase& base, U32 sample_rate);
  // One tick per sample at the rate 1 / tick; false (with the reason) when that rate
  // is no whole number of hertz within the host's 32-bit range.
  static bool Native(const TimeBase& base, SampleClock& clock, std::string& problem);
  // One tick per sample at the given rate, for files without a time base.
  static SampleClock Identity(U32 sample_rate);

  U32 Rate() const { return rate; }
  // False when the sample would not fit 64 bits.
  bool ToSample(U64 ticks, U64& sample) const {
    if (identity) {
      sample = ticks;
      return true;
    }
    if (ticks <= fastLimit) {
      sample = divider.Divide(ticks * mul + half);
      return true;
    }
    return WideToSample(ticks, sample);
  }

private:
  // ToSample() in 128 bits, for ticks beyond fastLimit.
  bool WideToSample(U64 ticks, U64& sample) const;

  U64 num = 1;
  U64 den = 1;
  U32 rate = 1;
  bool identity = true;
  // The same ratio reduced, and the largest tick count whose product with `mul`
  // still fits 64 bits: most time stamps then convert without 128-bit division.
  U64 mul = 1;
  U64 div = 1;
  U64 fastLimit = 0;
  U64 half = 0;         // div / 2, the rounding
  ExactDivider divider; // by div
};

// The picosecond time base of the CSV reader.
constexpr U64 kPicosecondsPerSecond = 1000000000000ull;

} // namespace canfdhost
