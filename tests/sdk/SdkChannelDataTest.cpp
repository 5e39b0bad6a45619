// The capture and its cursor: levels, edge walks, absolute moves and edge queries.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "AnalyzerChannelData.h"

namespace {

// Stores the edges exactly as given, without calling Normalize, so a test can also hand the cursor
// a list that is out of order or runs past the last sample.
std::shared_ptr<const ChannelCapture> MakeCapture(BitState initial, std::vector<U64> transitions,
                                                  U64 last_sample) {
  auto capture = std::make_shared<ChannelCapture>();
  capture->initialState = initial;
  capture->transitions = std::move(transitions);
  capture->lastSample = last_sample;
  return capture;
}

// Reference for a level, straight from the capture's definition: the initial level,
// toggled once for every transition at or before the sample.
BitState LevelByCounting(const ChannelCapture& capture, U64 sample) {
  // Only the parity of the count matters, so the list needs no order.
  bool toggled = false;
  for (U64 t : capture.transitions) {
    if (t <= sample) {
      toggled = !toggled;
    }
  }
  return toggled ? InvertBitState(capture.initialState) : capture.initialState;
}

// Counts edges in the half-open range (after, up_to]: one at after is already behind a cursor
// standing there, one at up_to is crossed. For edges {3, 7, 8, 20}, going from 3 to 8 gives 2.
U64 EdgesIn(const ChannelCapture& capture, U64 after, U64 up_to) {
  U64 n = 0;
  for (U64 t : capture.transitions) {
    n += (t > after && t <= up_to) ? 1 : 0;
  }
  return n;
}

TEST(SdkCapture, StateAtCountsTransitionsUpToTheSample) {
  // The edge at sample 0 already applies there, so this capture starts out Low although its
  // initial level is High.
  const auto capture = MakeCapture(HighLevel, {0, 4, 9}, 12);
  const BitState expected[] = {LowLevel,  LowLevel,  LowLevel,  LowLevel,  HighLevel,
                               HighLevel, HighLevel, HighLevel, HighLevel, LowLevel,
                               LowLevel,  LowLevel,  LowLevel};
  for (U64 s = 0; s <= 12; ++s) {
    EXPECT_EQ(capture->StateAt(s), expected[s]) << "sample " << s;
  }
}

TEST(SdkCapture, NormalizeDropsDisorderAndEdgesPastTheEnd) {
  ChannelCapture clean;
  // The edge at 9 equals the last sample and has to stay; only edges beyond it are dropped.
  clean.transitions = {1, 5, 9};
  clean.lastSample = 9;
  EXPECT_TRUE(clean.Normalize());
  EXPECT_EQ(clean.transitions, (std::vector<U64>{1, 5, 9}));

  ChannelCapture messy;
  // After 5, the 3 and the second 5 do not rise and fall out, 9 stays, 50 is past 20, and 12
  // stays. The dropped 50 must not become the mark that 12 is compared with.
  messy.transitions = {5, 3, 5, 9, 50, 12};
  messy.lastSample = 20;
  EXPECT_FALSE(messy.Normalize());
  EXPECT_EQ(messy.transitions, (std::vector<U64>{5, 9, 12}));
}

// Capture used by the walk tests: low until 3, high 3..6, low 7, high 8..19, low from 20.
class SdkCursor : public ::testing::Test {
protected:
  // Must be declared before cursor: members are initialized in declaration order, and the cursor
  // is built from this pointer.
  std::shared_ptr<const ChannelCapture> capture = MakeCapture(LowLevel, {3, 7, 8, 20}, 30);
  AnalyzerChannelData cursor{capture, nullptr};
};

TEST_F(SdkCursor, StartsAtSampleZeroAndWalksEdgeByEdge) {
  EXPECT_EQ(cursor.GetSampleNumber(), 0u);
  EXPECT_EQ(cursor.GetBitState(), LowLevel);
  EXPECT_EQ(cursor.GetLastSample(), 30u);

  const U64 edges[] = {3, 7, 8, 20};
  BitState level = LowLevel;
  for (U64 edge : edges) {
    EXPECT_EQ(cursor.GetNextEdgeSample(), edge);
    cursor.AdvanceToNextEdge();
    level = InvertBitState(level);
    EXPECT_EQ(cursor.GetSampleNumber(), edge);
    EXPECT_EQ(cursor.GetBitState(), level);
  }
  EXPECT_EQ(cursor.GetNextEdgeSample(), 31u) << "no edge left: one past the last sample";
}

TEST_F(SdkCursor, AbsoluteMovesCountTheEdgesCrossed) {
  struct Move {
    U64 target;
    U32 crossed;
    BitState level;
    U64 position;
  };
  // The rows run in order on one cursor, so each starts where the previous one ended. Position is
  // listed apart from target because a backward move stays put: target 1 leaves the cursor at 3.
  // Going on to 8 crosses 7 and 8, so the level toggles twice and is High again.
  const Move moves[] = {
      {0, 0, LowLevel, 0},    // the start itself
      {2, 0, LowLevel, 2},    // just before the first edge
      {3, 1, HighLevel, 3},   // onto an edge
      {3, 0, HighLevel, 3},   // the same sample again
      {1, 0, HighLevel, 3},   // backward: no move
      {8, 2, HighLevel, 8},   // two edges at once
      {19, 0, HighLevel, 19}, // inside a level
      {30, 1, LowLevel, 30},  // the last sample
  };
  for (const Move& move : moves) {
    EXPECT_EQ(cursor.AdvanceToAbsPosition(move.target), move.crossed) << "to " << move.target;
    EXPECT_EQ(cursor.GetSampleNumber(), move.position) << "to " << move.target;
    EXPECT_EQ(cursor.GetBitState(), move.level) << "to " << move.target;
  }
}

TEST_F(SdkCursor, WouldAdvancingCauseTransitionIncludesTheExactBoundary) {
  cursor.AdvanceToAbsPosition(1);
  EXPECT_FALSE(cursor.WouldAdvancingCauseTransition(1)); // up to 2
  EXPECT_TRUE(cursor.WouldAdvancingCauseTransition(2));  // up to 3, the edge
  cursor.AdvanceToAbsPosition(3);
  EXPECT_FALSE(cursor.WouldAdvancingCauseTransition(0)) << "the edge under the cursor is behind it";
  EXPECT_FALSE(cursor.WouldAdvancingCauseTransition(3));
  EXPECT_TRUE(cursor.WouldAdvancingCauseTransition(4));
  // This is the last edge, so even the largest distance finds nothing more.
  cursor.AdvanceToAbsPosition(20);
  EXPECT_FALSE(cursor.WouldAdvancingCauseTransition(std::numeric_limits<U32>::max()));
}

TEST(SdkCursorStart, TransitionAtSampleZeroSetsTheStartingLevel) {
  // The toggle at 0 turns Low into High before any move, and that edge is neither reported as the
  // next one nor counted as crossed.
  AnalyzerChannelData cursor(MakeCapture(LowLevel, {0, 5}, 9), nullptr);
  EXPECT_EQ(cursor.GetBitState(), HighLevel);
  EXPECT_EQ(cursor.GetNextEdgeSample(), 5u);
  EXPECT_EQ(cursor.AdvanceToAbsPosition(5), 1u);
  EXPECT_EQ(cursor.GetBitState(), LowLevel);
}

TEST(SdkCursorStart, UncleanCaptureIsWalkedAsItsCleanedForm) {
  // Cleaning leaves {5, 9}: two edges to cross, Low again after them, and 20 + 1 as the answer
  // once no edge is left.
  AnalyzerChannelData cursor(MakeCapture(LowLevel, {5, 3, 5, 9, 50}, 20), nullptr);
  EXPECT_EQ(cursor.AdvanceToAbsPosition(20), 2u);
  EXPECT_EQ(cursor.GetBitState(), LowLevel);
  EXPECT_EQ(cursor.GetNextEdgeSample(), 21u);
}

TEST(SdkCursorStart, EdgeQueryNearTheTopOfTheSampleRangeDoesNotOverflow) {
  const U64 top = std::numeric_limits<U64>::max();
  AnalyzerChannelData cursor(MakeCapture(LowLevel, {top - 10, top}, top), nullptr);
  cursor.AdvanceToAbsPosition(top - 5);
  // Position plus this distance does not fit in 64 bits. A wrapped sum would be a small number and
  // miss the edge at top.
  EXPECT_TRUE(cursor.WouldAdvancingCauseTransition(std::numeric_limits<U32>::max()));
  EXPECT_TRUE(cursor.WouldAdvancingCauseTransition(5));
  EXPECT_FALSE(cursor.WouldAdvancingCauseTransition(4));
  EXPECT_EQ(cursor.AdvanceToAbsPosition(top), 1u);
  // One past the last sample cannot be represented here, so the answer stays at top instead of
  // wrapping to 0.
  EXPECT_EQ(cursor.GetNextEdgeSample(), top);
}

// Long jumps over many edges (where the cursor searches ahead instead of stepping)
// against a plain count over the transitions.
TEST(SdkCursorStart, LongAndShortMovesAgreeWithAPlainCount) {
  // The fixed seed makes each run use the same edges and moves, so a failure can be repeated.
  std::mt19937_64 random(7);
  auto capture = std::make_shared<ChannelCapture>();
  capture->initialState = HighLevel;
  U64 at = 0;
  for (int i = 0; i < 20000; ++i) {
    // Adding at least 1 keeps the edges strictly rising, with gaps of 1 to 40 samples.
    at += 1 + random() % 40;
    capture->transitions.push_back(at);
  }
  capture->lastSample = at + 100;
  AnalyzerChannelData cursor(capture, nullptr);

  U64 position = 0;
  while (true) {
    // About one jump in twenty goes up to 4999 samples and so over many edges; the others stay
    // below 60 and can be 0, which must cross nothing.
    const U64 jump = (random() % 20 == 0) ? random() % 5000 : random() % 60;
    const U64 target = position + jump;
    if (target > capture->lastSample) {
      break;
    }
    const U64 crossed = EdgesIn(*capture, position, target);
    const U32 window = static_cast<U32>(random() % 80);
    // Asked before the move, so the count checked next also shows that the query left the cursor
    // where it was.
    ASSERT_EQ(cursor.WouldAdvancingCauseTransition(window),
              EdgesIn(*capture, position, position + window) > 0)
        << "at " << position << " window " << window;
    ASSERT_EQ(cursor.AdvanceToAbsPosition(target), crossed)
        << "from " << position << " to " << target;
    ASSERT_EQ(cursor.GetBitState(), LevelByCounting(*capture, target));
    position = target;
  }
}

// A view shares a stretch of another capture's edges: the cursor walks it as it walks a
// capture holding a copy of that stretch, and the edges outlive the capture they were
// taken from while a view of them lives.
TEST(SdkCaptureView, WalksAsACopyOfItsStretchAndKeepsTheEdgesAlive) {
  auto whole = std::make_shared<ChannelCapture>();
  whole->transitions = {2, 6, 11, 15, 19, 24, 30};
  whole->lastSample = 40;
  const U64* stretch = whole->transitions.data() + 2; // 11, 15, 19
  auto view = std::make_shared<const ChannelCapture>(
      ChannelCapture::View(whole, stretch, 3, HighLevel, 22));
  const auto copy = MakeCapture(HighLevel, {11, 15, 19}, 22);
  whole.reset();
  ASSERT_TRUE(view->IsView());
  EXPECT_TRUE(view->transitions.empty());
  ASSERT_EQ(view->EdgeCount(), 3u);
  EXPECT_EQ(view->Edges()[0], 11u);
  for (U64 s = 0; s <= 22; ++s) {
    EXPECT_EQ(view->StateAt(s), copy->StateAt(s)) << "sample " << s;
  }
  AnalyzerChannelData walk(view, nullptr);
  AnalyzerChannelData reference(copy, nullptr);
  for (U64 target : {5u, 11u, 12u, 19u, 22u}) {
    EXPECT_EQ(walk.AdvanceToAbsPosition(target), reference.AdvanceToAbsPosition(target))
        << "to " << target;
    EXPECT_EQ(walk.GetBitState(), reference.GetBitState()) << "at " << target;
    EXPECT_EQ(walk.GetNextEdgeSample(), reference.GetNextEdgeSample()) << "at " << target;
  }
}

// An empty stretch is a view with no edges, not a capture that holds none; one whose
// edges reach past its last sample is cleaned as a copy, leaving the shared edges alone.
TEST(SdkCaptureView, EmptyAndUncleanStretches) {
  auto whole = std::make_shared<ChannelCapture>();
  whole->transitions = {4, 8, 12};
  whole->lastSample = 20;
  const ChannelCapture empty =
      ChannelCapture::View(whole, whole->transitions.data(), 0, LowLevel, 3);
  EXPECT_TRUE(empty.IsView());
  EXPECT_EQ(empty.EdgeCount(), 0u);
  EXPECT_EQ(empty.StateAt(3), LowLevel);

  auto past_end = std::make_shared<const ChannelCapture>(
      ChannelCapture::View(whole, whole->transitions.data(), 3, LowLevel, 9));
  AnalyzerChannelData cursor(past_end, nullptr);
  EXPECT_EQ(cursor.AdvanceToAbsPosition(9), 2u);
  EXPECT_EQ(cursor.GetNextEdgeSample(), 10u) << "the edge at 12 lies past the last sample";
  EXPECT_EQ(whole->transitions, (std::vector<U64>{4, 8, 12}));

  ChannelCapture cleaned = *past_end;
  EXPECT_FALSE(cleaned.Normalize());
  EXPECT_FALSE(cleaned.IsView());
  EXPECT_EQ(cleaned.transitions, (std::vector<U64>{4, 8}));
}

} // namespace
