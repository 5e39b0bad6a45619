/*
 * Shares the lead's loops among waiting threads under one mutex and one condition variable.
 * ForEach publishes a loop, takes indices through Share like the helpers, and waits until every
 * index handed out has returned. Help repeats this until End, called when the lead finishes, sets
 * `over`.
 */
#include "LoopTeam.h"

#include <algorithm>
#include <utility>

namespace canfdhost {

void LoopTeam::Share(std::unique_lock<std::mutex>& lock) {
  while (work != nullptr && next < count && !failure) {
    const std::size_t index = next++;
    const IndexWork& call = *work;
    lock.unlock();
    std::exception_ptr error;
    try {
      call(index);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error && !failure) {
      failure = error;
    }
    // After a failure `next` stays below `count`, so the loop is done once the calls already
    // handed out are back: with 3 of 10 handed out, at the third return.
    if (++returned == next && (next == count || failure)) {
      changed.notify_all(); // the lead waits for this
    }
  }
}

void LoopTeam::ForEach(std::size_t loopCount, const IndexWork& loopWork) {
  if (loopCount == 0) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex);
  work = &loopWork;
  count = loopCount;
  next = 0;
  returned = 0;
  failure = nullptr;
  changed.notify_all();
  Share(lock);
  changed.wait(lock, [this] { return returned == next; });
  // Cleared under the lock, since the caller's function may be gone once ForEach returns.
  work = nullptr;
  if (failure) {
    std::exception_ptr error = std::exchange(failure, nullptr);
    std::rethrow_exception(error);
  }
}

void LoopTeam::Help() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [this] { return over || (work != nullptr && next < count && !failure); });
    if (over) {
      return;
    }
    Share(lock);
  }
}

void LoopTeam::End() {
  std::lock_guard<std::mutex> lock(mutex);
  over = true;
  changed.notify_all();
}

void RunAsTeam(unsigned threads, const std::function<void(LoopTeam&)>& lead, ThreadStarter start) {
  LoopTeam team(std::max(threads, 1u));
  if (threads <= 1) {
    lead(team);
    return;
  }
  // Index 0, the first handed out, leads; the others help until it is done. A thread
  // that takes a helper's index after the lead is done returns at once.
  WorkerPool(threads, std::move(start)).ForEach(threads, [&](std::size_t index) {
    if (index > 0) {
      team.Help();
      return;
    }
    // The destructor also runs when the lead throws; otherwise the helpers would wait forever.
    struct Ending {
      LoopTeam& team;
      ~Ending() { team.End(); }
    } ending{team};
    lead(team);
  });
}

} // namespace canfdhost
