// Quotient rounded up, for counts of blocks, MCUs and rows.
#pragma once

#include <cstdint>

namespace zel {

inline std::uint32_t CeilDiv(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>((a + b - 1) / b);
}

}  // namespace zel
