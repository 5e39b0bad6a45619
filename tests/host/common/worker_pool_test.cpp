// The worker pool's contract where it matters to its users: each index once, a failure
// carried back to the caller, and work finished on fewer threads when threads cannot be
// started.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "WorkerPool.h"

#include "ThreadStarters.h"

namespace {

using canfdhost::ThreadStarter;
using canfdhost::WorkerPool;

using hosttest::StartAtMost;

// Counts the calls of each index, from any thread.
struct CallLog {
  std::mutex mutex;
  std::vector<int> calls;
  std::set<std::thread::id> threads;
  explicit CallLog(std::size_t count) : calls(count, 0) {}
  void Called(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls.at(i);
    threads.insert(std::this_thread::get_id());
  }
};

TEST(WorkerPool, CallsEveryIndexOnceWhateverThreadsStart) {
  struct Case {
    unsigned threads;
    unsigned startable; // threads the starter lets start before it fails
    std::size_t count;
  };
  const Case cases[] = {{1, 8, 0},  {1, 8, 7},  {4, 8, 1},  {4, 8, 100},
                        {4, 0, 50}, {4, 1, 50}, {16, 2, 3}, {8, 3, 1000}};
  for (const Case& c : cases) {
    for (const bool watched : {false, true}) {
      SCOPED_TRACE("threads " + std::to_string(c.threads) + ", startable " +
                   std::to_string(c.startable) + ", count " + std::to_string(c.count) +
                   (watched ? ", watched" : ""));
      std::atomic<unsigned> started{0};
      const WorkerPool pool(c.threads, StartAtMost(c.startable, started));
      CallLog log(c.count);
      std::size_t watches = 0;
      if (watched) {
        pool.ForEachWatched(
            c.count, [&](std::size_t i) { log.Called(i); }, [&] { ++watches; });
        EXPECT_GE(watches, 1u); // at least the last one, once all calls are done
      } else {
        pool.ForEach(c.count, [&](std::size_t i) { log.Called(i); });
      }
      EXPECT_EQ(log.calls, std::vector<int>(c.count, 1));
      EXPECT_LE(started.load(), c.threads);
      if (c.startable == 0 && c.count > 0) {
        // Nothing started: the calling thread made every call itself, watch() after each.
        EXPECT_EQ(log.threads, std::set<std::thread::id>{std::this_thread::get_id()});
        if (watched) {
          EXPECT_GE(watches, c.count);
        }
      }
    }
  }
}

TEST(WorkerPool, AWorkersExceptionReachesTheCallerAndStopsTheHandingOut) {
  for (const unsigned threads : {1u, 4u}) {
    for (const bool watched : {false, true}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + (watched ? ", watched" : ""));
      std::atomic<unsigned> started{0};
      // With no thread to start, one thread makes the calls in order, so what follows the
      // failing call is known exactly.
      const WorkerPool pool(threads, StartAtMost(threads == 1 ? 0 : threads, started));
      constexpr std::size_t kCount = 200;
      CallLog log(kCount);
      auto work = [&](std::size_t i) {
        log.Called(i);
        if (i == 3) {
          throw std::runtime_error("piece 3 failed");
        }
      };
      try {
        if (watched) {
          pool.ForEachWatched(kCount, work, [] {});
        } else {
          pool.ForEach(kCount, work);
        }
        ADD_FAILURE() << "the worker's exception was not rethrown";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "piece 3 failed");
      }
      EXPECT_EQ(log.calls[3], 1);
      for (const int calls : log.calls) {
        EXPECT_LE(calls, 1);
      }
      if (threads == 1) {
        EXPECT_EQ(std::vector<int>(log.calls.begin() + 4, log.calls.end()),
                  std::vector<int>(kCount - 4, 0));
      }
    }
  }
}

TEST(WorkerPool, AFailingWatchStopsTheCallsAndIsRethrown) {
  for (const unsigned startable : {0u, 4u}) {
    SCOPED_TRACE("startable " + std::to_string(startable));
    std::atomic<unsigned> started{0};
    const WorkerPool pool(4, StartAtMost(startable, started));
    constexpr std::size_t kCount = 100000;
    std::atomic<std::size_t> calls{0};
    std::size_t watches = 0;
    EXPECT_THROW(pool.ForEachWatched(
                     kCount,
                     [&](std::size_t) {
                       ++calls;
                       std::this_thread::sleep_for(std::chrono::microseconds(20));
                     },
                     [&] {
                       ++watches;
                       throw std::logic_error("progress failed");
                     }),
                 std::logic_error);
    EXPECT_EQ(watches, 1u); // not called again once it failed, nor at the end
    EXPECT_LT(calls.load(), kCount);
    if (startable == 0) {
      EXPECT_EQ(calls.load(), 1u);
    }
  }
}

} // namespace
