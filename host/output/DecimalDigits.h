// Decimal digits of unsigned numbers for the record lines, written two at a time from a
// table of the hundred digit pairs, and numbers that share their leading digits with the
// one written before them (the sample numbers of neighbouring records) written by
// copying those digits and converting only the last four.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace canfdhost::digits {

// "00", "01", ... "99", one after the other.
inline constexpr std::array<char, 200> kPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t n = 0; n < 100; ++n) {
    pairs[2 * n] = static_cast<char>('0' + n / 10);
    pairs[2 * n + 1] = static_cast<char>('0' + n % 10);
  }
  return pairs;
}();

inline constexpr std::array<std::uint64_t, 20> kPowersOf10 = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t power = 1;
  for (auto& entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}();

// The most digits a 64-bit number has.
inline constexpr std::size_t kMaxDigits = 20;

// How many digits `value` has (one for 0).
inline unsigned Count(std::uint64_t value) {
  // floor(log10(2^bits)) by 1233/4096; the number itself may lie below that power of ten.
  const auto bits = static_cast<unsigned>(64 - __builtin_clzll(value | 1));
  const unsigned guess = (bits * 1233) >> 12;
  return guess + 1 - ((value | 1) < kPowersOf10[guess] ? 1u : 0u);
}

// Writes the last two digits of `pair` (below 100) at `at`.
inline void PutPair(char* at, unsigned pair) {
  std::memcpy(at, kPairs.data() + 2 * std::size_t{pair}, 2);
}

// Writes the digits of `value` so that they end at `end`, from the last pair to the first.
template <typename Unsigned> inline void PutBackwards(char* end, Unsigned value) {
  while (value >= 100) {
    const Unsigned rest = value / 100;
    end -= 2;
    PutPair(end, static_cast<unsigned>(value - rest * 100));
    value = rest;
  }
  if (value >= 10) {
    PutPair(end - 2, static_cast<unsigned>(value));
  } else {
    end[-1] = static_cast<char>('0' + value);
  }
}

// Writes `value`'s digits at `at` and returns where they end; at most kMaxDigits bytes.
// Numbers below 2^32, nearly all of them, are converted in 32-bit arithmetic.
inline char* Put(char* at, std::uint64_t value) {
  char* const end = at + Count(value);
  if (value <= 0xFFFFFFFFu) {
    PutBackwards(end, static_cast<std::uint32_t>(value));
  } else {
    PutBackwards(end, value);
  }
  return end;
}

// Writes numbers that mostly share all but their last four digits with the number
// written before them: the sample numbers of one record's start and end and of the
// records around it, a running index. The shared digits are kept, copied in one move
// and only the last four converted; a number whose leading digits differ has them
// converted and kept in turn.
class NearbyNumbers {
public:
  // The room Put may write into, beyond the digits it returns the end of.
  static constexpr std::size_t kRoom = kMaxDigits;

  // Writes `value` at `at`, which has kRoom bytes of room, and returns where it ends.
  // Inline: a call would cost about as much as the conversion.
  [[gnu::always_inline]] char* Put(char* at, std::uint64_t value) {
    const std::uint64_t high = value / 10000;
    if (high == 0) {
      return digits::Put(at, value);
    }
    if (high != keptHigh) {
      keptLength = static_cast<std::size_t>(digits::Put(kept, high) - kept);
      keptHigh = high;
    }
    // Below 2^64 / 10^4, the leading digits are at most 16.
    std::memcpy(at, kept, sizeof kept);
    at += keptLength;
    const auto low = static_cast<unsigned>(value - high * 10000);
    PutPair(at, low / 100);
    PutPair(at + 2, low % 100);
    return at + 4;
  }

private:
  std::uint64_t keptHigh = 0; // 0: nothing kept, since such numbers are written whole
  std::size_t keptLength = 0;
  char kept[16] = {};
};

} // namespace canfdhost::digits
