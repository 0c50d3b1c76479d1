/*
 * Turns a quality setting into the quantizer values of a pass and the divisors its forward DCT
 * needs. QualityScale maps the setting to a float, and BuildQuantTables takes that float: a
 * positive scale divides the library's base tables, while -1 selects the Annex K tables as they
 * are. Each divisor is then derived from the final quantizer value, so the two arrays of a set
 * stay in step. The caller sets tableCount before the build.
 */
#include "tables/quant_tables.h"

#include <cmath>

namespace zel {

const std::array<std::int32_t, 64> kAanScale = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,
    22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270,
    21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906,
    19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315,
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,
    12873, 17855, 16819, 15137, 12873, 10114, 6967,  3552,
    8867,  12299, 11585, 10426, 8867,  6967,  4799,  2446,
    4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247};

const std::array<std::uint8_t, 64> kLumaBase = {
    10, 11, 13, 16, 20, 25, 31, 37,
    11, 13, 16, 20, 25, 31, 37, 46,
    13, 16, 20, 25, 31, 37, 46, 55,
    16, 20, 25, 31, 37, 46, 55, 64,
    20, 25, 31, 37, 46, 55, 64, 73,
    25, 31, 37, 46, 55, 64, 73, 82,
    31, 37, 46, 55, 64, 73, 82, 90,
    37, 46, 55, 64, 73, 82, 90, 100};

const std::array<std::uint8_t, 64> kChromaBase = {
    11, 15, 19, 23, 27, 31, 35, 39,
    11, 13, 16, 20, 25, 31, 37, 47,
    13, 16, 20, 25, 31, 37, 46, 55,
    16, 20, 25, 31, 37, 46, 55, 64,
    20, 25, 31, 37, 46, 55, 64, 74,
    25, 31, 37, 46, 55, 64, 73, 83,
    31, 37, 46, 55, 64, 73, 82, 91,
    39, 47, 55, 64, 74, 83, 90, 100};

const std::array<std::uint8_t, 64> kAnnexKLuma = {
    16, 11, 10, 16, 24,  40,  51,  61,
    12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,
    14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,
    24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101,
    72, 92, 95, 98, 112, 100, 103, 99};

const std::array<std::uint8_t, 64> kAnnexKChroma = {
    17, 18, 24, 47, 99, 99, 99, 99,
    18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99,
    47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99};

float QualityScale(std::int32_t quality) {
    // The step constant is the float nearest 0.01; n * h plus the band's
    // offset is exact in double and rounded once to float.
    const double h = static_cast<double>(0.01f);
    // The sign is the signal: BuildQuantTables tests only for a scale above zero, so every result
    // below this line must stay positive.
    if (quality <= 0) return -1.0f;
    if (quality <= 50) return static_cast<float>(6.0 * quality * h + 0.5);
    if (quality <= 75) return static_cast<float>(6.0 * (quality - 50) * h + 3.5);
    if (quality <= 90) {
        // The product is cut to a whole number of hundredths: quality 76 gives n = 66 and 5.66,
        // quality 90 gives n = 1000 and 15.0, where the next band starts.
        const std::int32_t k = quality - 75;
        const auto n = static_cast<std::int32_t>(k * static_cast<double>(66.66667f));
        return static_cast<float>(n * h + 5.0);
    }
    if (quality <= 100) {
        const std::int32_t k = quality - 90;
        // Here whole units are cut: quality 91 gives n = 8 and 23, quality 100 gives 85 and 100.
        const auto n = static_cast<std::int32_t>(k * 8.5);
        return static_cast<float>(n) + 15.0f;
    }
    return 100.0f;
}

void BuildQuantTables(float scale, QuantTableSet& set) {
    const std::array<std::uint8_t, 64>* bases[2];
    if (scale > 0.0f) {
        bases[0] = &kLumaBase;
        bases[1] = &kChromaBase;
    } else {
        bases[0] = &kAnnexKLuma;
        bases[1] = &kAnnexKChroma;
    }
    // Makes the truncating division below round up for whole scales. At scale 100 the addend is
    // 99, so bases 10 to 100 all give 1.
    const std::int32_t addend =
        scale >= 1.0f ? static_cast<std::int32_t>(static_cast<double>(scale) - 1.0) : 0;
    for (std::int32_t t = 0; t < set.tableCount && t < 2; ++t) {
        for (int k = 0; k < 64; ++k) {
            std::int32_t q = (*bases[t])[k];
            if (scale > 0.0f) {
                const double x = std::trunc((q + addend) / static_cast<double>(scale));
                q = x > 255.0 ? 255 : (x < 1.0 ? 1 : static_cast<std::int32_t>(x));
            }
            set.quantValues[64 * t + k] = static_cast<std::uint8_t>(q);
            // Rounded shift from 14 fractional bits to 3: scale 16384 with q = 16 gives 128. The
            // smallest case, 1247 with q = 1, still gives 1, so no divisor is zero.
            set.divisors[64 * t + k] = (kAanScale[k] * q + 1024) >> 11;
        }
    }
}

}  // namespace zel
