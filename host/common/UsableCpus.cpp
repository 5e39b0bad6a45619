#include "UsableCpus.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace canfdhost {

namespace {

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t to = std::min(text.find(separator, from), text.size());
    parts.push_back(text.substr(from, to - from));
    from = to + 1;
  }
  return parts;
}

// The lines of a text, without their ends, empty ones left out.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines = Split(text, '\n');
  lines.erase(std::remove(lines.begin(), lines.end(), std::string_view()), lines.end());
  return lines;
}

std::string_view TrimEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::uint64_t> WholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// quota / period processors, rounded up; nothing for a quota or period of 0.
std::optional<unsigned> Processors(std::uint64_t quota, std::uint64_t period) {
  if (quota == 0 || period == 0) {
    return std::nullopt;
  }
  const std::uint64_t whole = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(whole, 1u << 30));
}

// cgroup v2's cpu.max: "max 100000" sets no quota, "150000 100000" one and a half
// processors.
std::optional<unsigned> CpuMaxLimit(std::string_view text) {
  const std::vector<std::string_view> fields = Split(TrimEnd(text), ' ');
  if (fields.empty() || fields[0] == "max") {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> quota = WholeNumber(fields[0]);
  const std::optional<std::uint64_t> period =
      fields.size() > 1 ? WholeNumber(fields[1]) : std::optional<std::uint64_t>(100000);
  if (!quota || !period) {
    return std::nullopt;
  }
  return Processors(*quota, *period);
}

// cgroup v1's cpu.cfs_quota_us (-1: no quota) and cpu.cfs_period_us.
std::optional<unsigned> CfsLimit(std::string_view quota_text, std::string_view period_text) {
  const std::optional<std::uint64_t> quota = WholeNumber(TrimEnd(quota_text));
  const std::optional<std::uint64_t> period = WholeNumber(TrimEnd(period_text));
  if (!quota || !period) {
    return std::nullopt;
  }
  return Processors(*quota, *period);
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string Unescaped(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i > 3 &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      plain += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                 (text[i + 3] - '0'));
      i += 3;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

struct CgroupMount {
  bool v2 = false;
  std::string root;  // the cgroup the mount shows at its mount point
  std::string point; // where it is mounted
};

bool HasWord(std::string_view list, std::string_view word) {
  const std::vector<std::string_view> words = Split(list, ',');
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The cgroup v2 mounts and the v1 mounts of the cpu controller.
std::vector<CgroupMount> CpuMounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  for (std::string_view line : Lines(mountinfo)) {
    const std::vector<std::string_view> fields = Split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) {
      continue;
    }
    const std::string_view type = dash[1];
    const bool v2 = type == "cgroup2";
    if (v2 || (type == "cgroup" && HasWord(dash[3], "cpu"))) {
      mounts.push_back(CgroupMount{v2, Unescaped(fields[3]), Unescaped(fields[4])});
    }
  }
  return mounts;
}

// The process's cgroup in v2 ("0::/path") or in the v1 hierarchy of the cpu controller
// ("4:cpu,cpuacct:/path").
std::optional<std::string> CgroupOf(std::string_view cgroups, bool v2) {
  for (std::string_view line : Lines(cgroups)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (v2 ? (id == "0" && controllers.empty()) : HasWord(controllers, "cpu")) {
      return std::string(line.substr(second + 1));
    }
  }
  return std::nullopt;
}

// The lowest quota in the directory of `cgroup` under `mount` and its parents up to the
// mount point. A cgroup outside what the mount shows (as in a container that sees only
// its own) is looked for at the mount point alone.
std::optional<unsigned> MountLimit(const std::string& root, const CgroupMount& mount,
                                   const std::string& cgroup) {
  std::string below;
  if (mount.root == "/") {
    below = cgroup == "/" ? "" : cgroup;
  } else if (cgroup.compare(0, mount.root.size(), mount.root) == 0 &&
             (cgroup.size() == mount.root.size() || cgroup[mount.root.size()] == '/')) {
    below = cgroup.substr(mount.root.size());
  }
  const std::string top = root + (mount.point == "/" ? "" : mount.point);
  std::optional<unsigned> lowest;
  for (;;) {
    const std::string dir = top + below + "/";
    std::optional<unsigned> limit;
    if (mount.v2) {
      const std::optional<std::string> max = ReadText(dir + "cpu.max");
      limit = max ? CpuMaxLimit(*max) : std::nullopt;
    } else {
      const std::optional<std::string> quota = ReadText(dir + "cpu.cfs_quota_us");
      const std::optional<std::string> period = ReadText(dir + "cpu.cfs_period_us");
      limit = quota && period ? CfsLimit(*quota, *period) : std::nullopt;
    }
    if (limit && (!lowest || *limit < *lowest)) {
      lowest = limit;
    }
    if (below.empty()) {
      return lowest;
    }
    below.resize(below.rfind('/'));
  }
}

} // namespace

std::optional<unsigned> CgroupCpuLimit(const std::string& root) {
  const std::optional<std::string> cgroups = ReadText(root + "/proc/self/cgroup");
  const std::optional<std::string> mountinfo = ReadText(root + "/proc/self/mountinfo");
  if (!cgroups || !mountinfo) {
    return std::nullopt;
  }
  std::optional<unsigned> lowest;
  for (const CgroupMount& mount : CpuMounts(*mountinfo)) {
    const std::optional<std::string> cgroup = CgroupOf(*cgroups, mount.v2);
    if (!cgroup || cgroup->empty() || cgroup->front() != '/') {
      continue;
    }
    const std::optional<unsigned> limit = MountLimit(root, mount, *cgroup);
    if (limit && (!lowest || *limit < *lowest)) {
      lowest = limit;
    }
  }
  return lowest;
}

unsigned AffinityCpus() {
  // A mask of CPU_SETSIZE processors is too small on larger machines: the call then
  // fails with EINVAL, and a mask twice the size is tried.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 22); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                               [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) {
      return 0;
    }
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      return static_cast<unsigned>(std::max(0, CPU_COUNT_S(size, set.get())));
    }
    if (errno != EINVAL) {
      return 0;
    }
  }
  return 0;
}

unsigned UsableCpus() {
  unsigned cpus = AffinityCpus();
  if (cpus == 0) {
    cpus = std::thread::hardware_concurrency();
  }
  const std::optional<unsigned> limit = CgroupCpuLimit();
  if (limit) {
    cpus = cpus == 0 ? *limit : std::min(cpus, *limit);
  }
  return std::max(cpus, 1u);
}

} // namespace canfdhost
