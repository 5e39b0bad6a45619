// The record lines' decimal numbers against std::to_chars: whole numbers at every digit
// count and at the edges of 32 and 64 bits, and runs of neighbouring numbers whose
// leading digits are kept from one to the next, across the points where those digits
// change, fall away or come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "DecimalDigits.h"

namespace {

using canfdhost::digits::NearbyNumbers;

std::string Reference(std::uint64_t value) {
  char text[24];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Numbers at every power of ten and one on either side, at the 32- and 64-bit limits,
// and a spread of others.
std::vector<std::uint64_t> EdgeNumbers() {
  std::vector<std::uint64_t> values = {0, 0xFFFFFFFFull, 0x100000000ull, ~0ull, ~0ull - 1};
  for (std::uint64_t power = 1; power <= 10000000000000000000ull; power *= 10) {
    values.insert(values.end(), {power - 1, power, power + 1});
    if (power == 10000000000000000000ull) {
      break;
    }
  }
  std::mt19937_64 random(11);
  for (int k = 0; k < 2000; ++k) {
    values.push_back(random() >> (random() % 64));
  }
  return values;
}

TEST(DecimalDigits, PutAndCountMatchToChars) {
  for (const std::uint64_t value : EdgeNumbers()) {
    char text[canfdhost::digits::kMaxDigits] = {};
    const char* end = canfdhost::digits::Put(text, value);
    ASSERT_EQ(std::string(static_cast<const char*>(text), end), Reference(value)) << value;
    ASSERT_EQ(canfdhost::digits::Count(value), Reference(value).size()) << value;
  }
}

// Writes each number of `run` in turn through one NearbyNumbers, into a buffer whose
// bytes past the promised room must stay untouched.
void ExpectRun(const std::vector<std::uint64_t>& run) {
  NearbyNumbers numbers;
  for (std::size_t k = 0; k < run.size(); ++k) {
    char buffer[NearbyNumbers::kRoom + 8];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    const char* end = numbers.Put(buffer, run[k]);
    ASSERT_EQ(std::string(static_cast<const char*>(buffer), end), Reference(run[k]))
        << "number " << k << " of the run, after " << (k > 0 ? Reference(run[k - 1]) : "none");
    for (std::size_t b = NearbyNumbers::kRoom; b < sizeof buffer; ++b) {
      ASSERT_EQ(buffer[b], '#') << "wrote past its room at " << run[k];
    }
  }
}

std::vector<std::uint64_t> Counting(std::uint64_t from, std::uint64_t to, std::uint64_t step) {
  std::vector<std::uint64_t> run;
  for (std::uint64_t value = from; value <= to; value += step) {
    run.push_back(value);
  }
  return run;
}

TEST(DecimalDigits, NearbyNumbersAcrossTheirChanges) {
  const std::vector<std::vector<std::uint64_t>> runs = {
      Counting(9990, 10010, 1),                            // the first kept digits appear
      Counting(99990, 100020, 3),                          // they carry into a new digit
      Counting(999999990, 1000000030, 7),                  // a number of nine digits to ten
      Counting(0xFFFFFFFFull - 20, 0xFFFFFFFFull + 20, 1), // past 32 bits
      Counting(~0ull - 40, ~0ull - 1, 1),                  // up to the largest numbers
      {~0ull, 12345, 5, 123456789, 123450000, 123459999, 9999, 10000, 0, 20000, 19999},
      {5000000000000ull, 5000000000000ull, 5000000009999ull, 4999999999999ull, 70, 10000},
  };
  for (const auto& run : runs) {
    ExpectRun(run);
  }
  // Sample numbers as records give them: starts and ends close together, rising by
  // irregular steps, now and then a larger gap.
  std::mt19937_64 random(5);
  std::vector<std::uint64_t> samples;
  std::uint64_t at = 0;
  for (int k = 0; k < 20000; ++k) {
    at += random() % 600 + (k % 500 == 0 ? random() % 10000000 : 0);
    samples.push_back(at);
  }
  ExpectRun(samples);
}

} // namespace
