// Bit packing with byte stuffing and Huffman coding of blocks. Expected bit
// strings are spelled out from the Annex K code tables, so a coder fault
// cannot hide behind a second run of the same coder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "stages/block_coder.h"
#include "stream/layout.h"
#include "stream/scan_state.h"
#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"
#include "tables/zigzag.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The tests call the coder without reserving room first, so one buffer must hold whatever a test
// writes. The longest block case, EveryAcNonZero, takes 2 + 63 * 3 = 191 bits, about 24 bytes.
constexpr std::size_t kBufferSize = 4096;

// A scan state with one scan buffer per scan of the script, filled with
// junk except its first byte, as the pass set-up leaves it: the coder must
// clear every new byte itself.
struct Coder {
    zel::ComponentLayout layout;
    zel::ScanScript script;
    zel::ScanState state;
    zel::QuantTableSet quant;
    zel::HuffmanTableSet dc, ac;

    // The order matters: SetScanScript fills the script and the table sets, BuildHuffmanTables
    // then works on those sets, and the loop needs the script's scanCount. The checks are EXPECT,
    // so a refused parameter is reported but the constructor still runs on.
    Coder(std::int32_t components, std::int32_t progression) {
        EXPECT_TRUE(zel::SetComponentLayout(0x221111, components, layout));
        EXPECT_TRUE(zel::SetScanScript(components, progression, script, quant, dc, ac));
        zel::BuildHuffmanTables(dc, ac);
        for (std::uint32_t s = 0; s < script.scanCount; ++s) {
            state.scanBuffer[s].Allocate(kBufferSize, false);
            // 0xEE has its top bits set, so a coder that merged bits into a byte it had not
            // cleared would leave stray ones for Bits or the byte comparisons to find.
            std::fill_n(state.scanBuffer[s].data(), kBufferSize, std::uint8_t{0xEE});
            // No byte is completed before the first one, so nothing in the coder would clear it:
            // it has to start at 0.
            state.scanBuffer[s].data()[0] = 0;
        }
    }

    const std::uint8_t* Buffer(std::uint32_t s) const { return state.scanBuffer[s].data(); }

    // The coded bits of scan s: every complete byte with its stuffed zero
    // taken out, then the used bits of the byte being filled.
    std::string Bits(std::uint32_t s) const {
        std::string bits;
        const std::uint8_t* b = Buffer(s);
        // scanBytePos is the index of the byte being filled, so the bytes below it are complete
        // and the one at it is partial.
        const std::int32_t end = state.scanBytePos[s];
        for (std::int32_t i = 0; i < end; ++i) {
            for (int k = 7; k >= 0; --k) bits += ((b[i] >> k) & 1) != 0 ? '1' : '0';
            if (b[i] == 0xFF) {
                // Stuffing must already be done when a byte completes, so even an 0xFF completed
                // last has its zero below the partial byte. The check does not stop the helper,
                // and the read of b[i + 1] below then lands on the partial byte.
                EXPECT_LT(i + 1, end) << "0xFF without its stuffed byte";
                EXPECT_EQ(b[i + 1], 0x00) << "byte after 0xFF at " << i;
                // The stuffed zero is skipped so that the string holds only code and extra bits,
                // comparable with the spelled-out tables.
                ++i;
            }
        }
        const int used = state.scanBitPos[s];
        // With 3 bits used, k takes 7, 6 and 5. With none used the loop does not run, and the
        // check below uses the mask 0xFF, so the whole new byte must be 0.
        for (int k = 7; k >= 8 - used; --k) bits += ((b[end] >> k) & 1) != 0 ? '1' : '0';
        // The unused low bits of the byte being filled are 0.
        EXPECT_EQ(b[end] & ((1 << (8 - used)) - 1), 0) << "partial byte " << int{b[end]};
        return bits;
    }
};

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// ---------------------------------------------------------------------------
// Bit packing

struct PutBitsCase {
    const char* name;
    std::uint8_t carriedByte;  // partial byte in place before the calls
    std::int32_t carriedBits;
    std::vector<std::pair<std::uint32_t, std::int32_t>> calls;  // value, length
    Bytes bytes;               // buffer up to and including the byte being filled
    // Expected position after the calls. bytePos indexes the byte being filled and bitPos counts
    // its used bits, so each case's bytes has bytePos + 1 entries.
    std::int32_t bytePos, bitPos;
};

// SixteenBitsSpanThreeBytes traced: 1010 and the first four ones make 0xAF, the next eight ones
// make 0xFF, which gets its zero, and the last four ones leave 0xF0 with 4 bits used, at index 3.
// In ContinuesACarriedPartialByte the carried 101 and five ones give 0xBF, then a single one gives
// 0x80.
const PutBitsCase kPutBitsCases[] = {
    {"EightBitsCompleteAByte", 0, 0, {{0xA5, 8}}, {0xA5, 0x00}, 1, 0},
    {"TwoCallsEndOnTheBoundary", 0, 0, {{0b101, 3}, {0b10011, 5}}, {0xB3, 0x00}, 1, 0},
    {"PartialByteKeepsHighBits", 0, 0, {{0b1, 1}, {0b01, 2}}, {0xA0}, 0, 3},
    {"CompletedFFIsStuffed", 0, 0, {{0xFF, 8}}, {0xFF, 0x00, 0x00}, 2, 0},
    {"FFCompletedAcrossCalls", 0, 0, {{0b111, 3}, {0b11111, 5}}, {0xFF, 0x00, 0x00}, 2, 0},
    {"SixteenBitsSpanThreeBytes",
     0,
     0,
     {{0b1010, 4}, {0xFFFF, 16}},
     {0xAF, 0xFF, 0x00, 0xF0},
     3,
     4},
    {"SixteenAlignedBits", 0, 0, {{0xABCD, 16}}, {0xAB, 0xCD, 0x00}, 2, 0},
    {"TwoFFBytesInOneCall", 0, 0, {{0xFFFF, 16}}, {0xFF, 0x00, 0xFF, 0x00, 0x00}, 4, 0},
    {"SevenOnesStayPartialAndUnstuffed", 0, 0, {{0x7F, 7}}, {0xFE}, 0, 7},
    {"SevenOnesThenAZero", 0, 0, {{0x7F, 7}, {0, 1}}, {0xFE, 0x00}, 1, 0},
    {"SevenOnesThenAOne", 0, 0, {{0x7F, 7}, {1, 1}}, {0xFF, 0x00, 0x00}, 2, 0},
    {"OnlyTheLowBitsOfTheValue", 0, 0, {{0xFFF5, 4}}, {0x50}, 0, 4},
    {"ZeroOrNegativeLengthWritesNothing", 0, 0, {{0xFF, 0}, {0xFF, -3}}, {0x00}, 0, 0},
    {"ContinuesACarriedPartialByte", 0xA0, 3, {{0b11111, 5}, {0b1, 1}}, {0xBF, 0x80}, 1, 1},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type. Without it a failure would print the struct as raw bytes.
void PrintTo(const PutBitsCase& c, std::ostream* os) { *os << c.name; }

class PutBitsTest : public ::testing::TestWithParam<PutBitsCase> {};

TEST_P(PutBitsTest, PacksMostSignificantFirstWithStuffing) {
    const PutBitsCase& c = GetParam();
    Coder coder(1, 0);
    std::uint8_t* buffer = coder.state.scanBuffer[0].data();
    buffer[0] = c.carriedByte;
    // The carried byte and its bit count go in together, and the cases keep the unused low bits
    // clear: 0xA0 with 3 bits is 101 followed by five zeros.
    coder.state.scanBitPos[0] = c.carriedBits;
    for (const auto& [value, length] : c.calls) zel::PutBits(coder.state, 0, value, length);
    EXPECT_EQ(coder.state.scanBytePos[0], c.bytePos);
    EXPECT_EQ(coder.state.scanBitPos[0], c.bitPos);
    // The comparison takes in the byte being filled, so a new byte left at the 0xEE junk fails
    // even when no bits have been put into it.
    EXPECT_EQ(Bytes(buffer, buffer + c.bytes.size()), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Sequences, PutBitsTest, ::testing::ValuesIn(kPutBitsCases),
                         [](const ::testing::TestParamInfo<PutBitsCase>& p) {
                             // The case name becomes part of the test name, so it must be unique
                             // in the table and hold only letters, digits and underscores.
                             return std::string(p.param.name);
                         });

TEST(PutBits, EveryCompletedFFIsFollowedByZeroAndPartialByteIsNeverFF) {
    // Runs of ones of every length at every bit offset.
    for (int offset = 0; offset < 8; ++offset) {
        for (int ones = 1; ones <= 16; ++ones) {
            Coder coder(1, 0);
            // The zeros shift the runs off the byte boundary. At offset 0 the length is 0 and
            // nothing is written.
            zel::PutBits(coder.state, 0, 0, offset);
            // Five runs let 0xFF bytes complete within a call and across calls. Offset 3 with runs
            // of 7 gives 3 zeros and 35 ones: 1F FF 00 FF 00 FF 00, then the partial byte FC with
            // 6 bits used.
            for (int n = 0; n < 5; ++n) zel::PutBits(coder.state, 0, (1u << ones) - 1, ones);
            const std::uint8_t* b = coder.Buffer(0);
            const std::int32_t end = coder.state.scanBytePos[0];
            for (std::int32_t i = 0; i < end; ++i) {
                if (b[i] == 0xFF) {
                    ASSERT_LT(i + 1, end);
                    ASSERT_EQ(b[i + 1], 0x00) << "offset " << offset << " ones " << ones;
                    ++i;
                }
            }
            // A byte being filled has at most 7 used bits and a clear lowest bit. An 0xFF here
            // would be a full byte that was neither counted nor stuffed.
            EXPECT_NE(b[end], 0xFF) << "offset " << offset << " ones " << ones;
            EXPECT_EQ(coder.Bits(0), std::string(static_cast<std::size_t>(offset), '0') +
                                         std::string(static_cast<std::size_t>(5 * ones), '1'));
        }
    }
}

// ---------------------------------------------------------------------------
// Magnitude category and coded value

TEST(MagnitudeCategory, SignificantBitsOfTheMagnitude) {
    // The category is the bit length of the absolute value, so it steps up at powers of two: 1023
    // has category 10 and 1024 has 11. The sign makes no difference.
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {0, 0},     {1, 1},     {-1, 1},    {2, 2},     {3, 2},     {-2, 2},   {-3, 2},
        {4, 3},     {7, 3},     {-7, 3},    {8, 4},     {255, 8},   {256, 9},  {1023, 10},
        {-1024, 11}, {2047, 11}, {-2047, 11}, {2048, 12}, {32767, 15}};
    for (const auto& [v, category] : cases) {
        EXPECT_EQ(zel::MagnitudeCategory(v), category) << "value " << v;
    }
}

// The expected negative values are the complement of the shifted magnitude: -5 with shift 1 gives
// 5 >> 1 = 2, then ~2 = -3. So -1 with shift 1 stays non-zero at -1, while +1 becomes 0.
TEST(CodedValue, NegativeValuesLoseOneUnderEveryPointTransform) {
    struct Case {
        std::int32_t u, al, coded;
    };
    const Case cases[] = {{0, 0, 0},  {1, 0, 1},   {5, 0, 5},   {-1, 0, -2}, {-5, 0, -6},
                          {5, 1, 2},  {-5, 1, -3}, {-1, 1, -1}, {-4, 2, -2}, {7, 2, 1},
                          {1, 1, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(zel::CodedValue(c.u, c.al), c.coded) << c.u << " with Al " << c.al;
    }
}

// ---------------------------------------------------------------------------
// Block coding

// Annex K.3 (luminance DC) and K.5 (luminance AC) codes used below.
const std::string kDcCat0 = "00", kDcCat1 = "010", kDcCat2 = "011", kDcCat3 = "100",
                  kDcCat10 = "11111110";
// A ZRL stands for sixteen zeros with a non-zero value still to come, and an EOB says the rest of
// the block or band is zero. Neither has extra bits.
const std::string kEob = "1010", kZrl = "11111111001";
// Each constant is only the Huffman code for a zero run and a category. The cases append the extra
// bits themselves, as many as the category says.
const std::string kRun0Cat1 = "00", kRun0Cat2 = "01", kRun0Cat3 = "100";
const std::string kRun1Cat1 = "1100", kRun12Cat1 = "1111111010", kRun14Cat1 = "1111111111101011",
                  kRun15Cat1 = "1111111111110101";

using Block = std::array<std::int32_t, 64>;

// dc at natural index 0; the other values given by zig-zag position.
Block MakeBlock(std::int32_t dc, const std::vector<std::pair<int, std::int32_t>>& ac) {
    // The braces zero the whole block, so a case lists only its non-zero coefficients.
    Block b{};
    b[0] = dc;
    // Positions are given in coding order, so the number of zeros before a value can be read off
    // the case. kZigzag turns them into the natural indexes that EncodeBlock expects.
    for (const auto& [position, value] : ac) b[zel::kZigzag[position]] = value;
    return b;
}

// Both ends are included: Ones(1, 47) sets 47 coefficients and leaves positions 48 to 63, exactly
// sixteen zeros.
std::vector<std::pair<int, std::int32_t>> Ones(int first, int last) {
    std::vector<std::pair<int, std::int32_t>> v;
    for (int k = first; k <= last; ++k) v.emplace_back(k, 1);
    return v;
}

struct BlockCase {
    const char* name;
    std::int32_t lastDc;
    Block block;
    std::string bits;
    // The predictor afterwards is the coded DC value, not the coefficient: a DC of -1 leaves -2,
    // and the next block's difference is taken from that.
    std::int32_t lastDcAfter;
};

// The table is built at start-up from the code strings above, so those must stay defined before it
// in this file. OnlyTheLastCoefficient traced: position 63 follows 62 zeros, which is 3 * 16 + 14,
// hence three ZRLs and the code for run 14. FifteenZerosThenValue is the longest run that fits one
// symbol; one zero more needs a ZRL.
const BlockCase kSequentialCases[] = {
    {"AllZeroGivesDcAndOneEob", 0, MakeBlock(0, {}), kDcCat0 + kEob, 0},
    {"DcPlusOne", 0, MakeBlock(1, {}), kDcCat1 + "1" + kEob, 1},
    // -1 is coded as -2: category 2, extra bits 01 (the low bits of -3).
    {"DcMinusOne", 0, MakeBlock(-1, {}), kDcCat2 + "01" + kEob, -2},
    {"DcDifferenceZero", 5, MakeBlock(5, {}), kDcCat0 + kEob, 5},
    {"DcNegativeDifference", 3, MakeBlock(1, {}), kDcCat2 + "01" + kEob, 1},
    {"DcCategoryTen", 0, MakeBlock(1000, {}), kDcCat10 + "1111101000" + kEob, 1000},
    {"AcPlusOne", 0, MakeBlock(0, {{1, 1}}), kDcCat0 + kRun0Cat1 + "1" + kEob, 0},
    {"AcMinusOne", 0, MakeBlock(0, {{1, -1}}), kDcCat0 + kRun0Cat2 + "01" + kEob, 0},
    {"AcFive", 0, MakeBlock(0, {{1, 5}}), kDcCat0 + kRun0Cat3 + "101" + kEob, 0},
    // -5 is coded as -6: extra bits are the low three bits of -7.
    {"AcMinusFive", 0, MakeBlock(0, {{1, -5}}), kDcCat0 + kRun0Cat3 + "001" + kEob, 0},
    {"FifteenZerosThenValue", 0, MakeBlock(0, {{16, 1}}), kDcCat0 + kRun15Cat1 + "1" + kEob, 0},
    {"SixteenZerosThenValue", 0, MakeBlock(0, {{17, 1}}),
     kDcCat0 + kZrl + kRun0Cat1 + "1" + kEob, 0},
    {"ThirtyTwoZerosThenValue", 0, MakeBlock(0, {{33, 1}}),
     kDcCat0 + kZrl + kZrl + kRun0Cat1 + "1" + kEob, 0},
    // Trailing runs of 16, 32 or 48 zeros fall into the EOB: no ZRL.
    {"ValueThenExactlySixteenZeros", 0, MakeBlock(0, Ones(1, 47)),
     kDcCat0 + Repeat(kRun0Cat1 + "1", 47) + kEob, 0},
    {"ValueThenExactlyThirtyTwoZeros", 0, MakeBlock(0, Ones(1, 31)),
     kDcCat0 + Repeat(kRun0Cat1 + "1", 31) + kEob, 0},
    {"ValueThenExactlyFortyEightZeros", 0, MakeBlock(0, Ones(1, 15)),
     kDcCat0 + Repeat(kRun0Cat1 + "1", 15) + kEob, 0},
    // A non-zero last coefficient ends the block without EOB.
    {"EveryAcNonZero", 0, MakeBlock(0, Ones(1, 63)), kDcCat0 + Repeat(kRun0Cat1 + "1", 63), 0},
    {"OnlyTheLastCoefficient", 0, MakeBlock(0, {{63, 1}}),
     kDcCat0 + kZrl + kZrl + kZrl + kRun14Cat1 + "1", 0},
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class SequentialBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(SequentialBlock, WritesTheAnnexKBits) {
    const BlockCase& c = GetParam();
    Coder coder(1, 0);
    // The predictor is set as if an earlier block had left it, so the DC code comes from the
    // difference: a DC of 5 after 5 codes as category 0.
    coder.state.lastDc[0] = c.lastDc;
    zel::EncodeBlock(c.block.data(), 0, 0, coder.state, coder.script, coder.dc, coder.ac);
    EXPECT_EQ(coder.Bits(0), c.bits);
    EXPECT_EQ(coder.state.lastDc[0], c.lastDcAfter);
}

INSTANTIATE_TEST_SUITE_P(Blocks, SequentialBlock, ::testing::ValuesIn(kSequentialCases),
                         [](const ::testing::TestParamInfo<BlockCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(BlockCoding, AcValuesAreTakenInZigzagOrder) {
    // Natural index 8 (vertical frequency 1) is zig-zag position 2: run 1.
    Block b{};
    // A coder that walked the block in natural order would count seven zeros before this value and
    // choose the code for run 7.
    b[8] = 1;
    Coder coder(1, 0);
    zel::EncodeBlock(b.data(), 0, 0, coder.state, coder.script, coder.dc, coder.ac);
    EXPECT_EQ(coder.Bits(0), kDcCat0 + kRun1Cat1 + "1" + kEob);
}

TEST(BlockCoding, ConsecutiveBlocksPredictDcFromThePreviousOne) {
    Coder coder(1, 0);
    const Block first = MakeBlock(3, {});
    const Block second = MakeBlock(1, {});
    zel::EncodeBlock(first.data(), 0, 0, coder.state, coder.script, coder.dc, coder.ac);
    // The second call uses the same state, so both its bit position and its prediction go on from
    // the first block.
    zel::EncodeBlock(second.data(), 0, 0, coder.state, coder.script, coder.dc, coder.ac);
    // +3: category 2, bits 11; then 1 - 3 = -2: category 2, bits 01.
    EXPECT_EQ(coder.Bits(0), kDcCat2 + "11" + kEob + kDcCat2 + "01" + kEob);
    // The predictor holds the second block's DC value, 1, and not the difference of -2 that was
    // coded.
    EXPECT_EQ(coder.state.lastDc[0], 1);
}

// The second argument of EncodeBlock is the component. Components 1 and 2 share the code tables
// but not the predictor: with a shared one, the second component would code a difference of 0, as
// 00, where 01 and an extra bit are expected.
TEST(BlockCoding, ChromaComponentsUseTableOneAndTheirOwnPredictor) {
    // K.4: category 0 is 00, category 1 is 01; K.6: EOB is 00.
    Coder coder(3, 0);
    const Block one = MakeBlock(1, {});
    zel::EncodeBlock(one.data(), 1, 0, coder.state, coder.script, coder.dc, coder.ac);
    zel::EncodeBlock(one.data(), 2, 0, coder.state, coder.script, coder.dc, coder.ac);
    zel::EncodeBlock(one.data(), 0, 0, coder.state, coder.script, coder.dc, coder.ac);
    // Component 1 comes back after two other components, so this checks that their blocks did not
    // disturb its prediction.
    zel::EncodeBlock(one.data(), 1, 0, coder.state, coder.script, coder.dc, coder.ac);
    EXPECT_EQ(coder.Bits(0), std::string("01") + "1" + "00" +    // Cb: +1, EOB
                                 "01" + "1" + "00" +             // Cr: +1 from its own 0
                                 kDcCat1 + "1" + kEob +          // Y: +1 from its own 0
                                 "00" + "00");                   // Cb again: difference 0
    EXPECT_EQ(coder.state.lastDc[0], 1);
    EXPECT_EQ(coder.state.lastDc[1], 1);
    EXPECT_EQ(coder.state.lastDc[2], 1);
}

TEST(BlockCoding, DcOnlyScanWritesNoAcAndNoEob) {
    Coder coder(1, 1);  // scan 0 is band 0 ... 0
    // The AC values sit at both ends of the zig-zag order, so a coder that strayed outside the
    // band at either end would add bits.
    const Block b = MakeBlock(3, {{1, 5}, {63, 7}});
    zel::EncodeBlock(b.data(), 0, 0, coder.state, coder.script, coder.dc, coder.ac);
    EXPECT_EQ(coder.Bits(0), kDcCat2 + "11");
    EXPECT_EQ(coder.state.lastDc[0], 3);
}

struct BandCase {
    const char* name;
    // This index picks the band and also the buffer the bits go to, since each scan of the script
    // has its own.
    std::uint32_t scan;  // of the grey progressive script
    Block block;
    std::string bits;
};

// Every block has a DC of 9, which must not show in the bits of an AC band. Runs are counted from
// the start of the band: in SecondBandFirstValue position 35 has run 0, although the positions
// before it are zero as well.
const BandCase kBandCases[] = {
    // Band 1 ... 34: no DC, values outside the band are not looked at.
    {"FirstBandAllZero", 1, MakeBlock(9, {{35, 1}, {63, 1}}), kEob},
    {"FirstBandFirstValue", 1, MakeBlock(9, {{1, 1}}), kRun0Cat1 + "1" + kEob},
    // Position 34 after 33 zeros: two ZRLs, run 1, and it ends the band: no EOB.
    {"FirstBandLastValue", 1, MakeBlock(9, {{34, 1}}), kZrl + kZrl + kRun1Cat1 + "1"},
    // Band 35 ... 63.
    {"SecondBandAllZero", 2, MakeBlock(9, {{34, 1}}), kEob},
    {"SecondBandFirstValue", 2, MakeBlock(9, {{35, -1}}), kRun0Cat2 + "01" + kEob},
    // Position 63 after 28 zeros: one ZRL, run 12.
    {"SecondBandLastValue", 2, MakeBlock(9, {{63, 1}}), kZrl + kRun12Cat1 + "1"},
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

class ProgressiveBand : public ::testing::TestWithParam<BandCase> {};

TEST_P(ProgressiveBand, CodesOnlyTheBandWithOneEob) {
    const BandCase& c = GetParam();
    Coder coder(1, 1);
    // The value differs from the blocks' DC of 9, so an AC scan that updated the predictor would
    // be noticed.
    coder.state.lastDc[0] = 4;
    zel::EncodeBlock(c.block.data(), 0, c.scan, coder.state, coder.script, coder.dc, coder.ac);
    EXPECT_EQ(coder.Bits(c.scan), c.bits);
    EXPECT_EQ(coder.state.lastDc[0], 4) << "an AC scan leaves the DC predictor alone";
    // Nothing reaches the other scans.
    for (std::uint32_t s = 0; s < coder.script.scanCount; ++s) {
        // The other scans must still be at byte 0, bit 0, where the set-up left them. This catches
        // output sent to the wrong scan, which the bits of the expected scan alone would not
        // reveal.
        if (s == c.scan) continue;
        EXPECT_EQ(coder.state.scanBytePos[s], 0) << "scan " << s;
        EXPECT_EQ(coder.state.scanBitPos[s], 0) << "scan " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(GreyProgressive, ProgressiveBand, ::testing::ValuesIn(kBandCases),
                         [](const ::testing::TestParamInfo<BandCase>& p) {
                             return std::string(p.param.name);
                         });

// A decoder adds up differences of shifted values, so the encoder must shift each DC first and
// predict from the shifted one. Shifting the difference instead could round differently and let
// the two drift apart.
TEST(EncodeDc, PointTransformAppliesBeforeTheDifference) {
    struct Case {
        std::int32_t dc, al;
        std::string bits;
        std::int32_t lastDc;
    };
    const Case cases[] = {
        {5, 0, kDcCat3 + "101", 5},
        {5, 1, kDcCat2 + "10", 2},    // 5 >> 1 = 2
        {-5, 1, kDcCat2 + "00", -3},  // ~(5 >> 1) = -3; low bits of -4
        {1, 1, kDcCat0, 0},           // 1 >> 1 = 0: difference 0
    };
    for (const Case& c : cases) {
        // A fresh state for each case starts the prediction at 0, so the difference equals the
        // shifted value itself.
        Coder coder(1, 0);
        // The shift is overridden after construction because the constructor fills the script, and
        // before the call because EncodeDc takes it from there.
        coder.script.scanAl[0] = static_cast<std::uint8_t>(c.al);
        const Block b = MakeBlock(c.dc, {});
        // EncodeDc is called directly and codes no AC part, so the expected strings have no EOB,
        // unlike those of the sequential blocks.
        zel::EncodeDc(b.data(), 0, 0, coder.state, coder.script, coder.dc);
        EXPECT_EQ(coder.Bits(0), c.bits) << c.dc << " with Al " << c.al;
        EXPECT_EQ(coder.state.lastDc[0], c.lastDc) << c.dc << " with Al " << c.al;
    }
}

}  // namespace
