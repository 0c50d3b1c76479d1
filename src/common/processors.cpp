#include "common/processors.h"

#if defined(_WIN32)
// The few Win32 calls used here, declared as the system documents them.
extern "C" {
__declspec(dllimport) void* __stdcall GetCurrentProcess();
__declspec(dllimport) int __stdcall GetProcessAffinityMask(void* process,
                                                            std::uintptr_t* processMask,
                                                            std::uintptr_t* systemMask);
__declspec(dllimport) int __stdcall GetProcessGroupAffinity(void* process,
                                                             unsigned short* groupCount,
                                                             unsigned short* groups);
__declspec(dllimport) unsigned long __stdcall GetActiveProcessorCount(unsigned short group);
}
#else
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>
#endif

namespace zel {

#if defined(__linux__)
namespace {

// The first 4 KiB of a file (every file read here is a line or a few);
// false when it cannot be opened.
bool ReadSmallFile(const std::string& path, std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    char buffer[4096];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    text.assign(buffer, n);
    return true;
}

// A decimal number at text[at], at most 18 digits; the position after it.
bool ReadNumber(const std::string& text, std::size_t& at, long long& value) {
    std::size_t digits = 0;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 18) {
        value = value * 10 + (text[at] - '0');
        ++at;
        ++digits;
    }
    return digits > 0;
}

// Whole processors of a quota over a period: rounded up, at least 1; 0 for
// no quota (or a file that says nothing readable).
std::uint32_t QuotaProcessors(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    const long long n = (quota + period - 1) / period;
    return n > 0xFFFF ? 0xFFFFu : static_cast<std::uint32_t>(n);
}

// cgroup v2 cpu.max: "max <period>" or "<quota> <period>".
std::uint32_t QuotaOfCpuMax(const std::string& text) {
    std::size_t at = 0;
    long long quota = 0, period = 0;
    if (!ReadNumber(text, at, quota)) return 0;  // "max", or nothing
    if (at >= text.size() || text[at] != ' ') return 0;
    ++at;
    if (!ReadNumber(text, at, period)) return 0;
    return QuotaProcessors(quota, period);
}

// The smaller of two limits, 0 being none.
std::uint32_t Tighter(std::uint32_t a, std::uint32_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
}

// The cgroup path of the process in the hierarchy whose line of
// /proc/self/cgroup ("id:controllers:path") has the given controllers
// field: "" for v2, a list holding "cpu" for v1.
bool CgroupPath(const std::string& lines, bool v2, std::string& path) {
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(start, end - start);
        start = end + 1;
        const std::size_t first = line.find(':');
        if (first == std::string::npos) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        bool match = false;
        if (v2) {
            match = controllers.empty() && line.compare(0, first, "0") == 0;
        } else {
            std::size_t from = 0;
            while (from <= controllers.size()) {
                std::size_t comma = controllers.find(',', from);
                if (comma == std::string::npos) comma = controllers.size();
                if (controllers.compare(from, comma - from, "cpu") == 0) match = true;
                from = comma + 1;
            }
        }
        if (!match) continue;
        path = line.substr(second + 1);
        // Only plain absolute paths; ".." could climb out of the hierarchy.
        if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return false;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path == "/") path.clear();
        return true;
    }
    return false;
}

// The tightest limit on the way from `mount` + `path` up to `mount`.
// `limitAt(folder)` reads one folder's limit.
template <typename LimitAt>
std::uint32_t TightestUpward(const std::string& mount, std::string path, LimitAt limitAt) {
    std::uint32_t limit = 0;
    for (;;) {
        limit = Tighter(limit, limitAt(mount + path));
        if (path.empty()) return limit;
        const std::size_t slash = path.rfind('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
}

}  // namespace
#endif

std::uint32_t CgroupProcessorQuota(const std::string& root) {
#if defined(__linux__)
    std::string lines;
    if (!ReadSmallFile(root + "/proc/self/cgroup", lines)) return 0;
    std::string path;
    std::uint32_t limit = 0;
    if (CgroupPath(lines, true, path)) {
        limit = TightestUpward(root + "/sys/fs/cgroup", path, [](const std::string& folder) {
            std::string text;
            return ReadSmallFile(folder + "/cpu.max", text) ? QuotaOfCpuMax(text) : 0u;
        });
    }
    if (CgroupPath(lines, false, path)) {
        for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
            limit = Tighter(limit, TightestUpward(root + mount, path, [](const std::string& folder) {
                std::string quotaText, periodText;
                if (!ReadSmallFile(folder + "/cpu.cfs_quota_us", quotaText) ||
                    !ReadSmallFile(folder + "/cpu.cfs_period_us", periodText)) {
                    return 0u;
                }
                std::size_t at = 0, periodAt = 0;
                long long quota = 0, period = 0;
                // "-1" (no quota) reads as no number.
                if (!ReadNumber(quotaText, at, quota) || !ReadNumber(periodText, periodAt, period)) {
                    return 0u;
                }
                return QuotaProcessors(quota, period);
            }));
        }
    }
    return limit;
#else
    (void)root;
    return 0;
#endif
}

std::uint32_t ProcessorCount() {
    std::uint32_t count = 0;
#if defined(_WIN32)
    void* const process = GetCurrentProcess();
    unsigned short groups[64] = {};
    unsigned short groupCount = 64;
    if (GetProcessGroupAffinity(process, &groupCount, groups) != 0 && groupCount > 1) {
        // A process across processor groups may use every processor of them.
        for (unsigned short g = 0; g < groupCount && g < 64; ++g) {
            count += static_cast<std::uint32_t>(GetActiveProcessorCount(groups[g]));
        }
    } else {
        std::uintptr_t mask = 0, system = 0;
        if (GetProcessAffinityMask(process, &mask, &system) != 0) {
            for (; mask != 0; mask &= mask - 1) ++count;
        }
        if (count == 0) count = static_cast<std::uint32_t>(GetActiveProcessorCount(0xFFFF));
    }
#else
#if defined(__linux__)
    // The affinity mask, in a set large enough for the machine's processors
    // (the call fails on one too small).
    for (std::size_t words = 16; words <= 1024 && count == 0; words *= 4) {
        std::vector<unsigned long> mask(words);
        if (sched_getaffinity(0, words * sizeof(unsigned long),
                              reinterpret_cast<cpu_set_t*>(mask.data())) != 0) {
            continue;
        }
        for (unsigned long word : mask) {
            for (; word != 0; word &= word - 1) ++count;
        }
        break;
    }
#endif
    if (count == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<std::uint32_t>(online) : 0u;
    }
#if defined(__linux__)
    count = Tighter(count, CgroupProcessorQuota(""));
#endif
#endif
    return count > 0 ? count : 1u;
}

}  // namespace zel
