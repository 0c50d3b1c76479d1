// The zig-zag sequence of ITU-T T.81 (Figure 5): entry k is the natural
// (row-major) index of the k-th coefficient in zig-zag order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zel {

inline constexpr std::array<std::uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Moves a mask of a block's coefficients from natural order to zig-zag order
// one row (byte) at a time: entry [row][byte] holds the zig-zag bits of that
// row's bits, so that a mask's eight entries ORed give it in zig-zag order.
struct ZigzagBits {
    std::uint64_t of[8][256];
};

constexpr ZigzagBits MakeZigzagBits() {
    std::uint8_t position[64] = {};
    for (int k = 0; k < 64; ++k) position[kZigzag[static_cast<std::size_t>(k)]] = static_cast<std::uint8_t>(k);
    ZigzagBits table{};
    for (int row = 0; row < 8; ++row) {
        for (int byte = 0; byte < 256; ++byte) {
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) {
                if ((byte >> i) & 1) bits |= std::uint64_t{1} << position[8 * row + i];
            }
            table.of[row][byte] = bits;
        }
    }
    return table;
}

}  // namespace zel
