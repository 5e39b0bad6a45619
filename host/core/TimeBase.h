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
  bool ToSample(U64 ticks, U64& sample) const;

private:
  U64 num = 1;
  U64 den = 1;
  U32 rate = 1;
  bool identity = true;
  // The same ratio reduced, and the largest tick count whose product with `mul`
  // still fits 64 bits: most time stamps then convert without 128-bit division.
  U64 mul = 1;
  U64 div = 1;
  U64 fastLimit = 0;
};

// The picosecond time base of the CSV reader.
constexpr U64 kPicosecondsPerSecond = 1000000000000ull;

} // namespace canfdhost
