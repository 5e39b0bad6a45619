// How many processors this process may keep busy at once: those its affinity mask lets
// it run on (taskset, cpusets), fewer when a cgroup CPU quota gives it less time than
// that. Every parallel step of the host takes its default thread count from here.
#pragma once

#include <optional>
#include <string>

namespace canfdhost {

// The processors of the affinity mask, or the CPU quota rounded up where that is lower;
// at least 1.
unsigned UsableCpus();

// The processors the affinity mask holds (masks of any size); 0 when it cannot be read.
unsigned AffinityCpus();

// The lowest CPU quota set on the cgroups of this process or their parents, in
// processors rounded up (at least 1): cpu.max of cgroup v2, cpu.cfs_quota_us over
// cpu.cfs_period_us of v1's cpu controller. The cgroups are found from
// /proc/self/cgroup and the mounts from /proc/self/mountinfo, all read under `root`
// ("" for the live system). Nothing when no quota is set or the files cannot be read.
std::optional<unsigned> CgroupCpuLimit(const std::string& root = "");

} // namespace canfdhost
