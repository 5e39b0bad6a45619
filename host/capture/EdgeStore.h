// Edges held in an anonymous memory mapping of their own, which grows without copying
// (the kernel moves the pages) and which takes the pages of another store appended to
// it instead of copying them: the edges that threads collect in parts are then written
// once, where joining vectors would write them again into fresh pages, each of which
// the kernel clears first.
#pragma once

#include <cstddef>
#include <vector>

#include "AnalyzerTypes.h"

namespace canfdhost {

class EdgeStore {
public:
  EdgeStore() = default;
  ~EdgeStore();
  EdgeStore(EdgeStore&& other) noexcept;
  EdgeStore& operator=(EdgeStore&& other) noexcept;
  EdgeStore(const EdgeStore&) = delete;
  EdgeStore& operator=(const EdgeStore&) = delete;

  // What LineBuilder uses of a vector. The room grows by doubling; throws
  // std::bad_alloc when the mapping cannot grow.
  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  std::size_t capacity() const { return room; }
  const U64* data() const { return edges; }
  U64 front() const { return edges[0]; }
  U64 back() const { return edges[count - 1]; }
  void pop_back() { --count; }
  void push_back(U64 edge) {
    if (count == room) {
      Grow(count + 1);
    }
    edges[count++] = edge;
  }
  // Room for at least `edges` edges; the pages stay untouched until written.
  void reserve(std::size_t wanted);

  // Appends later's edges from index `from` on and leaves `later` empty. Whole pages of
  // `later` are moved into place; only the bytes of the page where the two meet are
  // copied, after `later`'s edges have been shifted within their own pages so that they
  // fall on the same offset within a page as their place here. Stores of fewer than
  // kMovedBytes bytes are copied.
  void AppendMoving(EdgeStore&& later, std::size_t from);
  static constexpr std::size_t kMovedBytes = std::size_t{256} << 10;

private:
  void Grow(std::size_t wanted);
  void Release();

  U64* edges = nullptr;
  std::size_t count = 0;
  std::size_t room = 0;   // edges that fit in the mapping
  std::size_t mapped = 0; // bytes mapped, a whole number of pages
};

// The vector's and the store's ways of appending the edges of a later part.
inline void AppendEdges(std::vector<U64>& to, std::vector<U64>& from, std::size_t first) {
  to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(first), from.end());
}
inline void AppendEdges(EdgeStore& to, EdgeStore& from, std::size_t first) {
  to.AppendMoving(std::move(from), first);
}

} // namespace canfdhost
