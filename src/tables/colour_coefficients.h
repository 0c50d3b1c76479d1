// Fixed-point coefficients of the conversion from RGB to YCbCr, with 16
// fractional bits: Y = (kYr R + kYg G + kYb B) >> 16, and Cb, Cr the same
// with their own three coefficients and kChromaOffset (128 << 16) added.
// The reference's tables (BuildColorTables) and every colour kernel take
// them from here.
#pragma once

#include <cstdint>

namespace zel {

inline constexpr std::int32_t kYr = 19596, kYg = 38469, kYb = 7470;
inline constexpr std::int32_t kCbR = -11059, kCbG = -21709, kCbB = 32768;
inline constexpr std::int32_t kCrR = 32768, kCrG = -27439, kCrB = -5328;
inline constexpr std::int32_t kChromaOffset = 8388608;

}  // namespace zel
