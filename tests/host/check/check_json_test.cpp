// The check object of JSON lines, written directly, against the JSON library's text of
// the same verdict: every optional field there and not, every failure kind, the largest
// values, appended after text already in the string.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FrameChecker.h"

namespace {

using canfdhost::CheckFailure;
using canfdhost::FrameCheck;
using canfdhost::FrameVerdict;

std::vector<std::vector<CheckFailure>> FailureLists() {
  const FrameCheck every[] = {FrameCheck::Crc,          FrameCheck::StuffCount,
                              FrameCheck::StuffParity,  FrameCheck::Stuff,
                              FrameCheck::FixedStuff,   FrameCheck::CrcDelimiter,
                              FrameCheck::AckDelimiter, FrameCheck::Unaligned};
  std::vector<CheckFailure> all;
  for (std::size_t k = 0; k < std::size(every); ++k) {
    all.push_back({every[k], k == 0 ? ~0ull : 1000 * k});
  }
  return {{}, {{FrameCheck::Stuff, 0}}, all};
}

TEST(CheckJson, WrittenDirectlyAsTheJsonLibraryWritesIt) {
  for (const auto& failures : FailureLists()) {
    for (unsigned mask = 0; mask < (1u << 8); ++mask) {
      FrameVerdict v;
      v.complete = (mask & 1) != 0;
      v.errorFrame = (mask & 2) != 0;
      if ((mask & 4) != 0) {
        v.brs = (mask & 8) != 0;
        v.esi = (mask & 16) == 0;
      }
      if ((mask & 32) != 0) {
        v.crcComputed = (mask & 8) != 0 ? 0xFFFFFFFFu : 0u;
        v.crcReceived = (mask & 16) != 0 ? 0xFFFFFFFFu : 12345u;
      }
      if ((mask & 64) != 0) {
        v.stuffCountReceived = (mask & 128) != 0 ? 7u : 0u;
        v.dynamicStuffBits = (mask & 128) != 0 ? 0xFFFFFFFFu : 13u;
      }
      v.failures = failures;
      std::string text = "before ";
      canfdhost::AppendCheckJson(text, v);
      ASSERT_EQ(text, "before " + canfdhost::CheckJson(v).dump())
          << "mask " << mask << ", " << failures.size() << " failures";
    }
  }
}

} // namespace
