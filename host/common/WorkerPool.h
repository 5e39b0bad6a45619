// The one way the host spreads work over threads: numbered calls handed out in order to
// a few threads, a worker's exception carried back to the caller, and a thread that
// cannot be started leaving its share to those that could.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace canfdhost {

using IndexWork = std::function<void(std::size_t index)>;
// Starts a thread that runs `body`; throws (std::system_error) when no thread can be had.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

class WorkerPool {
public:
  // Up to `threads` threads (0 counts as 1). `start` starts them: std::thread by
  // default, and a failing one in tests.
  explicit WorkerPool(unsigned threads, ThreadStarter start = nullptr);

  // Calls work(i) once for every i below `count`, the indices handed out in increasing
  // order, on up to `threads` threads counting the calling one, and returns when every
  // call has returned. When a call throws, no further index is handed out, the calls
  // under way finish, and the first exception is rethrown here.
  void ForEach(std::size_t count, const IndexWork& work) const;

  // The same on up to `threads` threads besides the calling one, which meanwhile calls
  // watch() each time a call returns, at least every `period`, and once more when all
  // are done (for progress, or to take results in order). Should no thread start, the
  // calling thread makes the calls itself, watch() after each. An exception from
  // watch() stops the handing out as a worker's does and is rethrown once the calls
  // under way have returned; work that waits on what watch() does must therefore stop
  // waiting when watch() fails.
  void ForEachWatched(std::size_t count, const IndexWork& work, const std::function<void()>& watch,
                      std::chrono::milliseconds period = std::chrono::milliseconds(100)) const;

  unsigned Threads() const { return threads; }

private:
  unsigned threads;
  ThreadStarter start;
};

} // namespace canfdhost
