// The process's environment variables, as the process sees them: on
// Windows the process environment itself (GetEnvironmentVariableA), which
// SetEnvironmentVariable changes from any language and any C run time; the
// C run time's copy (getenv) elsewhere.
#pragma once

#include <cstddef>

namespace zel {

// A variable's value, read into fixed room: the library's variables hold a
// few characters, and a longer value means nothing to any of them.
struct EnvironmentValue {
    static constexpr std::size_t kRoom = 64;
    bool set = false;       // set and not empty
    char text[kRoom] = {};  // the value; empty when it is longer than kRoom - 1
    // The value, or null when the variable is unset or empty.
    const char* c_str() const { return set ? text : nullptr; }
};

EnvironmentValue ReadEnvironment(const char* name);

}  // namespace zel
