// The store of edges that takes the pages of another store appended to it: the joined
// edges are those of the two one after the other, wherever the two meet within a page.
#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <vector>

#include "EdgeStore.h"

namespace {

using canfdhost::EdgeStore;

EdgeStore Filled(U64 first, std::size_t count) {
  EdgeStore store;
  for (std::size_t i = 0; i < count; ++i) {
    store.push_back(first + 3 * i);
  }
  return store;
}

std::vector<U64> Held(const EdgeStore& store) {
  return std::vector<U64>(store.data(), store.data() + store.size());
}

// Parts below and above the size from which pages are moved, meeting at every offset
// within a page that eight-byte edges can (from 0 to 511 edges into it), with the
// later part's first edge or two left out as the line's joins may leave them.
TEST(EdgeStore, AppendedPartsHoldTheEdgesOfBothInOrder) {
  const std::size_t big = EdgeStore::kMovedBytes / sizeof(U64) * 3 + 77;
  struct Join {
    std::size_t before;
    std::size_t later;
    std::size_t from;
  };
  std::vector<Join> joins;
  for (std::size_t offset : {0u, 1u, 2u, 255u, 256u, 510u, 511u}) {
    for (std::size_t from : {0u, 1u}) {
      joins.push_back({8192 * 5 + offset, big, from});  // pages moved
      joins.push_back({offset, big + offset, from});    // into a store of less than a page
      joins.push_back({8192 * 5 + offset, 1000, from}); // copied
    }
  }
  joins.push_back({100, 0, 0});
  joins.push_back({100, 1, 1});
  for (const Join& join : joins) {
    SCOPED_TRACE(std::to_string(join.before) + " then " + std::to_string(join.later) + " from " +
                 std::to_string(join.from));
    EdgeStore store = Filled(1, join.before);
    store.reserve(join.before + join.later + 8192);
    EdgeStore later = Filled(1 + 3 * join.before + 1000, join.later);
    std::vector<U64> expected = Held(store);
    const std::vector<U64> later_edges = Held(later);
    expected.insert(expected.end(),
                    later_edges.begin() +
                        static_cast<std::ptrdiff_t>(std::min(join.from, join.later)),
                    later_edges.end());
    store.AppendMoving(std::move(later), join.from);
    // The store appended is left empty, as AppendMoving promises.
    EXPECT_TRUE(later.empty()); // NOLINT(bugprone-use-after-move)
    ASSERT_EQ(store.size(), expected.size());
    EXPECT_TRUE(Held(store) == expected);
  }
}

// Several parts in a row, as the ranges of a file join, and growth that moves no edge.
TEST(EdgeStore, ManyPartsJoinAndTheStoreGrowsWithoutLosingEdges) {
  EdgeStore grown;
  std::vector<U64> expected;
  for (std::size_t i = 0; i < 1000000; ++i) {
    grown.push_back(i * 2);
    expected.push_back(i * 2);
  }
  ASSERT_TRUE(Held(grown) == expected);

  EdgeStore line;
  line.reserve(8 * 200000 + 65536);
  std::vector<U64> joined;
  U64 next = 0;
  for (std::size_t part = 0; part < 8; ++part) {
    const std::size_t count = 150000 + part * 7919;
    EdgeStore piece = Filled(next, count);
    const std::vector<U64> held = Held(piece);
    joined.insert(joined.end(), held.begin(), held.end());
    next = held.back() + 1;
    line.AppendMoving(std::move(piece), 0);
  }
  ASSERT_EQ(line.size(), joined.size());
  EXPECT_TRUE(Held(line) == joined);
}

} // namespace
