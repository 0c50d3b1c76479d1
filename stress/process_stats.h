// Memory and file-descriptor figures of the running process, read from
// /proc/self (Linux). Zero where the figure cannot be read.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zelstress {

// A "Vm...:  1234 kB" line of /proc/self/status, in kB.
inline std::uint64_t StatusKb(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    std::uint64_t value = 0;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            unsigned long long kb = 0;
            if (std::sscanf(line + length + 1, "%llu", &kb) == 1) value = kb;
            break;
        }
    }
    std::fclose(f);
    return value;
}

inline std::uint64_t RssKb() { return StatusKb("VmRSS"); }
inline std::uint64_t PeakRssKb() { return StatusKb("VmHWM"); }

inline int OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the descriptor of the listing itself
}

}  // namespace zelstress
