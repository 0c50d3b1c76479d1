// Whether any of the eight bytes of a word is 0xFF: the byte a JPEG stream
// follows with a stuffed zero. The test of a word for a zero byte, on its
// complement: subtracting 1 from every byte sets the top bit of each zero
// byte (and of a 1 byte above one, through the borrow), and the AND with
// the word keeps only top bits of bytes whose complement had it clear. A
// bit survives only when some byte of the complement is zero, so the
// answer is exact either way.
//
// Internal linkage, as in aan_dct-inl.h: the block coder's builds for each
// instruction set take their own copy.
#pragma once

#include <cstdint>

namespace zel {
namespace {

inline bool HasFFByte(std::uint64_t word) {
    return ((~word - 0x0101010101010101u) & word & 0x8080808080808080u) != 0;
}

}  // namespace
}  // namespace zel
