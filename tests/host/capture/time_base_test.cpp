// Ticks of a time base turned into samples: the division by a fixed divisor gives the
// quotients of plain division, and a sample clock gives round(ticks x seconds per tick x
// rate) computed in 128 bits, on both sides of the tick count where 64 bits stop
// sufficing for the product.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "TimeBase.h"

using canfdhost::ExactDivider;
using canfdhost::SampleClock;
using canfdhost::TimeBase;

namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr U64 kMax = ~U64{0};

// Numerators that probe a divisor: the small ones, those around its multiples at the
// bottom and the top of the range, around the powers of two, and random ones.
std::vector<U64> Numerators(U64 divisor, std::mt19937_64& random) {
  std::vector<U64> values{0, 1, 2, 3, kMax, kMax - 1, U64{1} << 63, (U64{1} << 63) - 1};
  for (U64 k : {U64{1}, U64{2}, U64{3}, kMax / divisor, kMax / divisor - 1, kMax / divisor / 2}) {
    const Wide product = static_cast<Wide>(k) * divisor;
    if (k == 0 || product > kMax) {
      continue;
    }
    const U64 multiple = static_cast<U64>(product);
    for (U64 offset : {U64{0}, U64{1}, U64{2}}) {
      values.push_back(multiple - offset);
      if (multiple <= kMax - offset) {
        values.push_back(multiple + offset);
      }
    }
  }
  for (unsigned bit = 1; bit < 64; ++bit) {
    values.push_back(U64{1} << bit);
    values.push_back((U64{1} << bit) - 1);
    values.push_back((U64{1} << bit) + 1);
  }
  for (int i = 0; i < 2000; ++i) {
    values.push_back(random());
    values.push_back(random() >> (random() % 64));
  }
  return values;
}

TEST(ExactDivider, GivesThePlainQuotient) {
  std::vector<U64> divisors{1,
                            2,
                            3,
                            5,
                            7,
                            10,
                            25,
                            125,
                            641,
                            1000,
                            6700417,
                            999999937, // a prime
                            1000000000,
                            4294967291ull, // the largest 32-bit prime
                            4294967295ull,
                            4294967297ull,
                            1000000000000ull,
                            0x7FFFFFFFFFFFFFFFull,
                            0x8000000000000001ull,
                            18446744073709551557ull, // the largest 64-bit prime
                            kMax - 1,
                            kMax};
  for (unsigned bit = 1; bit < 64; ++bit) {
    divisors.push_back(U64{1} << bit);
    divisors.push_back((U64{1} << bit) - 1);
    divisors.push_back((U64{1} << bit) + 1);
  }
  std::mt19937_64 random(11);
  for (int i = 0; i < 200; ++i) {
    const U64 divisor = random() >> (random() % 64);
    divisors.push_back(divisor == 0 ? 1 : divisor);
  }
  for (const U64 divisor : divisors) {
    SCOPED_TRACE("divisor " + std::to_string(divisor));
    const ExactDivider divider(divisor);
    int failures = 0;
    for (const U64 n : Numerators(divisor, random)) {
      EXPECT_EQ(divider.Divide(n), n / divisor) << "n " << n;
      if (divider.Divide(n) != n / divisor && ++failures == 5) {
        break;
      }
    }
  }
}

// round(ticks x num x rate / den) with halves rounded up, or false beyond 64 bits.
bool Reference(const TimeBase& base, U32 rate, U64 ticks, U64& sample) {
  const Wide product = static_cast<Wide>(ticks) * base.num * rate;
  const Wide rounded = (product + base.den / 2) / base.den;
  if (rounded > static_cast<Wide>(kMax)) {
    return false;
  }
  sample = static_cast<U64>(rounded);
  return true;
}

struct ClockCase {
  const char* timescale;
  U32 rate;
};

TEST(SampleClock, RoundsTicksTimesTheRatio) {
  const ClockCase cases[] = {
      {"1ns", 40000000},    {"1ns", 1000000000}, {"10ns", 100000000},      {"1ns", 3},
      {"1ps", 7},           {"10ps", 25},        {"100ps", 4294967295u},   {"1fs", 1},
      {"1fs", 4294967295u}, {"1s", 1},           {"1s", 4294967295u},      {"100us", 48000},
      {"1ms", 33333333},    {"7us", 12345679},   {"1000000fs", 999999937}, {"3ns", 1000000007},
  };
  std::mt19937_64 random(5);
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(std::string(c.timescale) + " at " + std::to_string(c.rate) + " Hz");
    TimeBase base;
    std::string problem;
    ASSERT_TRUE(canfdhost::ParseTimescale(c.timescale, base, problem)) << problem;
    const SampleClock clock(base, c.rate);
    // Around the tick count at which ticks x (the reduced ratio's numerator) reaches
    // 2^64, where 64-bit products stop sufficing, and near the largest count.
    const U64 numerator = base.num * c.rate; // below 2^52
    const U64 edge = kMax / (numerator / std::gcd(numerator, base.den));
    std::vector<U64> ticks{0, 1, 2, 3, 12, 13, 24, 25, 26, kMax, kMax - 1, kMax / 2};
    for (U64 offset = 0; offset < 3000; ++offset) {
      if (edge >= offset) {
        ticks.push_back(edge - offset);
      }
      ticks.push_back(edge + offset);
      ticks.push_back(edge - random() % (edge / 2 + 1));
    }
    for (int i = 0; i < 3000; ++i) {
      ticks.push_back(random() >> (random() % 64));
    }
    int failures = 0;
    for (const U64 tick : ticks) {
      U64 want = 0;
      U64 got = 0;
      const bool fits = Reference(base, c.rate, tick, want);
      const bool converted = clock.ToSample(tick, got);
      EXPECT_EQ(converted, fits) << "ticks " << tick;
      if (fits && converted) {
        EXPECT_EQ(got, want) << "ticks " << tick;
      }
      if ((converted != fits || (fits && got != want)) && ++failures == 5) {
        break;
      }
    }
  }
}

TEST(SampleClock, NativeAndIdentityCountOneSamplePerTick) {
  TimeBase base;
  std::string problem;
  ASSERT_TRUE(canfdhost::ParseTimescale("25ns", base, problem)) << problem;
  SampleClock native;
  ASSERT_TRUE(SampleClock::Native(base, native, problem)) << problem;
  EXPECT_EQ(native.Rate(), 40000000u);
  const SampleClock identity = SampleClock::Identity(12345);
  EXPECT_EQ(identity.Rate(), 12345u);
  for (const U64 tick : {U64{0}, U64{1}, U64{25}, U64{1} << 40, kMax}) {
    U64 sample = 1;
    ASSERT_TRUE(native.ToSample(tick, sample));
    EXPECT_EQ(sample, tick);
    ASSERT_TRUE(identity.ToSample(tick, sample));
    EXPECT_EQ(sample, tick);
  }
}

} // namespace
