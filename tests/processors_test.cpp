// What ZELJPEG_THREADS=auto counts: the processors of the affinity mask,
// cut to the cgroup CPU quota. The quota is read from files laid out as
// /proc and /sys lay them out, under a folder of the test's own.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/processors.h"

namespace {

namespace fs = std::filesystem;

struct File {
    const char* path;  // under the root
    const char* text;
};

struct QuotaCase {
    const char* name;
    std::vector<File> files;
    std::uint32_t processors;  // 0: no quota
};

void PrintTo(const QuotaCase& c, std::ostream* os) { *os << c.name; }

const QuotaCase kQuotaCases[] = {
    {"V2NoLimit",
     {{"/proc/self/cgroup", "0::/user.slice/a.scope\n"},
      {"/sys/fs/cgroup/user.slice/a.scope/cpu.max", "max 100000\n"}},
     0},
    {"V2QuotaRoundsUp",
     {{"/proc/self/cgroup", "0::/box\n"}, {"/sys/fs/cgroup/box/cpu.max", "150000 100000\n"}},
     2},
    {"V2WholeProcessors",
     {{"/proc/self/cgroup", "0::/box\n"}, {"/sys/fs/cgroup/box/cpu.max", "400000 100000\n"}},
     4},
    {"V2TighterParent",
     {{"/proc/self/cgroup", "0::/outer/inner\n"},
      {"/sys/fs/cgroup/outer/inner/cpu.max", "800000 100000\n"},
      {"/sys/fs/cgroup/outer/cpu.max", "250000 100000\n"}},
     3},
    {"V2TighterChild",
     {{"/proc/self/cgroup", "0::/outer/inner/\n"},
      {"/sys/fs/cgroup/outer/inner/cpu.max", "50000 100000\n"},
      {"/sys/fs/cgroup/outer/cpu.max", "250000 100000\n"}},
     1},
    // In a container the process's path is the host's; the container's own
    // cgroup is the root of its mount.
    {"V2ContainerRoot",
     {{"/proc/self/cgroup", "0::/system.slice/docker-1.scope\n"},
      {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}},
     3},
    {"V1Quota",
     {{"/proc/self/cgroup", "12:memory:/x\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/y\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
     3},
    {"V1NoQuota",
     {{"/proc/self/cgroup", "4:cpuacct,cpu:/docker/abc\n"},
      {"/sys/fs/cgroup/cpu/docker/abc/cpu.cfs_quota_us", "-1\n"},
      {"/sys/fs/cgroup/cpu/docker/abc/cpu.cfs_period_us", "100000\n"}},
     0},
    // "cpuset" and "cpuacct" are other controllers than "cpu".
    {"V1OtherControllers",
     {{"/proc/self/cgroup", "5:cpuset:/a\n6:cpuacct:/a\n"},
      {"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "100000\n"},
      {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
     0},
    {"BothHierarchiesTheTighter",
     {{"/proc/self/cgroup", "0::/a\n3:cpu:/b\n"},
      {"/sys/fs/cgroup/a/cpu.max", "600000 100000\n"},
      {"/sys/fs/cgroup/cpu/b/cpu.cfs_quota_us", "200000\n"},
      {"/sys/fs/cgroup/cpu/b/cpu.cfs_period_us", "100000\n"}},
     2},
    {"NoCgroupFile", {}, 0},
    {"PathClimbingOut",
     {{"/proc/self/cgroup", "0::/../../etc\n"}, {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     0},
    {"Garbage",
     {{"/proc/self/cgroup", "0::/box\n"}, {"/sys/fs/cgroup/box/cpu.max", "lots of time\n"}},
     0},
    {"ZeroQuotaOrPeriod",
     {{"/proc/self/cgroup", "0::/box\n"},
      {"/sys/fs/cgroup/box/cpu.max", "0 100000\n"},
      {"/sys/fs/cgroup/cpu.max", "100000 0\n"}},
     0},
};

class CgroupQuota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CgroupQuota, IsReadFromTheProcesssCgroupUpToTheRoot) {
    const QuotaCase& c = GetParam();
    const fs::path root = fs::temp_directory_path() /
                          ("zel-cgroup-" + std::to_string(getpid()) + "-" + c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    for (const File& f : c.files) {
        const fs::path path = root.string() + f.path;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << f.text;
    }
    EXPECT_EQ(zel::CgroupProcessorQuota(root.string()), c.processors);
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Files, CgroupQuota, ::testing::ValuesIn(kQuotaCases),
                         [](const ::testing::TestParamInfo<QuotaCase>& p) {
                             return std::string(p.param.name);
                         });

// The count follows the calling thread's affinity mask (and the system's
// own quota, whatever it is here).
TEST(ProcessorCount, IsTheAffinityMaskCutToTheQuota) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const auto quota = zel::CgroupProcessorQuota("");
    auto expected = [&](std::uint32_t mask) { return quota != 0 && quota < mask ? quota : mask; };
    EXPECT_EQ(zel::ProcessorCount(), expected(static_cast<std::uint32_t>(CPU_COUNT(&before))));
    // One and then two processors of the mask.
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    std::uint32_t taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &before)) continue;
        CPU_SET(cpu, &fewer);
        ++taken;
        ASSERT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
        EXPECT_EQ(zel::ProcessorCount(), expected(taken));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

}  // namespace
