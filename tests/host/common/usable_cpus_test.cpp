// The processors the host may use: the affinity mask of the calling thread, and the CPU
// quotas of cgroup v2 and v1 read from file trees laid out as /proc and /sys show them.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "HostFixtures.h"
#include "UsableCpus.h"

namespace {

using canfdhost::AffinityCpus;
using canfdhost::CgroupCpuLimit;
using canfdhost::UsableCpus;

// A system's files below a root of their own: path (from "/") to content.
using FileTree = std::map<std::string, std::string>;

// In mountinfo the fourth field is the part of the hierarchy that the mount shows, the fifth is
// where it shows it, and the type follows the lone dash. Here the root is "/", so a cgroup path is
// appended to /sys/fs/cgroup unchanged.
constexpr const char* kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// Under v1 each group of controllers has a mount of its own, named in the last field. Only the
// line listing cpu leads to the quota files; the tmpfs line is merely the directory that holds the
// others.
constexpr const char* kV1Mounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";

// One row of the table: the files to lay out and the answer expected from them. A file not listed
// does not exist in the tree, which is itself part of some cases.
struct QuotaCase {
  const char* name;
  FileTree files;
  // Whole processors, rounded up, or nullopt where no quota applies. Nullopt is distinct from any
  // number, so "no quota" cannot be mistaken for a quota of 0.
  std::optional<unsigned> limit;
};

// Each row pairs a path in /proc/self/cgroup with a mount that decides where the quota files lie.
// With the mount root /docker/abc, the cgroup /docker/abc/worker becomes /sys/fs/cgroup/worker,
// and its parent is the mount point itself. Every level on the way up counts: 800000/100000 = 8 on
// the leaf and 200000/50000 = 4 on the parent give 4.
std::vector<QuotaCase> QuotaCases() {
  // The trailing slash lets the rows append a file name directly. The part after /sys/fs/cgroup
  // must match the path given in the rows' /proc/self/cgroup.
  const std::string v2_leaf = "/sys/fs/cgroup/user.slice/app.scope/";
  const std::string v1_job = "/sys/fs/cgroup/cpu,cpuacct/batch/job/";
  // Quotas are divided by their period before rounding: v2 keeps both in cpu.max, v1 in two files,
  // so 250000 over 100000 is 2.5 and gives 3. The word max, a v1 quota of -1, unreadable text and
  // a period of 0 all count as no quota at that level.
  return {
      {"v2 quota of one and a half processors rounds up",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {v2_leaf + "cpu.max", "150000 100000\n"}},
       2},
      {"v2 half a processor is still one",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {v2_leaf + "cpu.max", "50000 100000\n"}},
       1},
      {"v2 no quota on the leaf, one on a parent",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {v2_leaf + "cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"}},
       3},
      {"v2 the lowest along the path wins",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {v2_leaf + "cpu.max", "800000 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "200000 50000\n"}},
       4},
      {"v2 max everywhere sets no quota",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {v2_leaf + "cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 in a container that sees its own cgroup as the root",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"v2 mount of a cgroup below the hierarchy's root",
       {{"/proc/self/cgroup", "0::/docker/abc/worker\n"},
        {"/proc/self/mountinfo", "30 25 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/worker/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       1},
      {"v2 cgroup outside what the mount shows: the mount point alone",
       {{"/proc/self/cgroup", "0::/elsewhere/job\n"},
        {"/proc/self/mountinfo", "30 25 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "600000 100000\n"}},
       6},
      {"v2 mount point with a blank, escaped in mountinfo",
       {{"/proc/self/cgroup", "0::/job\n"},
        {"/proc/self/mountinfo", "30 25 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
        {"/cg root/job/cpu.max", "300000 100000\n"}},
       3},
      {"v1 quota over period of the cpu controller",
       {{"/proc/self/cgroup", "5:cpuset:/\n4:cpu,cpuacct:/batch/job\n0::/\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {v1_job + "cpu.cfs_quota_us", "250000\n"},
        {v1_job + "cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 -1 on the leaf, a quota on a parent",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/batch/job\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {v1_job + "cpu.cfs_quota_us", "-1\n"},
        {v1_job + "cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 -1 everywhere sets no quota",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 cpuset and cpuacct are not the cpu controller",
       {{"/proc/self/cgroup", "3:cpuset:/\n2:cpuacct:/\n"},
        {"/proc/self/mountinfo",
         "39 36 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"
         "38 36 0:34 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"},
        {"/sys/fs/cgroup/cpuset/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"hybrid: v2 without the cpu controller, v1 with a quota",
       {{"/proc/self/cgroup", "1:cpu:/\n0::/\n"},
        {"/proc/self/mountinfo", "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                                 "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/unified/cgroup.controllers", ""},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "700000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       7},
      {"quota files that cannot be read as numbers set none",
       {{"/proc/self/cgroup", "0::/a\n4:cpu:/\n"},
        {"/proc/self/mountinfo",
         std::string(kV2Mount) + "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
        {"/sys/fs/cgroup/a/cpu.max", "lots 100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "0\n"}},
       std::nullopt},
      {"no /proc/self/cgroup", {{"/proc/self/mountinfo", kV2Mount}}, std::nullopt},
  };
}

TEST(UsableCpus, CgroupQuotaFromTheProcessesCgroupsAndTheirParents) {
  for (const QuotaCase& c : QuotaCases()) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each case starts with an empty tree; a quota file left from
    // an earlier row could otherwise lower the result.
    const hostfixtures::TempDir dir;
    // No slash at the end: the keys of the file map begin with one and are appended as they are.
    const std::string root = dir.Path("root");
    for (const auto& [path, content] : c.files) {
      // Creates the missing levels and accepts those already there, as when several files share a
      // directory.
      std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
      hostfixtures::WriteFile(root + path, content);
    }
    EXPECT_EQ(CgroupCpuLimit(root), c.limit);
  }
}

// The first `count` processors of `allowed`.
cpu_set_t FirstAllowed(const cpu_set_t& allowed, int count) {
  // An automatic cpu_set_t starts with indeterminate bits, so it is cleared before any are set.
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  // Stops at whichever comes first, enough processors or the end of the set, so a mask with fewer
  // than `count` yields them all. With processors 2, 3 and 5 allowed, a count of 2 chooses 2 and
  // 3.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  return chosen;
}

TEST(UsableCpus, FollowTheAffinityMask) {
  cpu_set_t allowed;
  // A pid of 0 means the calling thread. The assertion ends the test on failure, since everything
  // below depends on this mask.
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int available = CPU_COUNT(&allowed);
  EXPECT_EQ(AffinityCpus(), static_cast<unsigned>(available));
  // Only bounds are checked for UsableCpus, because a CPU quota on the machine running the test
  // may put it below the mask's count.
  EXPECT_GE(UsableCpus(), 1u);
  EXPECT_LE(UsableCpus(), AffinityCpus());
  // A thread of its own narrows its mask, as taskset does for a process.
  for (const int count : {1, 2}) {
    // A machine or container with one allowed processor cannot try the mask of two.
    if (count > available) {
      continue;
    }
    // Both stay 0 if the mask cannot be set, so the checks after the join fail rather than pass
    // unnoticed.
    unsigned affinity = 0;
    unsigned usable = 0;
    // On Linux the mask belongs to a thread, so the test's own thread keeps its full mask and
    // nothing has to be restored. Both functions must be called inside this thread to see the
    // narrowed one.
    std::thread narrowed([&] {
      const cpu_set_t chosen = FirstAllowed(allowed, count);
      if (sched_setaffinity(0, sizeof chosen, &chosen) == 0) {
        affinity = AffinityCpus();
        usable = UsableCpus();
      }
    });
    // The thread writes to locals of this scope by reference; joining makes its results visible
    // here and ends it before they go away.
    narrowed.join();
    EXPECT_EQ(affinity, static_cast<unsigned>(count));
    EXPECT_GE(usable, 1u);
    EXPECT_LE(usable, static_cast<unsigned>(count));
  }
}

} // namespace
