#include "common/environment.h"

#include <cstring>

#if defined(_WIN32)
// The one Win32 call used here, declared as the system documents it.
extern "C" __declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(
    const char* name, char* buffer, unsigned long size);
#else
#include <cstdlib>
#endif

namespace zel {

EnvironmentValue ReadEnvironment(const char* name) {
    EnvironmentValue value;
#if defined(_WIN32)
    // The length without the terminator when the value fits, the room it
    // needs (terminator included) when it does not, 0 when unset or empty.
    const unsigned long length = GetEnvironmentVariableA(name, value.text, EnvironmentValue::kRoom);
    if (length == 0) return value;
    value.set = true;
    if (length >= EnvironmentValue::kRoom) value.text[0] = '\0';
#else
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return value;
    value.set = true;
    const std::size_t length = std::strlen(text);
    if (length < EnvironmentValue::kRoom) std::memcpy(value.text, text, length + 1);
#endif
    return value;
}

}  // namespace zel
