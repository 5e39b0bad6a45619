// Thread starters for the tests of the host's thread teams.
#pragma once

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "WorkerPool.h"

namespace hosttest {

// Starts real threads until `allowed` are running, then fails as the system does when it
// has no more to give.
inline canfdhost::ThreadStarter StartAtMost(unsigned allowed, std::atomic<unsigned>& started) {
  return [allowed, &started](std::function<void()> body) {
    if (started.load() >= allowed) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused");
    }
    ++started;
    return std::thread(std::move(body));
  };
}

} // namespace hosttest
