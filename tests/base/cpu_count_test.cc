// tests/base/cpu_count_test.cc
#include "base/cpu_count.h"

#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

namespace fs = std::filesystem;

// A directory standing in for "/": the process's mountinfo and cgroup files, and the cgroup
// files of each hierarchy, each given by its path below the root.
class FakeRoot {
 public:
  using Files = std::vector<std::pair<std::string, std::string>>;
  // Each path is relative, without a leading slash; an absolute one would replace root_ in the
  // join and write outside the scratch directory.
  explicit FakeRoot(const Files& files) {
    // A writable array, since mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/tally-cpus-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const auto& [path, text] : files) {
      const fs::path file = root_ / path;
      // An ofstream creates a file but not its directories, so the parents come first.
      fs::create_directories(file.parent_path());
      // The temporary stream is flushed and closed at the end of the statement, so the text is on
      // disk before the code under test reads it.
      std::ofstream(file) << text;
    }
  }
  ~FakeRoot() { fs::remove_all(root_); }
  // A copy would share the directory, and the first of the two destroyed would remove it under the
  // other.
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

// This machine's layout: v1 hierarchies, the cpu controller's among them, and the unified one.
constexpr const char* kHybridMounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:12 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
    "50 27 0:50 / /proc rw - proc proc rw\n";
// With this mount, the cgroup "/a" of the process is found at sys/fs/cgroup/a below the fake root.
constexpr const char* kUnifiedMounts = "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";

TEST(CgroupCpuQuota, TheSmallestQuotaOfTheCgroupAndItsAncestorsRoundedUp) {
  // In the mixed v1 case the parent allows 150000 per 50000, which is 3; the memory hierarchy
  // holds a decoy that would give 1 if the wrong mount were read. Where both versions limit, v1
  // gives 4 and v2 gives 2.5, rounded to 3.
  const struct {
    const char* name;
    // Where mountinfo names /docker/c1 as the mount's root, that prefix is taken off the cgroup
    // path, so the files lie directly at the mount point. A cgroup outside the prefix has no place
    // there. In the escaped mount point, \040 is the octal code of a blank.
    std::vector<std::pair<std::string, std::string>> files;
    // Empty means no limit, which is also the result for "max", for a v1 quota of -1, and for a
    // cpu.max that lacks its period.
    std::optional<std::size_t> cpus;
  } cases[] = {
      {"v2: the cgroup's own quota",
       {{"proc/self/mountinfo", kUnifiedMounts},
        {"proc/self/cgroup", "0::/system.slice/tally.service\n"},
        {"sys/fs/cgroup/system.slice/tally.service/cpu.max", "200000 100000\n"}},
       2},
      {"v2: an ancestor's quota is smaller, and a fraction rounds up",
       {{"proc/self/mountinfo", kUnifiedMounts},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "150000 100000\n"}},
       2},
      {"v2: the cgroup's quota is smaller than its parent's",
       {{"proc/self/mountinfo", kUnifiedMounts},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "300000 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "800000 100000\n"}},
       3},
      {"v2: less than one CPU is one",
       {{"proc/self/mountinfo", kUnifiedMounts},
        {"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/a/cpu.max", "5000 100000\n"}},
       1},
      {"v2: no quota anywhere",
       {{"proc/self/mountinfo", kUnifiedMounts},
        {"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v1 beside v2: the cpu controller's hierarchy, a parent's quota, another period",
       {{"proc/self/mountinfo", kHybridMounts},
        {"proc/self/cgroup", "9:memory:/x\n4:cpu,cpuacct:/docker/c1\n0::/\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "50000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/memory/x/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/memory/x/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 and v2 both limit: the smaller wins",
       {{"proc/self/mountinfo", kHybridMounts},
        {"proc/self/cgroup", "4:cpu,cpuacct:/c\n0::/c\n"},
        {"sys/fs/cgroup/cpu,cpuacct/c/cpu.cfs_quota_us", "400000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/c/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/c/cpu.max", "250000 100000\n"}},
       3},
      {"a container's mount shows its own cgroup as the top",
       {{"proc/self/mountinfo",
         "37 36 0:33 /docker/c1 /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n"},
        {"proc/self/cgroup", "4:cpu:/docker/c1\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2},
      {"a cgroup outside what the mount shows is not read",
       {{"proc/self/mountinfo",
         "37 36 0:33 /docker/c1 /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n"},
        {"proc/self/cgroup", "4:cpu:/elsewhere\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"a mount point with a blank, written as mountinfo escapes it",
       {{"proc/self/mountinfo", "30 25 0:26 / /srv/cg\\040root rw - cgroup2 cgroup2 rw\n"},
        {"proc/self/cgroup", "0::/a\n"},
        {"srv/cg root/a/cpu.max", "400000 100000\n"}},
       4},
      {"malformed or missing limit files are no limit",
       {{"proc/self/mountinfo", kHybridMounts},
        {"proc/self/cgroup", "4:cpu,cpuacct:/c\n0::/c\n"},
        {"sys/fs/cgroup/cpu,cpuacct/c/cpu.cfs_quota_us", "lots\n"},
        {"sys/fs/cgroup/cpu,cpuacct/c/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/c/cpu.max", "200000\n"}},
       std::nullopt},
      {"no cgroup file for the process", {{"proc/self/mountinfo", kUnifiedMounts}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh root for each case, removed at the end of the iteration, so no file of one case can
    // limit the next.
    const FakeRoot root(c.files);
    EXPECT_EQ(cgroupCpuQuota(root.path()), c.cpus) << c.name;
  }
}

TEST(UsableCpus, TheSmallerOfAffinityAndQuotaAndAtLeastOne) {
  // 300000 over 100000 is a quota of three CPUs.
  const FakeRoot quotaOfThree(FakeRoot::Files{{"proc/self/mountinfo", kUnifiedMounts},
                                              {"proc/self/cgroup", "0::/a\n"},
                                              {"sys/fs/cgroup/a/cpu.max", "300000 100000\n"}});
  // Without proc/self/cgroup there is no quota, so the first argument alone decides.
  const FakeRoot noQuota(FakeRoot::Files{{"proc/self/mountinfo", kUnifiedMounts}});
  EXPECT_EQ(usableCpus(15, quotaOfThree.path()), 3u);
  // The quota only lowers the count: two CPUs of affinity stay two under a quota of three.
  EXPECT_EQ(usableCpus(2, quotaOfThree.path()), 2u);
  EXPECT_EQ(usableCpus(15, noQuota.path()), 15u);
  // Even a count of zero gives one, so a pool sized from the result is never empty.
  EXPECT_EQ(usableCpus(0, noQuota.path()), 1u);
}

// The count is of the mask the thread runs under, not of the machine's cores.
TEST(AffinityCpus, CountsTheCallingThreadsMask) {
  // Kept so that the mask can be put back; the change would otherwise last into later tests on
  // this thread.
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
  // CPU 0 may be outside the mask, as in a restricted container, so the search takes the first CPU
  // that is allowed. The kernel refuses a mask with no permitted CPU.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  // An EXPECT rather than an ASSERT, so that a failure still reaches the restoring call below.
  EXPECT_EQ(affinityCpus(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(affinityCpus(), static_cast<std::size_t>(CPU_COUNT(&before)));
}

}  // namespace
}  // namespace base
