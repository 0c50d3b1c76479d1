// Coding tables and pass set-up: the quality mapping, the quantizer values
// and DCT divisors, the Annex K Huffman tables with their canonical codes,
// the zig-zag order, the component layouts, the scan scripts and the
// initial sizes of the scan buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "stream/layout.h"
#include "stream/scan_state.h"
#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"
#include "tables/zigzag.h"

namespace {

using zel::QualityScale;

// ---------------------------------------------------------------------------
// Quality to scale

struct ScaleCase {
    std::int32_t quality;
    float scale;
};

// Each decimal below is the float the formula rounds to (for instance 3.56f
// is 3.559999942779541 and 0.56f is 0.5600000023841858), so equality is
// exact, not approximate.
constexpr ScaleCase kScaleCases[] = {
    {1, 0.56f},    {8, 0.98f},   {9, 1.04f},   {10, 1.1f},   {25, 2.0f},   {50, 3.5f},
    {51, 3.56f},   {75, 5.0f},   {76, 5.66f},  {78, 7.0f},   {89, 14.33f}, {90, 15.0f},
    {91, 23.0f},   {92, 32.0f},  {95, 57.0f},  {99, 91.0f},  {100, 100.0f},
    {0, -1.0f},    {-1, -1.0f},  {-100, -1.0f}, {std::numeric_limits<std::int32_t>::min(), -1.0f},
    {101, 100.0f}, {1000, 100.0f}, {std::numeric_limits<std::int32_t>::max(), 100.0f},
};

// The cases run past both ends of 1 to 100: 0 and below give -1, which no quality in the range
// maps to, and values above 100 are held at 100.
TEST(QualityScale, ReferenceValues) {
    for (const ScaleCase& c : kScaleCases) {
        EXPECT_EQ(QualityScale(c.quality), c.scale) << "quality " << c.quality;
    }
}

TEST(QualityScale, ExactSinglePrecisionValues) {
    EXPECT_EQ(static_cast<double>(QualityScale(51)), 3.559999942779541);
    EXPECT_EQ(static_cast<double>(QualityScale(1)), 0.5600000023841858);
    // The step is the float nearest 0.01, a little below it: at these
    // qualities n * h + c rounds to the float just under the decimal value,
    // where the double 0.01 would round to the one just above.
    EXPECT_EQ(static_cast<double>(QualityScale(20)), 1.6999999284744263);
    // 4.76f would be 4.760000228881836, one float higher than this, so a short literal as in
    // kScaleCases could not express the value.
    EXPECT_EQ(static_cast<double>(QualityScale(71)), 4.759999752044678);
}

TEST(QualityScale, RisesStrictlyFromOneToHundred) {
    for (std::int32_t q = 2; q <= 100; ++q) {
        EXPECT_LT(QualityScale(q - 1), QualityScale(q)) << "quality " << q;
    }
}

// ---------------------------------------------------------------------------
// Quantizer values and divisors

using Row = std::array<int, 8>;

// One quality with the values expected from it, in natural order, so that index k is the column.
// The divisors follow from the quantizers as (AAN factor * quantizer + 1024) >> 11: column 1 at
// quality 0 is (22725 * 11 + 1024) >> 11 = 122.
struct QuantCase {
    std::int32_t quality;
    Row luma;      // first row of table 0
    Row chroma;    // first row of table 1
    Row divisors;  // first row of the divisors of table 0
};

// The scaled rows fit (base + addend) / scale, cut, where the addend is scale - 1 without its
// fraction. At quality 75 the scale is 5 and the addend 4: base 10 gives 14 / 5 -> 2, while base
// 11 gives 15 / 5 = 3. At quality 50 the scale 3.5 gives an addend of 2, so base 16 becomes 18 /
// 3.5 -> 5.
constexpr QuantCase kQuantCases[] = {
    {0, {16, 11, 10, 16, 24, 40, 51, 61}, {17, 18, 24, 47, 99, 99, 99, 99},
     {128, 122, 105, 151, 192, 251, 221, 135}},
    {-7, {16, 11, 10, 16, 24, 40, 51, 61}, {17, 18, 24, 47, 99, 99, 99, 99},
     {128, 122, 105, 151, 192, 251, 221, 135}},
    {1, {17, 19, 23, 28, 35, 44, 55, 66}, {19, 26, 33, 41, 48, 55, 62, 69},
     {136, 211, 240, 263, 280, 277, 238, 146}},
    // Scale 1.04 is above 1 but its rounding addend is still 0: 13 / 1.04 = 12.5 -> 12.
    {9, {9, 10, 12, 15, 19, 24, 29, 35}, {10, 14, 18, 22, 25, 29, 33, 37},
     {72, 111, 125, 141, 152, 151, 126, 77}},
    // Scale exactly 2.0 gives addend 1: (11 + 1) / 2 = 6, not 11 / 2 = 5.
    {25, {5, 6, 7, 8, 10, 13, 16, 19}, {6, 8, 10, 12, 14, 16, 18, 20},
     {40, 67, 73, 75, 80, 82, 69, 42}},
    {50, {3, 3, 4, 5, 6, 7, 9, 11}, {3, 4, 6, 7, 8, 9, 10, 11},
     {24, 33, 42, 47, 48, 44, 39, 24}},
    {75, {2, 3, 3, 4, 4, 5, 7, 8}, {3, 3, 4, 5, 6, 7, 7, 8}, {16, 33, 31, 38, 32, 31, 30, 18}},
    {90, {1, 1, 1, 2, 2, 2, 3, 3}, {1, 1, 2, 2, 2, 3, 3, 3}, {8, 11, 10, 19, 16, 13, 13, 7}},
    {100, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {8, 11, 10, 9, 8, 6, 4, 2}},
    {101, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {8, 11, 10, 9, 8, 6, 4, 2}},
    {1000, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {8, 11, 10, 9, 8, 6, 4, 2}},
};

// tableCount is an input that BuildQuantTables reads, so it is set before the call.
zel::QuantTableSet Build(std::int32_t quality, std::int32_t tableCount) {
    zel::QuantTableSet set;
    set.tableCount = tableCount;
    zel::BuildQuantTables(QualityScale(quality), set);
    return set;
}

// googletest finds this by argument-dependent lookup, so it must share the namespace of QuantCase;
// without it a failure would print the case as raw bytes.
void PrintTo(const QuantCase& c, std::ostream* os) { *os << "quality " << c.quality; }

class QuantFirstRows : public ::testing::TestWithParam<QuantCase> {};

TEST_P(QuantFirstRows, MatchWorkedValues) {
    const QuantCase& c = GetParam();
    const zel::QuantTableSet set = Build(c.quality, 2);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(set.quantValues[k], c.luma[k]) << "luma column " << k;
        EXPECT_EQ(set.quantValues[64 + k], c.chroma[k]) << "chroma column " << k;
        EXPECT_EQ(set.divisors[k], c.divisors[k]) << "luma divisor column " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Qualities, QuantFirstRows, ::testing::ValuesIn(kQuantCases),
                         [](const ::testing::TestParamInfo<QuantCase>& p) {
                             // A test name cannot hold a minus sign, so it is spelled out: -7
                             // becomes minus7. Negating is defined as long as the smallest int32
                             // is not among the cases, and two cases of one quality would clash in
                             // name.
                             const std::int32_t q = p.param.quality;
                             std::string name = q < 0 ? "minus" : "q";
                             name += std::to_string(q < 0 ? -q : q);
                             return name;
                         });

// Row 7 covers entries 56 to 63, and 120 to 127 for table 1. With scale 3.5 and addend 2 the last
// base value, 100, gives 102 / 3.5 = 29.1, cut to 29.
TEST(QuantTables, LastRowsAtQualityFifty) {
    const zel::QuantTableSet set = Build(50, 2);
    const Row luma = {11, 13, 16, 18, 21, 24, 26, 29};
    const Row chroma = {11, 14, 16, 18, 21, 24, 26, 29};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(set.quantValues[56 + k], luma[k]) << "column " << k;
        EXPECT_EQ(set.quantValues[64 + 56 + k], chroma[k]) << "column " << k;
    }
}

// T.81 Tables K.1 and K.2 in natural order.
constexpr std::array<int, 64> kTableK1 = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kTableK2 = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// A scale of -1 is a marker rather than a divisor: the set then holds the Annex K tables
// themselves, which differ from the base tables that positive scales divide. Entry 0 is 16 here,
// where kLumaBase has 10.
TEST(QuantTables, QualityZeroAndBelowUseAnnexKUnscaled) {
    for (std::int32_t quality : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
        const zel::QuantTableSet set = Build(quality, 2);
        for (int k = 0; k < 64; ++k) {
            EXPECT_EQ(set.quantValues[k], kTableK1[k]) << "quality " << quality << " k " << k;
            EXPECT_EQ(set.quantValues[64 + k], kTableK2[k]) << "quality " << quality << " k " << k;
        }
    }
}

TEST(QuantTables, HundredAndAboveGiveAllOnes) {
    for (std::int32_t quality : {100, 101, 1000, std::numeric_limits<std::int32_t>::max()}) {
        const zel::QuantTableSet set = Build(quality, 2);
        for (int k = 0; k < 128; ++k) {
            EXPECT_EQ(set.quantValues[k], 1) << "quality " << quality << " entry " << k;
        }
    }
}

// Both base tables end in 100, their largest value, and quality 1 divides by 0.56: 100 / 0.56 =
// 178.57, cut to 178. A result of 179 would mean rounding instead of cutting.
TEST(QuantTables, QualityOneIsCoarsestWithMaximum178AtHighestFrequency) {
    const zel::QuantTableSet set = Build(1, 2);
    int largest = 0;
    for (int k = 0; k < 128; ++k) largest = std::max<int>(largest, set.quantValues[k]);
    EXPECT_EQ(largest, 178);
    EXPECT_EQ(set.quantValues[63], 178);
    EXPECT_EQ(set.quantValues[64 + 63], 178);
}

// The range bound is left to qualities from 1 on, since the Annex K values are pinned by a test of
// their own. The divisor bound covers the whole run, because nothing can be divided by a divisor
// of 0.
TEST(QuantTables, ScaledQualitiesStayWithinOneTo178AndDivisorsAtLeastOne) {
    for (std::int32_t quality = -2; quality <= 101; ++quality) {
        const zel::QuantTableSet set = Build(quality, 2);
        for (int k = 0; k < 128; ++k) {
            if (quality >= 1) {
                EXPECT_GE(set.quantValues[k], 1) << "quality " << quality << " entry " << k;
                EXPECT_LE(set.quantValues[k], 178) << "quality " << quality << " entry " << k;
            }
            EXPECT_GE(set.divisors[k], 1) << "quality " << quality << " entry " << k;
        }
    }
}

// 1247 is the smallest AAN factor, since s(7) is the smallest of the eight, and 1 is the smallest
// quantizer, so no divisor comes out lower. Without the added 1024 the shift would give 1247 >> 11
// = 0.
TEST(QuantTables, QuantizerOneAtHighestFrequencyStillGivesDivisorOne) {
    // (1247 * 1 + 1024) >> 11 = 1.
    const zel::QuantTableSet set = Build(100, 2);
    EXPECT_EQ(set.divisors[63], 1);
    EXPECT_EQ(set.divisors[64 + 63], 1);
}

TEST(QuantTables, GreyBuildsOnlyTableZeroFromLumaBase) {
    zel::QuantTableSet set;
    set.tableCount = 1;
    // Marker values that a build could not leave here by chance: at quality 50 the quantizers stay
    // below 30, and divisors are positive. Finding them untouched from entry 64 on shows that
    // tableCount = 1 stops the build after table 0.
    set.quantValues.fill(0xAB);
    set.divisors.fill(-5);
    zel::BuildQuantTables(QualityScale(50), set);
    const Row luma = {3, 3, 4, 5, 6, 7, 9, 11};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(set.quantValues[k], luma[k]) << "column " << k;
    for (int k = 64; k < 128; ++k) {
        EXPECT_EQ(set.quantValues[k], 0xAB) << "entry " << k;
        EXPECT_EQ(set.divisors[k], -5) << "entry " << k;
    }
}

TEST(QuantTables, BaseTables) {
    constexpr std::array<int, 64> luma = {
        10, 11, 13, 16, 20, 25, 31, 37, 11, 13, 16, 20, 25, 31, 37, 46,
        13, 16, 20, 25, 31, 37, 46, 55, 16, 20, 25, 31, 37, 46, 55, 64,
        20, 25, 31, 37, 46, 55, 64, 73, 25, 31, 37, 46, 55, 64, 73, 82,
        31, 37, 46, 55, 64, 73, 82, 90, 37, 46, 55, 64, 73, 82, 90, 100};
    constexpr std::array<int, 64> chroma = {
        11, 15, 19, 23, 27, 31, 35, 39, 11, 13, 16, 20, 25, 31, 37, 47,
        13, 16, 20, 25, 31, 37, 46, 55, 16, 20, 25, 31, 37, 46, 55, 64,
        20, 25, 31, 37, 46, 55, 64, 74, 25, 31, 37, 46, 55, 64, 73, 83,
        31, 37, 46, 55, 64, 73, 82, 91, 39, 47, 55, 64, 74, 83, 90, 100};
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(zel::kLumaBase[k], luma[k]) << "k " << k;
        EXPECT_EQ(zel::kChromaBase[k], chroma[k]) << "k " << k;
    }
}

// The AAN scale factors are round(16384 * s(row) * s(col)) with s(0) = 1 and
// s(k) = sqrt(2) cos(k pi / 16), computed here in double precision.
TEST(QuantTables, AanScaleFollowsItsFormula) {
    // s(4) is sqrt(2) * cos(pi / 4) = 1, so entries 0, 4, 32 and 36 are all 16384; entry 63, with
    // s(7) twice, comes to 1247.
    auto s = [](int k) {
        return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * std::numbers::pi / 16);
    };
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            EXPECT_EQ(zel::kAanScale[8 * row + col], std::lround(16384 * s(row) * s(col)))
                << "row " << row << ", column " << col;
        }
    }
}

// ---------------------------------------------------------------------------
// Zig-zag order

TEST(Zigzag, FollowsTheAntiDiagonals) {
    // Walk the anti-diagonals d = row + column, alternating direction: even
    // diagonals run from bottom-left to top-right, odd ones the other way.
    std::vector<int> expected;
    for (int d = 0; d < 15; ++d) {
        for (int i = 0; i <= d; ++i) {
            // i counts steps along the diagonal. For d = 1 the row goes 0, 1, giving entries 1 and
            // 8; for d = 2 it goes 2, 1, 0, giving 16, 9 and 2.
            const int row = d % 2 == 0 ? d - i : i;
            const int column = d - row;
            // From d = 8 on the diagonal reaches outside the block: d = 8, i = 0 is row 8, which
            // is skipped.
            if (row < 8 && column < 8) expected.push_back(8 * row + column);
        }
    }
    ASSERT_EQ(expected.size(), 64u);
    // Written out by hand, so that a walk in the mirrored direction, which would also yield 64
    // entries, cannot agree with an equally mirrored table.
    const int start[] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(zel::kZigzag[k], start[k]) << "position " << k;
    for (int k = 0; k < 64; ++k) EXPECT_EQ(zel::kZigzag[k], expected[k]) << "position " << k;
}

// ---------------------------------------------------------------------------
// Huffman tables

std::string Code(const zel::HuffmanTableSet& set, int table, int symbol) {
    // Lengths and codes are stored by position in the symbol list, not by symbol, so symbolIndex
    // has to be looked up first. Each table owns 256 entries, hence 256 * table.
    const int position = set.symbolIndex[256 * table + symbol];
    const int length = set.codeLengths[256 * table + position];
    const int code = set.codes[256 * table + position];
    std::string bits;
    // Written from the highest bit of the code's length down, which keeps leading zeros: code 0 of
    // length 2 becomes "00", where the number alone would not tell the length.
    for (int i = length - 1; i >= 0; --i) bits += ((code >> i) & 1) != 0 ? '1' : '0';
    return bits;
}

// A DC and an AC set built together. The count goes into both before BuildHuffmanTables, which
// builds that many tables in each; with 1, table 1 stays empty.
struct HuffmanSets {
    zel::HuffmanTableSet dc, ac;
    explicit HuffmanSets(std::int32_t tables) {
        dc.tableCount = tables;
        ac.tableCount = tables;
        zel::BuildHuffmanTables(dc, ac);
    }
};

// For AC tables the symbol packs a run of zeros in the high four bits and a size in the low four:
// 0x11 is one zero before a one-bit value, 0x00 ends the block and 0xF0 skips sixteen zeros.
struct CodeCase {
    bool ac;
    int table;
    int symbol;
    const char* code;
};

// Codes of T.81 Tables K.3 to K.6.
constexpr CodeCase kCodeCases[] = {
    {false, 0, 0, "00"},        {false, 0, 1, "010"},       {false, 0, 2, "011"},
    {false, 0, 3, "100"},       {false, 0, 4, "101"},       {false, 0, 5, "110"},
    {false, 0, 6, "1110"},      {false, 0, 7, "11110"},     {false, 0, 8, "111110"},
    {false, 0, 9, "1111110"},   {false, 0, 10, "11111110"}, {false, 0, 11, "111111110"},
    {false, 1, 0, "00"},        {false, 1, 1, "01"},        {false, 1, 2, "10"},
    {false, 1, 3, "110"},       {false, 1, 11, "11111111110"},
    {true, 0, 0x01, "00"},      {true, 0, 0x02, "01"},      {true, 0, 0x03, "100"},
    {true, 0, 0x00, "1010"},    {true, 0, 0x11, "1100"},    {true, 0, 0xF0, "11111111001"},
    {true, 0, 0xF1, "1111111111110101"},                    {true, 0, 0xFA, "1111111111111110"},
    {true, 1, 0x00, "00"},      {true, 1, 0x01, "01"},      {true, 1, 0x02, "100"},
    {true, 1, 0x03, "1010"},    {true, 1, 0x11, "1011"},    {true, 1, 0xF0, "1111111010"},
    {true, 1, 0xFA, "1111111111111110"},
};

TEST(HuffmanTables, DerivedCodesOfAnnexKTables) {
    const HuffmanSets sets(2);
    for (const CodeCase& c : kCodeCases) {
        const zel::HuffmanTableSet& set = c.ac ? sets.ac : sets.dc;
        EXPECT_EQ(Code(set, c.table, c.symbol), c.code)
            << (c.ac ? "AC" : "DC") << " table " << c.table << " symbol 0x" << std::hex
            << c.symbol;
    }
}

// The expected outline of one table. bits[l] counts the codes of length l + 1, and the sixteen
// counts add up to symbolCount: DC table 0 has 1 + 5 + 6 * 1 = 12.
struct TableShape {
    bool ac;
    int table;
    int symbolCount;
    std::array<int, 16> bits;
};

constexpr TableShape kShapes[] = {
    {false, 0, 12, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
    {false, 1, 12, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
    {true, 0, 162, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125}},
    {true, 1, 162, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119}},
};

TEST(HuffmanTables, CountsIndexAndCodeShape) {
    const HuffmanSets sets(2);
    for (const TableShape& shape : kShapes) {
        SCOPED_TRACE(std::string(shape.ac ? "AC" : "DC") + " table " +
                     std::to_string(shape.table));
        const zel::HuffmanTableSet& set = shape.ac ? sets.ac : sets.dc;
        const int t = shape.table;
        EXPECT_EQ(set.symbolCount[t], shape.symbolCount);
        for (int l = 0; l < 16; ++l)
            EXPECT_EQ(set.bits[16 * t + l], shape.bits[l]) << "length " << l + 1;

        std::vector<std::string> codes;
        for (int i = 0; i < set.symbolCount[t]; ++i) {
            const int v = set.huffval[256 * t + i];
            // symbolIndex inverts huffval.
            EXPECT_EQ(set.symbolIndex[256 * t + v], i) << "symbol " << v;
            const int length = set.codeLengths[256 * t + i];
            const int code = set.codes[256 * t + i];
            ASSERT_GE(length, 1);
            ASSERT_LE(length, 16);
            EXPECT_LT(code, 1 << length) << "position " << i;
            // JPEG never assigns a code of all 1 bits; at length 2, for one, 11 is left as the
            // start of longer codes.
            EXPECT_NE(code, (1 << length) - 1) << "all-ones code at position " << i;
            // Canonical codes are handed out shortest first, so lengths may repeat but not fall.
            if (i > 0) {
                EXPECT_GE(length, set.codeLengths[256 * t + i - 1]) << "position " << i;
            }
            codes.push_back(Code(set, t, v));
        }
        // No code is a prefix of another, or the decoder could not tell them apart.
        for (std::size_t a = 0; a < codes.size(); ++a) {
            // Takes each ordered pair, so either code may be the shorter one. Equal lengths are
            // compared too, which also catches one code given to two symbols.
            for (std::size_t b = 0; b < codes.size(); ++b) {
                if (a != b && codes[b].size() >= codes[a].size()) {
                    EXPECT_NE(codes[b].compare(0, codes[a].size(), codes[a]), 0)
                        << codes[a] << " is a prefix of " << codes[b];
                }
            }
        }
    }
}

TEST(HuffmanTables, DcTablesHoldCategoriesInOrder) {
    const HuffmanSets sets(2);
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 12; ++i) EXPECT_EQ(sets.dc.huffval[256 * t + i], i) << "table " << t;
    }
}

// In progressive JPEG the AC symbols 0x10 to 0xE0 with a low half of 0 announce a run of blocks
// whose band has ended. These tables have no codes for them, so a coder using them has to write
// 0x00 for each block that ends early.
TEST(HuffmanTables, AcTablesHoldNoEndOfBandRunBesidesEob) {
    const HuffmanSets sets(2);
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < sets.ac.symbolCount[t]; ++i) {
            const int v = sets.ac.huffval[256 * t + i];
            if ((v & 0x0F) == 0) {
                EXPECT_TRUE(v == 0x00 || v == 0xF0) << "table " << t << " symbol " << v;
            }
        }
    }
}

TEST(HuffmanTables, GreyBuildsOnlyTheLuminanceTables) {
    const HuffmanSets grey(1);
    EXPECT_EQ(grey.dc.symbolCount[0], 12);
    EXPECT_EQ(grey.ac.symbolCount[0], 162);
    // These two symbols tell the tables apart: symbol 1 would be 01 in K.4, and 0x00 would be 00
    // in K.6.
    EXPECT_EQ(Code(grey.dc, 0, 1), "010");   // K.3, not K.4
    EXPECT_EQ(Code(grey.ac, 0, 0x00), "1010");  // K.5, not K.6
    EXPECT_EQ(grey.dc.symbolCount[1], 0);
    EXPECT_EQ(grey.ac.symbolCount[1], 0);
    for (int l = 0; l < 16; ++l) {
        EXPECT_EQ(grey.dc.bits[16 + l], 0);
        EXPECT_EQ(grey.ac.bits[16 + l], 0);
    }
}

// Calls the derivation by itself, on the length counts of DC table 0. The output arrays hold 16
// entries for 12 symbols, and the last four keep their fill values if the count is respected.
TEST(HuffmanTables, DeriveCodesFillsOnlySymbolCountEntries) {
    const std::uint8_t bits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    std::array<std::uint8_t, 16> lengths;
    std::array<std::int32_t, 16> codes;
    lengths.fill(0xEE);
    codes.fill(-1);
    zel::DeriveHuffmanCodes(bits, lengths.data(), codes.data(), 12);
    // The code goes up by 1 for each symbol and is shifted left when the length grows: 00, then 01
    // shifted to 010, on to 110, then 111 shifted to 1110.
    const int expectedCodes[12] = {0b00, 0b010, 0b011, 0b100, 0b101, 0b110,
                                   0b1110, 0b11110, 0b111110, 0b1111110, 0b11111110,
                                   0b111111110};
    const int expectedLengths[12] = {2, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(codes[i], expectedCodes[i]) << "position " << i;
        EXPECT_EQ(lengths[i], expectedLengths[i]) << "position " << i;
    }
    for (int i = 12; i < 16; ++i) {
        EXPECT_EQ(codes[i], -1) << "position " << i;
        EXPECT_EQ(lengths[i], 0xEE) << "position " << i;
    }
}

// ---------------------------------------------------------------------------
// Component layouts

struct LayoutCase {
    const char* name;
    std::int32_t samplingCode;
    std::int32_t components;
    // Factors and blocks per component, blocks being h * v. Grey cases fill in the first entry
    // alone; the test reads no further than components.
    std::array<int, 3> h, v, blocks;
    int mcuBlockCount;
    int mcuSide;
};

// Colour440 has two chroma blocks side by side for four luma blocks, 4 + 2 + 2 = 8 in all. Grey
// ends at one 8 by 8 block under each of the three codes, since a single component has nothing to
// be sub-sampled against.
constexpr LayoutCase kLayouts[] = {
    {"Colour420", 0x221111, 3, {2, 1, 1}, {2, 1, 1}, {4, 1, 1}, 6, 16},
    {"Colour440", 0x222121, 3, {2, 2, 2}, {2, 1, 1}, {4, 2, 2}, 8, 16},
    {"Colour444", 0x222222, 3, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 3, 8},
    {"Grey420", 0x221111, 1, {1}, {1}, {1}, 1, 8},
    {"Grey440", 0x222121, 1, {1}, {1}, {1}, 1, 8},
    {"Grey444", 0x222222, 1, {1}, {1}, {1}, 1, 8},
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// The fixture has the name of the library type under test, so inside the tests the type has to be
// written zel::ComponentLayout; the bare name means the fixture.
class ComponentLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ComponentLayout, FactorsBlocksAndMcuSize) {
    const LayoutCase& c = GetParam();
    zel::ComponentLayout context;
    ASSERT_TRUE(zel::SetComponentLayout(c.samplingCode, c.components, context));
    EXPECT_EQ(context.components, c.components);
    for (int j = 0; j < c.components; ++j) {
        EXPECT_EQ(context.hSampling[j], c.h[j]) << "component " << j;
        EXPECT_EQ(context.vSampling[j], c.v[j]) << "component " << j;
        EXPECT_EQ(context.componentBlockCount[j], c.blocks[j]) << "component " << j;
    }
    EXPECT_EQ(context.mcuBlockCount, c.mcuBlockCount);
    EXPECT_EQ(context.mcuWidth, c.mcuSide);
    EXPECT_EQ(context.mcuHeight, c.mcuSide);
    // McuHeightOf answers from the code and the count without a layout, so it has to agree with
    // what SetComponentLayout stores.
    EXPECT_EQ(zel::McuHeightOf(c.samplingCode, c.components), c.mcuSide);
}

INSTANTIATE_TEST_SUITE_P(Codes, ComponentLayout, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& p) {
                             return std::string(p.param.name);
                         });

// Pairs an unknown code with a valid count, or a known code with an invalid count, so either one
// alone has to cause the refusal.
TEST(ComponentLayoutRefused, UnknownCodeOrComponentCount) {
    const std::pair<std::int32_t, std::int32_t> refused[] = {
        {0x111111, 3}, {0x211111, 1}, {0, 1}, {0x221111, 2}, {0x222222, 0},
        {0x222121, 4}, {0x221111, -1}};
    for (const auto& [code, components] : refused) {
        zel::ComponentLayout context;
        EXPECT_FALSE(zel::SetComponentLayout(code, components, context))
            << std::hex << code << " with " << std::dec << components;
        EXPECT_EQ(zel::McuHeightOf(code, components), 0);
    }
}

// ---------------------------------------------------------------------------
// Scan scripts

struct ScanDef {
    std::array<int, 3> members;  // 1 when the component takes part
    // First and last coefficient of the band in zig-zag order, both included; 0 to 0 is the DC
    // scan.
    int ss, se;
};

// The scans expected for one component count and progression. tables is the count that the
// quantizer set and both Huffman sets should end up with.
struct ScriptCase {
    const char* name;
    std::int32_t components;
    std::int32_t progression;
    int tables;
    std::vector<ScanDef> scans;
};

// JPEG lets a progressive scan carry several components for the DC band alone, so colour takes one
// common DC scan and three AC scans for each band: 1 + 3 + 3 = 7. The bands 1 to 34 and 35 to 63
// cover the 63 AC coefficients without a gap or an overlap.
const ScriptCase kScripts[] = {
    {"GreySequential", 1, 0, 1, {{{1, 0, 0}, 0, 63}}},
    {"ColourSequential", 3, 0, 2, {{{1, 1, 1}, 0, 63}}},
    {"GreyProgressive", 1, 1, 1, {{{1, 0, 0}, 0, 0}, {{1, 0, 0}, 1, 34}, {{1, 0, 0}, 35, 63}}},
    {"ColourProgressive",
     3,
     1,
     2,
     {{{1, 1, 1}, 0, 0},
      {{1, 0, 0}, 1, 34},
      {{0, 1, 0}, 1, 34},
      {{0, 0, 1}, 1, 34},
      {{1, 0, 0}, 35, 63},
      {{0, 1, 0}, 35, 63},
      {{0, 0, 1}, 35, 63}}},
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class ScanScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScanScript, ScansBandsTablesAndSelectors) {
    const ScriptCase& c = GetParam();
    zel::ScanScript context;
    zel::QuantTableSet quant;
    zel::HuffmanTableSet dc, ac;
    // Besides the script, the call sets the table counts that the quantizer and Huffman builders
    // read, so it has to run before them.
    ASSERT_TRUE(zel::SetScanScript(c.components, c.progression, context, quant, dc, ac));
    ASSERT_EQ(context.scanCount, c.scans.size());
    EXPECT_EQ(quant.tableCount, c.tables);
    EXPECT_EQ(dc.tableCount, c.tables);
    EXPECT_EQ(ac.tableCount, c.tables);
    EXPECT_EQ(quant.componentTable[0], 0);
    if (c.components == 3) {
        EXPECT_EQ(quant.componentTable[1], 1);
        EXPECT_EQ(quant.componentTable[2], 1);
    }
    for (std::size_t s = 0; s < c.scans.size(); ++s) {
        SCOPED_TRACE("scan " + std::to_string(s));
        EXPECT_EQ(context.scanSs[s], c.scans[s].ss);
        EXPECT_EQ(context.scanSe[s], c.scans[s].se);
        // Zero for both means no successive approximation: each coefficient is sent at full
        // precision in one scan.
        EXPECT_EQ(context.scanAh[s], 0);
        EXPECT_EQ(context.scanAl[s], 0);
        for (int j = 0; j < c.components; ++j) {
            EXPECT_EQ(context.scanComponents[j][s] != 0, c.scans[s].members[j] != 0)
                << "component " << j;
            // Set in every scan, also where the component takes no part.
            EXPECT_EQ(context.dcTableSelector[j][s], j == 0 ? 0 : 1) << "component " << j;
            EXPECT_EQ(context.acTableSelector[j][s], j == 0 ? 0 : 1) << "component " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ScanScript, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<ScriptCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(ScanScriptRefused, UnknownComponentsOrProgression) {
    const std::pair<std::int32_t, std::int32_t> refused[] = {
        {1, 2}, {3, 2}, {1, -1}, {3, -1}, {2, 0}, {0, 0}, {4, 1}};
    for (const auto& [components, progression] : refused) {
        zel::ScanScript context;
        zel::QuantTableSet quant;
        zel::HuffmanTableSet dc, ac;
        EXPECT_FALSE(zel::SetScanScript(components, progression, context, quant, dc, ac))
            << components << " components, progression " << progression;
    }
}

// ---------------------------------------------------------------------------
// Scan buffers

struct BufferCase {
    const char* name;
    std::int32_t samplingCode;
    std::int32_t components;
    std::int32_t progression;
    std::uint32_t lines, width;
    std::vector<std::size_t> sizes;  // per scan
};

// The sizes fit lines * width * e / 64, held between kMaxBlockBytes and 1 MiB. For grey
// progressive at 1600 pixels, e = 66 gives 1600 * 66 / 64 = 1650, and the three scans together
// take 8000 bytes, 5 a pixel.
const BufferCase kBufferCases[] = {
    // e = 192 for a grey sequential scan: 16 * 100 * 192 / 64 = 4800, 3 bytes a pixel.
    {"GreySequential", 0x221111, 1, 0, 16, 100, {4800}},
    // e = 448: 7 bytes a pixel.
    {"ColourSequential", 0x221111, 3, 0, 16, 100, {11200}},
    // e = 66, 132, 122.
    {"GreyProgressive", 0x222222, 1, 1, 16, 100, {1650, 3300, 3050}},
    // e = 70, then 132 three times, then 122 three times.
    {"ColourProgressive", 0x221111, 3, 1, 16, 100, {1750, 3300, 3300, 3300, 3050, 3050, 3050}},
    // An estimate of 3 bytes still leaves room for one worst-case block.
    {"OnePixelIsRaisedToOneBlock", 0x221111, 1, 0, 1, 1, {zel::kMaxBlockBytes}},
    // 4096 * 4096 * 192 / 64 = 48 MiB is capped at 1 MiB; the buffer grows past it.
    {"LargePassIsCapped", 0x221111, 1, 0, 4096, 4096, {std::size_t{1} << 20}},
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class ScanBufferSize : public ::testing::TestWithParam<BufferCase> {};

TEST_P(ScanBufferSize, InitialSizePerScan) {
    const BufferCase& c = GetParam();
    zel::ComponentLayout layout;
    zel::ScanScript context;
    zel::QuantTableSet quant;
    zel::HuffmanTableSet dc, ac;
    ASSERT_TRUE(zel::SetComponentLayout(c.samplingCode, c.components, layout));
    ASSERT_TRUE(zel::SetScanScript(c.components, c.progression, context, quant, dc, ac));
    ASSERT_EQ(context.scanCount, c.sizes.size());
    for (std::uint32_t s = 0; s < context.scanCount; ++s) {
        EXPECT_EQ(zel::InitialScanBufferSize(context, layout.components, s, c.lines, c.width),
                  c.sizes[s])
            << "scan " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Passes, ScanBufferSize, ::testing::ValuesIn(kBufferCases),
                         [](const ::testing::TestParamInfo<BufferCase>& p) {
                             return std::string(p.param.name);
                         });

// Drives ReserveRoom on scan 0 from both sides of its limit. scanBytePos is the index of the byte
// being filled, so the room left is size - scanBytePos, and growth is due when that falls below
// kMaxBlockBytes.
TEST(ScanBufferRoom, GrowsOnlyWhenLessThanOneBlockIsLeftAndKeepsContents) {
    zel::ScanState context;
    context.scanBuffer[0].Allocate(zel::kMaxBlockBytes, true);
    // Marks the first byte, so that a buffer enlarged without copying shows.
    context.scanBuffer[0].data()[0] = 0x5A;

    // Exactly one worst-case block of room: nothing to do.
    context.scanBytePos[0] = 0;
    zel::ReserveRoom(context, 0);
    EXPECT_EQ(context.scanBuffer[0].size(), zel::kMaxBlockBytes);

    // One byte short: the buffer grows to hold a whole block past the byte
    // being filled, and the coded bytes survive the move.
    context.scanBytePos[0] = 1;
    zel::ReserveRoom(context, 0);
    // A lower bound, since how far the buffer grows beyond the need is left open.
    EXPECT_GE(context.scanBuffer[0].size(), 1 + zel::kMaxBlockBytes);
    EXPECT_EQ(context.scanBuffer[0].data()[0], 0x5A);
}

}  // namespace
