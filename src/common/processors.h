// The processors this process may use: what `ZELJPEG_THREADS=auto` asks
// for. Not the machine's count: on Linux the processors of the affinity
// mask (taskset, a container's cpuset), cut to the CPU quota of the
// process's cgroup (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over
// cpu.cfs_period_us), rounded up; on Windows the processors of the
// process's affinity mask, or of all the processor groups it runs in.
#pragma once

#include <cstdint>
#include <string>

namespace zel {

// At least 1.
std::uint32_t ProcessorCount();

// The CPU quota of the cgroups of the process, rounded up to whole
// processors, the smallest along the way from its cgroup to the root; 0
// when none limits it (or the files cannot be read). The files are read
// under `root` (empty for the system's own /proc and /sys; tests give a
// folder of their own). Linux only; 0 elsewhere.
std::uint32_t CgroupProcessorQuota(const std::string& root);

}  // namespace zel
