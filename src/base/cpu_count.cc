// src/base/cpu_count.cc
#include "base/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "base/text.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// A cgroup hierarchy as mounted: where, which part of the hierarchy the mount shows, and
// whether it is the v2 one or a v1 one that carries the cpu controller.
struct Hierarchy {
  fs::path mountPoint;
  std::string mountRoot;
  bool v2 = false;
};

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t to = text.find(by, from);
    parts.push_back(text.substr(from, to == std::string_view::npos ? to : to - from));
    if (to == std::string_view::npos) return parts;
    from = to + 1;
  }
}

bool listHas(std::string_view list, std::string_view item) {
  for (std::string_view each : split(list, ',')) {
    if (each == item) return true;
  }
  return false;
}

// mountinfo writes a blank, tab, newline or backslash in a path as a backslash and three
// octal digits.
std::string unescapeMountPath(std::string_view field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const std::string_view code = field.substr(i + 1, 3);
    if (field[i] == '\\' && code.size() == 3 &&
        code.find_first_not_of("01234567") == std::string_view::npos) {
      path += static_cast<char>((code[0] - '0') * 64 + (code[1] - '0') * 8 + (code[2] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// The cgroup mounts of /proc/self/mountinfo: each line is "id parent dev root mount-point
// options [optional fields] - type source super-options".
std::vector<Hierarchy> cgroupMounts(std::string_view mountinfo) {
  std::vector<Hierarchy> mounts;
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> head = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const bool v2 = tail[0] == "cgroup2";
    if (!v2 && !(tail[0] == "cgroup" && listHas(tail[2], "cpu"))) continue;
    mounts.push_back({.mountPoint = unescapeMountPath(head[4]),
                      .mountRoot = unescapeMountPath(head[3]),
                      .v2 = v2});
  }
  return mounts;
}

// The process's cgroup in the v2 hierarchy ("0::path") or in the v1 one with the cpu
// controller ("id:cpu,cpuacct:path"), from /proc/self/cgroup.
std::optional<std::string> cgroupPath(std::string_view cgroups, bool v2) {
  for (std::string_view line : split(cgroups, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool matches =
        v2 ? line.substr(0, first) == "0" && controllers.empty() : listHas(controllers, "cpu");
    if (matches) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

std::optional<std::int64_t> number(std::string_view text) { return parseInt64(trimBlanks(text)); }

// CPUs a quota of `quota` per `period` gives, rounded up; nothing for no quota.
std::optional<std::size_t> cpusOf(std::optional<std::int64_t> quota,
                                  std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<std::size_t>((*quota + *period - 1) / *period);
}

// The quota set on the one cgroup directory `dir`: v2 "max 100000" or "200000 100000" in
// cpu.max; v1 -1 or a quota in cpu.cfs_quota_us beside cpu.cfs_period_us.
std::optional<std::size_t> quotaIn(const fs::path& dir, bool v2) {
  if (v2) {
    const std::optional<std::string> max = readFile(dir / "cpu.max");
    if (!max) return std::nullopt;
    const std::vector<std::string_view> fields = split(trimBlanks(*max), ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    return cpusOf(number(fields[0]), number(fields[1]));
  }
  const std::optional<std::string> quota = readFile(dir / "cpu.cfs_quota_us");
  const std::optional<std::string> period = readFile(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpusOf(number(*quota), number(*period));
}

}  // namespace

std::size_t affinityCpus() {
  // The mask may be wider than a cpu_set_t on a machine of more than 1,024 CPUs.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int got = ::sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return std::max(count, 1);
    if (errno != EINVAL) break;
  }
  return 1;
}

std::optional<std::size_t> cgroupCpuQuota(const fs::path& root) {
  const std::optional<std::string> mountinfo = readFile(root / "proc/self/mountinfo");
  const std::optional<std::string> cgroups = readFile(root / "proc/self/cgroup");
  if (!mountinfo || !cgroups) return std::nullopt;
  std::optional<std::size_t> smallest;
  for (const Hierarchy& mount : cgroupMounts(*mountinfo)) {
    const std::optional<std::string> path = cgroupPath(*cgroups, mount.v2);
    if (!path) continue;
    // The mount shows the hierarchy from mountRoot down; a cgroup outside it is not visible.
    std::string_view below = *path;
    if (mount.mountRoot != "/") {
      if (!below.starts_with(mount.mountRoot)) continue;
      below.remove_prefix(mount.mountRoot.size());
      if (!below.empty() && below.front() != '/') continue;
    }
    const fs::path top = root / mount.mountPoint.relative_path();
    fs::path dir = top;
    bool inside = true;
    for (const fs::path& part : fs::path(below).relative_path()) {
      inside = inside && part != "..";
      if (!part.empty() && part != ".") dir /= part;
    }
    if (!inside) continue;
    // The cgroup itself, then each ancestor up to the top of the mount.
    for (;;) {
      if (const std::optional<std::size_t> cpus = quotaIn(dir, mount.v2))
        smallest = std::min(smallest.value_or(*cpus), *cpus);
      if (dir == top) break;
      dir = dir.parent_path();
    }
  }
  return smallest;
}

std::size_t usableCpus(std::size_t affinity, const fs::path& root) {
  const std::size_t cpus = std::min(affinity, cgroupCpuQuota(root).value_or(affinity));
  return std::max<std::size_t>(cpus, 1);
}

std::size_t usableCpus() { return usableCpus(affinityCpus(), "/"); }

}  // namespace base
