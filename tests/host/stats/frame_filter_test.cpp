// The identifier and time filter forms: what each keeps, and the message for each form
// that cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameFilter.h"

using canfdhost::FilterError;
using canfdhost::FrameFilter;

namespace {

// Feeds text forms to FrameFilter and to the time parsers from tables of cases, then asks the
// filter which identifiers and times it keeps. Rules pile up in a filter through AddId, AddNotId,
// SetFrom and SetTo, so each identifier case builds its own. Text that cannot be read is expected
// to throw FilterError from the call that takes it. The order of the two window ends is a separate
// step, CheckWindow, made once both are set.
TEST(FrameFilter, IdentifierFormsKeepWhatTheySay) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> notIds;
    U32 identifier;
    bool kept;
  };
  // A mask picks the bits that are compared: 0x18FE1234 under 0x1FFF0000 gives 0x18FE0000, which
  // is not 0x18FF0000, so it is dropped. In the --not-id rows, 0x185 under 0x7F0 gives 0x180 and
  // is left out, while 0x175 gives 0x170 and stays.
  const std::vector<Case> cases = {
      {{}, {}, 0x123, true},                              // no filter
      {{"0x123"}, {}, 0x123, true},                       // one value
      {{"0x123"}, {}, 0x124, false},                      //
      {{"291"}, {}, 0x123, true},                         // decimal
      {{"0x100-0x1FF"}, {}, 0x100, true},                 // range: both ends in
      {{"0x100-0x1FF"}, {}, 0x1FF, true},                 //
      {{"0x100-0x1FF"}, {}, 0x200, false},                //
      {{"0x100-0x1FF"}, {}, 0x0FF, false},                //
      {{"0x18FF0000/0x1FFF0000"}, {}, 0x18FF1234, true},  // value and mask
      {{"0x18FF0000/0x1FFF0000"}, {}, 0x18FE1234, false}, //
      {{"0x18FF0000/0x1FFF0000"}, {}, 0x00FF0000, false}, // a masked bit differs
      {{"0x123", "0x200-0x2FF"}, {}, 0x250, true},        // repeated: any one
      {{}, {"0x123"}, 0x123, false},                      // left out
      {{}, {"0x123"}, 0x124, true},                       //
      {{"0x100-0x1FF"}, {"0x180/0x7F0"}, 0x185, false},   // --not-id wins
      {{"0x100-0x1FF"}, {"0x180/0x7F0"}, 0x175, true},    //
      {{"0x1FFFFFFF"}, {}, 0x1FFFFFFF, true},             // the largest identifier
      {{" 0x7ff "}, {}, 0x7FF, true},                     // blanks, lower-case hex
  };
  for (const Case& c : cases) {
    FrameFilter filter;
    for (const std::string& id : c.ids) {
      filter.AddId(id);
    }
    for (const std::string& id : c.notIds) {
      filter.AddNotId(id);
    }
    EXPECT_EQ(filter.KeepsIdentifier(c.identifier), c.kept)
        << "identifier 0x" << std::hex << c.identifier << " with " << c.ids.size() << " --id, "
        << c.notIds.size() << " --not-id";
  }
}

TEST(FrameFilter, BadIdentifierFormsSayWhatIsWrong) {
  struct Case {
    std::string text;
    std::string message; // a part of the message
  };
  // 0x20000000 is one past the largest 29-bit value, 0x1FFFFFFF. The row of twenty nines does not
  // fit in 64 bits either, and must be reported as too large rather than wrap round to a small
  // identifier.
  const std::vector<Case> cases = {
      {"zz", "--id: 'zz': 'zz' is not a number"},
      {"", "--id needs an identifier"},
      {"0x", "'0x' is not a number"},
      {"/0x1FFF0000", "a mask needs a value before the '/'"},
      {"0x18FF0000/", "a value needs its mask after the '/'"},
      {"0x1FF-0x100", "the range ends below its start"},
      {"0x100-", "a range needs both its ends"},
      {"0x20000000", "'0x20000000' is above 29 bits"},
      {"0x100-0x20000000", "is above 29 bits"},
      {"0x18FF0000/0x3FFF0000", "is above 29 bits"},
      {"99999999999999999999", "is above 29 bits"},
      {"0x100-0x1FF/0x7FF", "is both a range and a mask"},
      {"12g", "'12g' is not a number"},
  };
  for (const Case& c : cases) {
    FrameFilter filter;
    try {
      filter.AddId(c.text);
      // Reached when AddId returns without throwing; the failure is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << "'" << c.text << "' was taken";
    } catch (const FilterError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << "'" << c.text << "': " << error.what();
    }
  }
  FrameFilter filter;
  EXPECT_THROW(filter.AddNotId("zz"), FilterError);
  try {
    filter.AddNotId("0x1FF-0x100");
  } catch (const FilterError& error) {
    // Searching backwards from position 0 can match at the start alone, so a result of 0 means the
    // message begins with the option's name.
    EXPECT_EQ(std::string(error.what()).rfind("--not-id: ", 0), 0u) << error.what();
  }
}

TEST(FrameFilter, TimesTakeUnitsAndTheWindowIncludesItsEnds) {
  struct Case {
    std::string text;
    double seconds;
  };
  // A bare number is in seconds, and a unit scales it: 250ms is 250 * 0.001 = 0.25. Blanks may
  // stand before the number and before the unit, and a time may be negative.
  const std::vector<Case> cases = {
      {"1.5", 1.5},    {"1.5s", 1.5},    {"250ms", 0.25}, {"40us", 40e-6},
      {"100ns", 1e-7}, {"-2ms", -0.002}, {"1e-3", 0.001}, {" 12 ms", 0.012},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(canfdhost::ParseFilterTime(c.text, "--from"), c.seconds) << c.text;
  }
  for (const std::string bad : {"", "ms", "1.5 h", "abc", "1..2", "inf"}) {
    EXPECT_THROW(canfdhost::ParseFilterTime(bad, "--from"), FilterError) << bad;
  }
  // A duration is stricter than a time: zero and negative values are refused, although -2ms passes
  // as a time above.
  EXPECT_THROW(canfdhost::ParseDuration("0ms", "--window"), FilterError);
  EXPECT_THROW(canfdhost::ParseDuration("-1s", "--window"), FilterError);

  FrameFilter filter;
  filter.SetFrom("100ms");
  filter.SetTo("0.2");
  filter.CheckWindow();
  EXPECT_FALSE(filter.KeepsTime(0.0999));
  EXPECT_TRUE(filter.KeepsTime(0.1));
  EXPECT_TRUE(filter.KeepsTime(0.2));
  EXPECT_FALSE(filter.KeepsTime(0.2001));
  // Without an --id, frames of no identifier are kept by time; with one they are not.
  EXPECT_TRUE(filter.KeepsUnidentified(0.15));
  filter.AddNotId("0x1");
  EXPECT_TRUE(filter.KeepsUnidentified(0.15));
  filter.AddId("0x2");
  EXPECT_FALSE(filter.KeepsUnidentified(0.15));

  FrameFilter backwards;
  // Each end is valid alone, so neither setter may throw here; the reversed order has to surface
  // in CheckWindow.
  backwards.SetFrom("2s");
  backwards.SetTo("1s");
  EXPECT_THROW(backwards.CheckWindow(), FilterError);
}

} // namespace
