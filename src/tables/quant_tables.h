// Quality mapping, quantizer tables and the divisors of the fast DCT.
#pragma once

#include <array>
#include <cstdint>

namespace zel {

// Quantizer values and DCT divisors of one pass: table 0 luminance, table 1
// chrominance, each 64 entries in natural order.
struct QuantTableSet {
    std::int32_t tableCount = 0;                 // 1 (grey) or 2 (colour)
    std::array<std::uint8_t, 3> componentTable{};  // table of each component
    std::array<std::uint8_t, 128> quantValues{};   // 1 ... 255
    std::array<std::int32_t, 128> divisors{};      // at least 1
};

// Scale factors of the AAN forward DCT folded into the divisors:
// round(16384 * s(row) * s(col)), s(0) = 1, s(k) = sqrt(2) cos(k pi / 16).
extern const std::array<std::int32_t, 64> kAanScale;
// The library's own base tables, used for quality 1 and above.
extern const std::array<std::uint8_t, 64> kLumaBase;
extern const std::array<std::uint8_t, 64> kChromaBase;
// T.81 Tables K.1 and K.2, used unscaled for quality 0 and below.
extern const std::array<std::uint8_t, 64> kAnnexKLuma;
extern const std::array<std::uint8_t, 64> kAnnexKChroma;

// Maps a quality setting to the single-precision scale: -1 for quality 0
// and below, rising from 0.56 (quality 1) to 100 (quality 100 and above).
float QualityScale(std::int32_t quality);

// Fills quantValues and divisors of the first tableCount tables.
void BuildQuantTables(float scale, QuantTableSet& set);

}  // namespace zel
