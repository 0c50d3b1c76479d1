// Whether any of the eight bytes of a word is 0xFF: the byte a JPEG stream
// follows with a stuffed zero. With SSE2 one byte compare and its mask;
// without, the test of a word for a zero byte, on its complement:
// subtracting 1 from every byte sets the top bit of each zero byte (and of a
// 1 byte above one, through the borrow), and the AND with the word keeps
// only top bits of bytes whose complement had it clear. A bit survives only
// when some byte of the complement is zero, so both forms are exact.
//
// Internal linkage, as in aan_dct-inl.h: each file takes a copy built for
// its own instruction set (the block coder's builds among them).
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {
namespace {

inline bool HasFFByte(std::uint64_t word) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_set_epi64x(0, static_cast<long long>(word));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(-1))) != 0;
#else
    return ((~word - 0x0101010101010101u) & word & 0x8080808080808080u) != 0;
#endif
}

}  // namespace
}  // namespace zel
