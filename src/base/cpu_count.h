// src/base/cpu_count.h
// How many CPUs this process may use: those of its affinity mask, and no more than the CFS
// quota of its cgroup or of any ancestor allows (cgroup v2's cpu.max, v1's cpu.cfs_quota_us
// over cpu.cfs_period_us), rounded up. A container's or a service unit's CPU limit is such a
// quota; the machine's core count is not what the process gets there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace base {

// The CPUs in the calling thread's affinity mask; at least 1.
std::size_t affinityCpus();

// The smallest CFS quota, in CPUs rounded up, of this process's cgroups and their ancestors,
// read from the files under `root` ("/" but in tests): /proc/self/mountinfo for where the
// hierarchies are mounted, /proc/self/cgroup for the process's place in each. Nothing when
// no quota applies or none can be read.
std::optional<std::size_t> cgroupCpuQuota(const std::filesystem::path& root);

// The smaller of `affinity` and the quota under `root`; at least 1.
std::size_t usableCpus(std::size_t affinity, const std::filesystem::path& root);
// The same for this process as it runs.
std::size_t usableCpus();

}  // namespace base
