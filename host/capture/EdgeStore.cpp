#include "EdgeStore.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace canfdhost {

namespace {

std::size_t PageSize() {
  static const std::size_t page = [] {
    const long size = ::sysconf(_SC_PAGE_SIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
  }();
  return page;
}

std::size_t PagesFor(std::size_t bytes) {
  const std::size_t page = PageSize();
  return (bytes + page - 1) / page * page;
}

// The mapping is filled in 2 MiB pages where the kernel offers them: one fault per
// 2 MiB instead of one per 4 KiB. The advice covers the whole mapping, so that it stays
// one mapping to the kernel, which it must be to grow in place.
void AdviseHugePages(void* at, std::size_t bytes) {
  ::madvise(at, bytes, MADV_HUGEPAGE);
}

} // namespace

EdgeStore::~EdgeStore() {
  Release();
}

EdgeStore::EdgeStore(EdgeStore&& other) noexcept
    : edges(std::exchange(other.edges, nullptr)), count(std::exchange(other.count, 0)),
      room(std::exchange(other.room, 0)), mapped(std::exchange(other.mapped, 0)) {}

EdgeStore& EdgeStore::operator=(EdgeStore&& other) noexcept {
  if (this != &other) {
    Release();
    edges = std::exchange(other.edges, nullptr);
    count = std::exchange(other.count, 0);
    room = std::exchange(other.room, 0);
    mapped = std::exchange(other.mapped, 0);
  }
  return *this;
}

void EdgeStore::Release() {
  if (edges != nullptr) {
    ::munmap(edges, mapped);
  }
  edges = nullptr;
  count = 0;
  room = 0;
  mapped = 0;
}

void EdgeStore::reserve(std::size_t wanted) {
  if (wanted > room) {
    Grow(wanted);
  }
}

void EdgeStore::Grow(std::size_t wanted) {
  if (wanted > (~std::size_t{0} - PageSize()) / sizeof(U64) / 2) {
    throw std::bad_alloc();
  }
  const std::size_t bytes =
      PagesFor(std::max({wanted, room * 2, std::size_t{1} << 16}) * sizeof(U64));
  void* grown = edges == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                                 : ::mremap(edges, mapped, bytes, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) {
    throw std::bad_alloc();
  }
  edges = static_cast<U64*>(grown);
  mapped = bytes;
  room = bytes / sizeof(U64);
  AdviseHugePages(edges, mapped);
}

void EdgeStore::AppendMoving(EdgeStore&& later, std::size_t from) {
  const std::size_t added = later.count > from ? later.count - from : 0;
  const std::size_t bytes = added * sizeof(U64);
  const std::size_t page = PageSize();
  // Room for the edges and a page more: the moved pages are whole.
  reserve(count + added + page / sizeof(U64));
  char* const to = reinterpret_cast<char*>(edges) + count * sizeof(U64);
  if (bytes < kMovedBytes) {
    if (bytes > 0) {
      std::memcpy(to, later.edges + from, bytes);
    }
    count += added;
    later.Release();
    return;
  }
  // Shifted forward by less than a page, the edges lie on the offset within a page that
  // their place here has.
  const std::size_t source = from * sizeof(U64);
  const std::size_t target_offset = (count * sizeof(U64)) % page;
  const std::size_t shift = (target_offset + page - source % page) % page;
  later.reserve(later.count + (shift + sizeof(U64) - 1) / sizeof(U64));
  char* const base = reinterpret_cast<char*>(later.edges);
  if (shift > 0) {
    std::memmove(base + source + shift, base + source, bytes);
  }
  const std::size_t start = source + shift;
  // The bytes up to the next page boundary are copied into the page where the two meet;
  // the pages after it are moved whole.
  const std::size_t head = std::min(bytes, (page - start % page) % page);
  std::memcpy(to, base + start, head);
  if (bytes > head) {
    const std::size_t moved = PagesFor(bytes - head);
    void* placed =
        ::mremap(base + start + head, moved, moved, MREMAP_MAYMOVE | MREMAP_FIXED, to + head);
    if (placed == MAP_FAILED) {
      // The kernel refused (a limit on mappings, say): the rest is copied instead.
      std::memcpy(to + head, base + start + head, bytes - head);
    }
  }
  count += added;
  later.Release();
}

} // namespace canfdhost
