#include "TimeBase.h"

#include <numeric>

namespace canfdhost {

namespace {
__extension__ typedef unsigned __int128 Wide;

constexpr U64 Pow10(int exponent) {
  U64 value = 1;
  for (int i = 0; i < exponent; ++i) {
    value *= 10;
  }
  return value;
}
} // namespace

bool ParseTimescale(std::string_view text, TimeBase& base, std::string& problem) {
  std::size_t at = 0;
  U64 multiplier = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    multiplier = multiplier * 10 + static_cast<U64>(text[at] - '0');
    if (multiplier > 1000000) {
      problem = "the number is too large";
      return false;
    }
    ++at;
  }
  if (at == 0) {
    multiplier = 1;
  }
  if (multiplier == 0) {
    problem = "the number must be greater than 0";
    return false;
  }
  const std::string_view unit = text.substr(at);
  static const struct {
    const char* name;
    int exponent;
  } kUnits[] = {{"s", 0}, {"ms", 3}, {"us", 6}, {"ns", 9}, {"ps", 12}, {"fs", 15}};
  for (const auto& known : kUnits) {
    if (unit == known.name) {
      const U64 den = Pow10(known.exponent);
      const U64 divisor = std::gcd(multiplier, den);
      base.num = multiplier / divisor;
      base.den = den / divisor;
      base.text = std::to_string(multiplier) + " " + known.name;
      return true;
    }
  }
  if (!unit.empty() && (unit.front() == '.' || unit.front() == ',')) {
    problem = "the number must be whole: 1, 10 or 100";
    return false;
  }
  problem = "the unit must be s, ms, us, ns, ps or fs";
  return false;
}

namespace {

// A decimal number read digit by digit: up to 19 significant digits are kept in the
// mantissa, later ones only shift it (the first of them rounds).
struct Decimal {
  U64 mantissa = 0;
  int digits = 0;
  int scale = 0; // value = mantissa x 10^scale
  bool anyDigit = false;
  bool roundUp = false;
  bool dropped = false;

  void Take(char c, bool fraction) {
    anyDigit = true;
    if (digits < 19) {
      if (mantissa != 0 || c != '0') {
        ++digits;
      }
      mantissa = mantissa * 10 + static_cast<U64>(c - '0');
      if (fraction) {
        --scale;
      }
    } else {
      if (!dropped) {
        roundUp = c >= '5';
        dropped = true;
      }
      if (!fraction) {
        ++scale;
      }
    }
  }
};

bool IsDecimalDigit(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

// The digits, with a fraction after '.', from `at` on; false without any digit.
bool ReadDecimal(std::string_view text, std::size_t& at, Decimal& number) {
  while (IsDecimalDigit(text, at)) {
    number.Take(text[at++], false);
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (IsDecimalDigit(text, at)) {
      number.Take(text[at++], true);
    }
  }
  if (number.roundUp) {
    ++number.mantissa;
  }
  return number.anyDigit;
}

// An exponent "e<sign><digits>" at `at`, when there is one; false for an 'e' without
// digits.
bool ReadExponent(std::string_view text, std::size_t& at, int& exponent) {
  exponent = 0;
  if (at >= text.size() || (text[at] != 'e' && text[at] != 'E')) {
    return true;
  }
  ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  bool any_digit = false;
  while (IsDecimalDigit(text, at)) {
    any_digit = true;
    if (exponent < 10000) {
      exponent = exponent * 10 + (text[at] - '0');
    }
    ++at;
  }
  exponent = negative ? -exponent : exponent;
  return any_digit;
}

// mantissa x 10^scale, rounded to a whole number; false beyond 63 bits.
bool ScaleToWhole(U64 mantissa, int scale, Wide& value) {
  value = mantissa;
  if (scale >= 0) {
    for (int i = 0; i < scale; ++i) {
      value *= 10;
      if (value > static_cast<Wide>(0x7FFFFFFFFFFFFFFFull)) {
        return false;
      }
    }
  } else if (scale < -40) {
    value = 0;
  } else {
    Wide divisor = 1;
    for (int i = 0; i < -scale; ++i) {
      divisor *= 10;
    }
    value = (value + divisor / 2) / divisor;
  }
  return value <= static_cast<Wide>(0x7FFFFFFFFFFFFFFFull);
}

} // namespace

bool ParseSecondsAsPicoseconds(std::string_view text, S64& picoseconds) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  Decimal number;
  int exponent = 0;
  if (!ReadDecimal(text, at, number) || !ReadExponent(text, at, exponent) || at != text.size()) {
    return false;
  }
  if (number.mantissa == 0) {
    picoseconds = 0;
    return true;
  }
  Wide value = 0;
  // + 12: seconds to picoseconds.
  if (!ScaleToWhole(number.mantissa, number.scale + exponent + 12, value)) {
    return false;
  }
  picoseconds = negative ? -static_cast<S64>(value) : static_cast<S64>(value);
  return true;
}

ExactDivider::ExactDivider(U64 divisor) {
  // 2^shift <= divisor < 2^(shift+1)
  shift = 63 - static_cast<unsigned>(__builtin_clzll(divisor));
  if ((divisor & (divisor - 1)) == 0) {
    return;
  }
  // 2^(64+shift) = quotient x divisor + remainder; the quotient fits 64 bits as the
  // divisor exceeds 2^shift.
  const Wide power = static_cast<Wide>(1) << (64 + shift);
  const auto quotient = static_cast<U64>(power / divisor);
  const auto remainder = static_cast<U64>(power % divisor);
  if (divisor - remainder < (U64{1} << shift)) {
    // The quotient rounded up exceeds 2^(64+shift) / divisor by less than 2^shift /
    // divisor: too little to change the quotient of any 64-bit n.
    multiplier = quotient + 1;
    return;
  }
  // Otherwise 2^(65+shift) / divisor rounded up, a number between 2^64 and 2^65 kept
  // without its top bit, which Divide() adds back as n itself. The remainder is at most
  // divisor - 2^shift, less than half the divisor, so twice the quotient is the floor
  // of 2^(65+shift) / divisor (the doubling may drop the top bit, as it should).
  multiplier = 2 * quotient + 1;
  addBack = true;
}

SampleClock::SampleClock(const TimeBase& base, U32 sample_rate)
    : num(base.num), den(base.den), rate(sample_rate), identity(false) {
  const Wide product = static_cast<Wide>(num) * rate;
  const U64 common = std::gcd(static_cast<U64>(product % den), den);
  const Wide reduced_mul = product / (common == 0 ? 1 : common);
  const U64 reduced_div = den / (common == 0 ? 1 : common);
  if (reduced_mul <= static_cast<Wide>(~U64{0}) && reduced_div != 0) {
    mul = static_cast<U64>(reduced_mul);
    div = reduced_div;
    // Leaves room for the rounding half as well.
    fastLimit = mul == 0 ? 0 : (~U64{0} - div / 2) / mul;
    half = div / 2;
    divider = ExactDivider(div);
  }
}

bool SampleClock::Native(const TimeBase& base, SampleClock& clock, std::string& problem) {
  if (base.num > base.den) {
    problem = "means less than one sample per second";
    return false;
  }
  if (base.den % base.num != 0) {
    problem = "is no whole number of samples per second";
    return false;
  }
  const U64 rate = base.den / base.num;
  if (rate > 0xFFFFFFFFull) {
    problem = "means " + std::to_string(rate) +
              " samples per second, more than the 4294967295 the host can handle";
    return false;
  }
  clock = SampleClock();
  clock.rate = static_cast<U32>(rate);
  return true;
}

SampleClock SampleClock::Identity(U32 sample_rate) {
  SampleClock clock;
  clock.rate = sample_rate;
  return clock;
}

bool SampleClock::WideToSample(U64 ticks, U64& sample) const {
  const Wide product = static_cast<Wide>(ticks) * num * rate;
  const Wide result = (product + den / 2) / den;
  if (result > static_cast<Wide>(~U64{0})) {
    return false;
  }
  sample = static_cast<U64>(result);
  return true;
}

} // namespace canfdhost
