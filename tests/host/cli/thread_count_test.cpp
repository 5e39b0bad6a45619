// How many analyzers decode at once: never more than the processors this process may
// run on, whatever --threads asks for (each analyzer costs memory, not speed, beyond).
#include <gtest/gtest.h>
#include <sched.h>

#include "CommonOptions.h"

namespace {

TEST(ThreadCount, IsCappedAtTheAllowedProcessors) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  canfdhost::CommonArgs args;
  const unsigned asked[] = {0, 1, 2, 1024}; // 0: not given
  unsigned got[4] = {};
  for (int i = 0; i < 4; ++i) {
    args.threads = asked[i];
    got[i] = canfdhost::ThreadCount(args);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i], 1u) << "--threads " << asked[i] << " on one allowed processor";
  }

  const auto allowed = static_cast<unsigned>(CPU_COUNT(&before));
  args.threads = 1024;
  EXPECT_EQ(canfdhost::ThreadCount(args), allowed);
  args.threads = 0;
  EXPECT_EQ(canfdhost::ThreadCount(args), allowed);
}

} // namespace
