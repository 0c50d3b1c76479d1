// The names of the files a write keeps beside its target until the target
// takes its new contents: the library's temporaries and the C++ layer's
// staging files. One form for both, made and read here only:
//
//   .zt-<key>-<pid>-<n>        a temporary of the library (n: 0 to 63)
//   .zt-<key>-<pid>-s<tag>     a staging file of the C++ layer (tag: hex)
//
// key is eight lower-case hex digits naming the target (temporary_key), pid
// the writer's process number; numbers are written without leading zeros.
// Short whatever the target's name, so that any name that fits its
// directory also has temporaries that fit.
//
// parse_temporary_name takes exactly the names made here and nothing else (a
// user's `.zt-<key>-<pid>-notes.txt` is not one). It allocates nothing and
// calls nothing, so a signal handler may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace zel::detail {

inline constexpr char kTemporaryPrefix[] = ".zt-";
inline constexpr std::size_t kTemporaryPrefixLength = 4;
inline constexpr std::size_t kTemporaryKeyLength = 8;
// The library's temporaries are numbered below this.
inline constexpr unsigned kTemporaryAttempts = 64;

// The number of this process, as the names carry it.
inline unsigned long current_process_id() {
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

struct ParsedTemporary {
    const char* key = nullptr;  // the eight digits, inside the parsed name
    unsigned long pid = 0;
    bool staging = false;       // a `s<tag>` name
    unsigned long long number = 0;  // n, or the staging tag
};

namespace temporary_name_parts {

inline bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number as the names write it: at least one digit, no leading zero
// (0 alone excepted), at most `most` digits, in the base given. Moves
// `text` past it; false when there is none of that form.
inline bool read_number(const char*& text, unsigned base, int most, unsigned long long& value) {
    const char* at = text;
    value = 0;
    int digits = 0;
    for (; base == 16 ? is_lower_hex(*at) : is_digit(*at); ++at, ++digits) {
        if (digits == most) return false;
        const unsigned digit = *at <= '9' ? static_cast<unsigned>(*at - '0') : static_cast<unsigned>(*at - 'a' + 10);
        value = value * base + digit;
    }
    if (digits == 0 || (digits > 1 && *text == '0')) return false;
    text = at;
    return true;
}

}  // namespace temporary_name_parts

// True when `name` (no directory) is one of the names made here; `out`
// then tells its parts.
inline bool parse_temporary_name(const char* name, ParsedTemporary& out) {
    using namespace temporary_name_parts;
    for (std::size_t i = 0; i < kTemporaryPrefixLength; ++i) {
        if (name[i] != kTemporaryPrefix[i]) return false;
    }
    const char* at = name + kTemporaryPrefixLength;
    for (std::size_t i = 0; i < kTemporaryKeyLength; ++i) {
        if (!is_lower_hex(at[i])) return false;
    }
    out.key = at;
    at += kTemporaryKeyLength;
    if (*at++ != '-') return false;
    unsigned long long pid = 0;
    if (!read_number(at, 10, 10, pid) || pid == 0 || pid > 0xFFFFFFFFull || *at++ != '-') return false;
    out.pid = static_cast<unsigned long>(pid);
    out.staging = *at == 's';
    if (out.staging) ++at;
    if (!read_number(at, out.staging ? 16 : 10, out.staging ? 16 : 2, out.number)) return false;
    if (!out.staging && out.number >= kTemporaryAttempts) return false;
    return *at == '\0';
}

// The key of the temporaries of a target named `name` (no directory): the
// key a staging name carries (it stands for the target it will be renamed
// to), else the FNV-1a hash of the name's bytes in hex.
inline std::string temporary_key(const std::string& name) {
    ParsedTemporary parsed;
    if (parse_temporary_name(name.c_str(), parsed) && parsed.staging) {
        return std::string(parsed.key, kTemporaryKeyLength);
    }
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    char key[kTemporaryKeyLength + 1];
    std::snprintf(key, sizeof key, "%08lx", static_cast<unsigned long>(hash));
    return key;
}

// What every name of the key starts with: ".zt-<key>-".
inline std::string temporary_prefix(const std::string& key) { return kTemporaryPrefix + key + "-"; }

// The library's n-th temporary name of this process for the key.
inline std::string library_temporary_name(const std::string& key, unsigned n) {
    return temporary_prefix(key) + std::to_string(current_process_id()) + "-" + std::to_string(n);
}

// The C++ layer's staging name of this process for the key, tagged.
inline std::string staging_name(const std::string& key, unsigned long long tag) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", tag);
    return temporary_prefix(key) + std::to_string(current_process_id()) + "-s" + text;
}

}  // namespace zel::detail
