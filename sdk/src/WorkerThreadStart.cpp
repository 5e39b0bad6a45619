/*
 * Starts threads through a replaceable function held in an atomic, with null meaning plain
 * std::thread.
 */
#include "WorkerThreadStart.h"

#include <atomic>
#include <utility>

namespace {

std::atomic<WorkerThreadStart> replacedStart{nullptr};

} // namespace

std::thread StartWorkerThread(std::function<void()> body) {
  // Loaded once, so the pointer tested is the one called even if another thread swaps it.
  if (WorkerThreadStart start = replacedStart.load()) {
    return start(std::move(body));
  }
  return std::thread(std::move(body));
}

WorkerThreadStart ReplaceWorkerThreadStart(WorkerThreadStart start) {
  return replacedStart.exchange(start);
}
