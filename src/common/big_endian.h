// Eight bytes as one 64-bit value, the first byte most significant, and
// back: one load and one byte swap where the compiler has the swap.
#pragma once

#include <cstdint>
#include <cstring>

namespace zel {

inline std::uint64_t SwapBytes64(std::uint64_t w) {
#if defined(__GNUC__)
    return __builtin_bswap64(w);
#else
    w = (w & 0x00000000FFFFFFFFu) << 32 | w >> 32;
    w = (w & 0x0000FFFF0000FFFFu) << 16 | (w >> 16 & 0x0000FFFF0000FFFFu);
    return (w & 0x00FF00FF00FF00FFu) << 8 | (w >> 8 & 0x00FF00FF00FF00FFu);
#endif
}

inline std::uint64_t LoadBig64(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return w;
#else
    return SwapBytes64(w);
#endif
}

inline void StoreBig64(std::uint8_t* p, std::uint64_t w) {
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    w = SwapBytes64(w);
#endif
    std::memcpy(p, &w, sizeof w);
}

}  // namespace zel
