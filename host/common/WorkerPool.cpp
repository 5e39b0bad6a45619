#include "WorkerPool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace canfdhost {

namespace {

// What the threads of one ForEach share: the next index, the first failure, and how
// many threads still take indices.
class Run {
public:
  Run(std::size_t call_count, const IndexWork& calls) : count(call_count), work(calls) {}

  // Takes the next index and makes its call; false when none is left, something failed
  // before, or this call failed.
  bool CallNext() {
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (next >= count || failure) {
        return false;
      }
      index = next++;
    }
    bool ok = true;
    try {
      work(index);
    } catch (...) {
      Fail(std::current_exception());
      ok = false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    ++returned;
    changed.notify_all();
    return ok;
  }

  // Makes calls until there are none left or something failed.
  void Work() {
    while (CallNext()) {
    }
  }

  void Fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) {
      failure = std::move(error);
    }
    changed.notify_all();
  }

  // A helper thread's whole life: its calls, then its leaving.
  void Helper() {
    Work();
    std::lock_guard<std::mutex> lock(mutex);
    --helpers;
    changed.notify_all();
  }

  // Starts up to `wanted` helpers and returns those that started.
  std::vector<std::thread> StartHelpers(unsigned wanted, const ThreadStarter& start) {
    std::vector<std::thread> started;
    started.reserve(wanted);
    for (unsigned i = 0; i < wanted; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++helpers;
      }
      try {
        started.push_back(start([this] { Helper(); }));
      } catch (const std::exception&) {
        // No more threads to be had (or no room to keep one): those started do the rest.
        std::lock_guard<std::mutex> lock(mutex);
        --helpers;
        break;
      }
    }
    return started;
  }

  // Calls watch() whenever a call returns or `period` passes, until the helpers have
  // all left; a failing watch() stops the handing out.
  void Watch(const std::function<void()>& watch, std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mutex);
    std::size_t seen = returned;
    while (helpers > 0) {
      changed.wait_for(lock, period, [&] { return helpers == 0 || returned != seen; });
      seen = returned;
      if (helpers == 0 || watchFailed) {
        continue;
      }
      lock.unlock();
      CallWatch(watch);
      lock.lock();
    }
  }

  bool CallWatch(const std::function<void()>& watch) {
    try {
      watch();
      return true;
    } catch (...) {
      watchFailed = true;
      Fail(std::current_exception());
      return false;
    }
  }

  // Only the calling thread calls watch(), so only it reads or sets this.
  bool WatchFailed() const { return watchFailed; }

  // The calling thread's calls when it works alone, watch() after each.
  void WorkWatched(const std::function<void()>& watch) {
    while (CallNext() && CallWatch(watch)) {
    }
  }

  void Rethrow() {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

private:
  const std::size_t count;
  const IndexWork& work;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;
  std::size_t returned = 0;
  unsigned helpers = 0;
  std::exception_ptr failure;
  bool watchFailed = false;
};

void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) {
    thread.join();
  }
}

} // namespace

WorkerPool::WorkerPool(unsigned thread_count, ThreadStarter starter)
    : threads(std::max(thread_count, 1u)), start(std::move(starter)) {
  if (!start) {
    start = [](std::function<void()> body) { return std::thread(std::move(body)); };
  }
}

void WorkerPool::ForEach(std::size_t count, const IndexWork& work) const {
  if (count == 0) {
    return;
  }
  Run run(count, work);
  const auto helpers = static_cast<unsigned>(std::min<std::size_t>(threads, count) - 1);
  std::vector<std::thread> started = run.StartHelpers(helpers, start);
  run.Work();
  JoinAll(started);
  run.Rethrow();
}

void WorkerPool::ForEachWatched(std::size_t count, const IndexWork& work,
                                const std::function<void()>& watch,
                                std::chrono::milliseconds period) const {
  Run run(count, work);
  const auto helpers = static_cast<unsigned>(std::min<std::size_t>(threads, count));
  std::vector<std::thread> started = run.StartHelpers(helpers, start);
  if (started.empty()) {
    run.WorkWatched(watch);
  } else {
    run.Watch(watch, period);
    JoinAll(started);
  }
  if (!run.WatchFailed()) {
    run.CallWatch(watch);
  }
  run.Rethrow();
}

} // namespace canfdhost
