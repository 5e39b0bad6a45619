/*
 * Routes the replaced operator new forms through malloc and the matching deletes through free,
 * with thread-local switches deciding whether a call is counted or made to fail.
 */
#include "SdkGlobalNew.h"

#ifdef CANFD_COUNT_GLOBAL_NEW
#include <cstdlib>
#include <new>

thread_local bool counting_global_new = false;
thread_local int global_news = 0;
thread_local int global_deletes = 0;
thread_local bool failing_global_new = false;

namespace {

void* CountedNew(std::size_t size) {
  if (failing_global_new) {
    throw std::bad_alloc();
  }
  // malloc(0) may return null, so an empty request asks for one byte; null then means failure.
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  global_news += counting_global_new ? 1 : 0;
  return memory;
}

void CountedDelete(void* memory) noexcept {
  // Deleting null releases nothing, so it is not counted.
  global_deletes += (counting_global_new && memory != nullptr) ? 1 : 0;
  std::free(memory);
}

} // namespace

void* operator new(std::size_t size) {
  return CountedNew(size);
}
void* operator new[](std::size_t size) {
  return CountedNew(size);
}
void operator delete(void* memory) noexcept {
  CountedDelete(memory);
}
void operator delete[](void* memory) noexcept {
  CountedDelete(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  CountedDelete(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  CountedDelete(memory);
}
#endif
