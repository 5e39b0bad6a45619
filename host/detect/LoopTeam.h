// Threads that stay together through a run of parallel loops. One of them, the lead,
// runs the steps between the loops; the others wait for its next loop and share it,
// so that a detection's dozen short loops start their threads once, not a dozen times.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

#include "WorkerPool.h"

namespace canfdhost {

class LoopTeam {
public:
  // Calls work(i) once for every i below `count`, on the lead's thread and those of the
  // team that are there, and returns when every call has returned. When a call throws,
  // no further index is handed out and the first exception is rethrown here. Only the
  // lead calls it, and work(i) does not.
  void ForEach(std::size_t count, const IndexWork& work);

  // The threads the team may have, the lead's included.
  unsigned Threads() const { return threads; }

private:
  friend void RunAsTeam(unsigned, const std::function<void(LoopTeam&)>&, ThreadStarter);

  // Takes calls of the current loop while it has any; the lock is held on entry and exit.
  void Share(std::unique_lock<std::mutex>& lock);
  // A helper's life: the loops the lead starts, until it ends.
  void Help();
  void End();

  explicit LoopTeam(unsigned threadCount) : threads(threadCount) {}

  const unsigned threads;
  std::mutex mutex;
  std::condition_variable changed;
  const IndexWork* work = nullptr; // the loop under way, if any
  std::size_t count = 0;
  std::size_t next = 0;     // the next index to hand out
  std::size_t returned = 0; // calls that returned
  std::exception_ptr failure;
  bool over = false;
};

// Runs lead(team) on one of up to `threads` threads (`start` starts them, as for
// WorkerPool), the others helping with the loops it starts; returns when it returns and
// rethrows what it throws. Should no helper start, the lead makes every call itself.
void RunAsTeam(unsigned threads, const std::function<void(LoopTeam&)>& lead,
               ThreadStarter start = nullptr);

} // namespace canfdhost
