// Image front end and stream writer: pixel fetch and colour conversion,
// down-sampling, forward DCT and quantization, the bounded output stream and
// the frame header writer.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <cstring>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "encoder/frame.h"
#include "stages/colour.h"
#include "stages/pixel_rows.h"
#include "stages/transform.h"
#include "stream/layout.h"
#include "stream/markers.h"
#include "stream/output_stream.h"
#include "tables/huffman_tables.h"
#include "tables/identification.h"
#include "tables/quant_tables.h"
#include "tables/zigzag.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Colour conversion

struct Ycc {
    // Held as int, not as bytes, so a failed EXPECT_EQ prints numbers instead of characters.
    int y, cb, cr;
};

// Inputs are plain ints from 0 to 255; Convert narrows them to the bytes of a pixel row.
struct ConversionCase {
    int r, g, b;
    Ycc expected;
};

// White gives 254 because the luma coefficients sum to 65535, and the
// fraction is cut, never rounded.
constexpr ConversionCase kConversions[] = {
    {255, 255, 255, {254, 128, 128}}, {0, 0, 0, {0, 128, 128}},
    {255, 0, 0, {76, 84, 255}},       {0, 255, 0, {149, 43, 21}},
    {0, 0, 255, {29, 255, 107}},      {100, 150, 200, {140, 161, 98}},
    {128, 128, 128, {127, 128, 128}},
};

// Wraps one top-down row without copying it: the returned store keeps row.data(), so the vector
// passed in must outlive the result. The stride is the full size of the row in bytes, whatever the
// format, which lets the same helper serve differently packed pixels.
zel::PixelRows OneRow(const Bytes& row, std::uint32_t format, std::uint32_t width) {
    zel::PixelRows store;
    store.pixels = row.data();
    store.format = static_cast<zel::PixelFormat>(format);
    store.topDown = true;
    store.width = width;
    store.lines = 1;
    store.rowStride = row.size();
    return store;
}

// Runs a single RGB pixel through ConvertPixel, using a store one pixel wide and one line high.
// The tables must have been filled by BuildColorTables first.
Ycc Convert(const zel::ColorTables& tables, int r, int g, int b) {
    // A named local and not a temporary, because the store made from it points into this memory
    // until ConvertPixel has returned.
    const Bytes row = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                       static_cast<std::uint8_t>(b)};
    const zel::PixelRows store = OneRow(row, ZelPixelRgb, 1);
    std::uint8_t y = 0, cb = 0, cr = 0;
    zel::ConvertPixel(store, 0, 0, {0, 1, 2}, tables, &y, &cb, &cr);
    return {y, cb, cr};
}

// Checks the colour equations at black, white, the three primaries and one mixed colour. The
// primaries show a swapped channel at once, since their luma values 76, 149 and 29 are far apart.
TEST(ColourConversion, RgbExamples) {
    zel::ColorTables tables;
    zel::BuildColorTables(tables);
    for (const ConversionCase& c : kConversions) {
        const Ycc got = Convert(tables, c.r, c.g, c.b);
        EXPECT_EQ(got.y, c.expected.y) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(got.cb, c.expected.cb) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(got.cr, c.expected.cr) << c.r << "," << c.g << "," << c.b;
    }
}

// With luma coefficients that add up to 65535 instead of 65536, a grey v becomes (65536 v - v) /
// 65536 before the cut. That is just under v for v > 0, so it drops to v - 1: grey 128 gives 127.
// Zero has nothing to lose and stays 0.
TEST(ColourConversion, NeutralGreyLosesOneLevelAndKeepsChromaCentred) {
    zel::ColorTables tables;
    zel::BuildColorTables(tables);
    for (int v = 0; v < 256; ++v) {
        const Ycc got = Convert(tables, v, v, v);
        EXPECT_EQ(got.y, v == 0 ? 0 : v - 1) << "grey " << v;
        EXPECT_EQ(got.cb, 128) << "grey " << v;
        EXPECT_EQ(got.cr, 128) << "grey " << v;
    }
}

TEST(ColourConversion, OneDestinationKeepsTheLuminance) {
    // A grey JPEG of colour input: all three samples land on one byte and
    // Y, stored last, is what remains.
    zel::ColorTables tables;
    // Red is chosen because its three results differ, 76, 84 and 255, so the byte that is left
    // tells which store came last.
    zel::BuildColorTables(tables);
    const Bytes row = {255, 0, 0};
    const zel::PixelRows store = OneRow(row, ZelPixelRgb, 1);
    std::uint8_t sample = 0;
    zel::ConvertPixel(store, 0, 0, {0, 1, 2}, tables, &sample, &sample, &sample);
    EXPECT_EQ(sample, 76);
}

// ---------------------------------------------------------------------------
// Pixel fetch

// One MCU fetch: the layout, the colour tables, the pass's first image row
// and the image height, and rows over caller-made memory.
struct Fetcher {
    // Filled by the constructor; its MCU width and height set the plane sizes that the accessors
    // below compute with.
    zel::ComponentLayout context;
    zel::ColorTables tables;
    // Samples of one MCU, plane after plane: Y first, then Cb and Cr when there are three
    // components.
    zel::McuPixels pixels;
    zel::PassRows pass;

    // EXPECT_TRUE is used since the fatal ASSERT macros return from the function and cannot be
    // used in a constructor. The 0xEE fill marks samples no fetch has written, which lets a test
    // prove that a one-component fetch stops at the end of the Y plane.
    Fetcher(std::int32_t samplingCode, std::int32_t components) {
        EXPECT_TRUE(zel::SetComponentLayout(samplingCode, components, context));
        zel::BuildColorTables(tables);
        pixels.fill(0xEE);
    }

    // Keeps a pointer into rows, so the vector must live until the last Fetch. The stride is
    // derived as size / lines, so lines must not be zero and rows must hold whole lines: 32 bytes
    // in 4 lines give 8. The image height is given apart from the line count because a strip can
    // hold fewer lines than the image, as with 4 stored lines of a 20-row image.
    void Store(const Bytes& rows, std::uint32_t format, std::uint32_t width,
               std::uint32_t height, std::uint32_t lines, bool topDown) {
        pass.rows.pixels = rows.data();
        pass.rows.format = static_cast<zel::PixelFormat>(format);
        pass.rows.topDown = topDown;
        pass.rows.width = width;
        pass.rows.lines = lines;
        pass.rows.rowStride = rows.size() / lines;
        pass.imageHeight = height;
    }

    // Takes image coordinates. The row is turned into a store row by subtracting pass.firstRow, so
    // row must not be smaller than it: image row 16 with firstRow 16 reads store row 0. Store has
    // to be called first, and firstRow set if the pass does not begin at the top.
    void Fetch(std::uint32_t x, std::uint32_t row) {
        zel::FetchMcu(pass.rows, pass.LastRow(), context, tables, x, row - pass.firstRow, pixels);
    }

    // Samples in one plane, which is also the distance from Y to Cb and from Cb to Cr: 64 for an 8
    // x 8 MCU, 256 for 16 x 16. With one component it is 0, so Cb and Cr would then read the Y
    // plane; tests call those two for three-component layouts.
    int Plane() const { return context.components == 3 ? context.mcuWidth * context.mcuHeight : 0; }
    int Y(int line, int column) const { return pixels[line * context.mcuWidth + column]; }
    int Cb(int line, int column) const {
        return pixels[Plane() + line * context.mcuWidth + column];
    }
    int Cr(int line, int column) const {
        return pixels[2 * Plane() + line * context.mcuWidth + column];
    }
};

// One polarity and component count. The name becomes the suffix of the generated test name.
struct BilevelCase {
    const char* name;
    std::uint32_t format;
    std::int32_t samplingCode;
    std::int32_t components;
};

// Found by googletest through the parameter's namespace, so it must stay beside the type. Without
// it a failing case would be printed as raw bytes.
void PrintTo(const BilevelCase& c, std::ostream* os) { *os << c.name; }

class BilevelFetch : public ::testing::TestWithParam<BilevelCase> {};

// Only the first and last of 16 pixels are set, so a reversed bit order or swapped bytes would
// move a white pixel. The grey layouts have an 8-wide MCU and so check byte 0 alone; the colour
// layouts are 16 wide and reach pixel 15 as well.
TEST_P(BilevelFetch, MostSignificantBitIsTheFirstPixel) {
    const BilevelCase& c = GetParam();
    Fetcher f(c.samplingCode, c.components);
    // Pixel 0 is the top bit of byte 0, pixel 15 the bottom bit of byte 1.
    const Bytes row = {0x80, 0x01};
    f.Store(row, c.format, 16, 1, 1, true);
    f.Fetch(0, 0);
    // Bilevel white is expected as the full 255, not the 254 that white gives in the RGB
    // conversion.
    const int white = 255;
    for (int k = 0; k < f.context.mcuWidth; ++k) {
        const bool set = k == 0 || k == 15;
        // The same two set bits are read both ways: in the plain format a set bit is white, in the
        // inverted one it is black and the unset bits are white.
        const bool isWhite = c.format == ZelPixelBilevel ? set : !set;
        // The image is one row high, so the lines below the first must repeat it down to the
        // bottom of the MCU.
        for (int line = 0; line < f.context.mcuHeight; ++line) {
            ASSERT_EQ(f.Y(line, k), isWhite ? white : 0) << "pixel " << k << " line " << line;
            if (c.components == 3) {
                ASSERT_EQ(f.Cb(line, k), 128) << "pixel " << k;
                ASSERT_EQ(f.Cr(line, k), 128) << "pixel " << k;
            }
        }
    }
}

constexpr BilevelCase kBilevelCases[] = {
    {"OneIsWhiteGrey", ZelPixelBilevel, ZelSampling420, 1},
    {"OneIsWhiteColour", ZelPixelBilevel, ZelSampling420, 3},
    {"ZeroIsWhiteGrey", ZelPixelBilevelInverted, ZelSampling420, 1},
    {"ZeroIsWhiteColour", ZelPixelBilevelInverted, ZelSampling420, 3},
};

INSTANTIATE_TEST_SUITE_P(Polarities, BilevelFetch, ::testing::ValuesIn(kBilevelCases),
                         [](const ::testing::TestParamInfo<BilevelCase>& p) {
                             // googletest accepts only letters, digits and underscores here and
                             // needs the names within a suite to be unique, so a new case needs a
                             // fresh name of that kind.
                             return std::string(p.param.name);
                         });

struct ColourFormatCase {
    const char* name;
    std::uint32_t format;
    // Its size must match the format for two pixels: six bytes for the three-byte and planar
    // formats, eight where a filler byte follows the channels.
    Bytes row;  // pixel 0 is pure red, pixel 1 is (100, 150, 200)
};

// The same two pixels in six layouts, so one set of expected values serves them all. Planar rows
// hold both values of a channel before the next channel starts. The filler 0x77 differs from the
// channel values, so reading it as a colour would change the result. Not constexpr, because the
// rows are vectors.
const ColourFormatCase kColourFormats[] = {
    {"Rgb", ZelPixelRgb, {0xFF, 0x00, 0x00, 100, 150, 200}},
    {"Bgr", ZelPixelBgr, {0x00, 0x00, 0xFF, 200, 150, 100}},
    {"PlanarRgb", ZelPixelPlanarRgb, {0xFF, 100, 0x00, 150, 0x00, 200}},
    {"PlanarBgr", ZelPixelPlanarBgr, {0x00, 200, 0x00, 150, 0xFF, 100}},
    {"Rgbx", ZelPixelRgbx, {0xFF, 0x00, 0x00, 0x77, 100, 150, 200, 0x77}},
    {"Bgrx", ZelPixelBgrx, {0x00, 0x00, 0xFF, 0x77, 200, 150, 100, 0x77}},
};

void PrintTo(const ColourFormatCase& c, std::ostream* os) { *os << c.name; }

class ColourFormatFetch : public ::testing::TestWithParam<ColourFormatCase> {};

// The expected values are those of the conversion table for (255, 0, 0) and (100, 150, 200). Red
// alone would not catch a mix-up of green and blue, as both are zero there; the second pixel has
// three different channels and does.
TEST_P(ColourFormatFetch, ChannelsAreFoundAndConverted) {
    const ColourFormatCase& c = GetParam();
    Fetcher f(ZelSampling444, 3);
    f.Store(c.row, c.format, 2, 1, 1, true);
    f.Fetch(0, 0);
    EXPECT_EQ(f.Y(0, 0), 76);
    EXPECT_EQ(f.Cb(0, 0), 84);
    EXPECT_EQ(f.Cr(0, 0), 255);
    // Pixel 1, and every column past the right edge repeating it.
    for (int k = 1; k < 8; ++k) {
        EXPECT_EQ(f.Y(0, k), 140) << "column " << k;
        EXPECT_EQ(f.Cb(0, k), 161) << "column " << k;
        EXPECT_EQ(f.Cr(0, k), 98) << "column " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ColourFormatFetch, ::testing::ValuesIn(kColourFormats),
                         [](const ::testing::TestParamInfo<ColourFormatCase>& p) {
                             return std::string(p.param.name);
                         });

// The two-pixel planar rows above cannot tell a plane distance of one width from a fixed distance
// of two bytes; a width of 10 can.
TEST(PixelFetch, PlanarChannelsLieOneWidthApart) {
    // Width 10: pixel 3's channels are bytes 3, 13 and 23 of the row.
    for (std::uint32_t format : {ZelPixelPlanarRgb, ZelPixelPlanarBgr}) {
        SCOPED_TRACE("format " + std::to_string(format));
        Bytes row(30, 0);
        // The planes are ordered red, green, blue or blue, green, red, so the outer two swap while
        // green stays in the middle. Both orders describe (100, 150, 200) and share the expected
        // values.
        row[3] = format == ZelPixelPlanarRgb ? 100 : 200;
        row[13] = 150;
        row[23] = format == ZelPixelPlanarRgb ? 200 : 100;
        Fetcher f(ZelSampling444, 3);
        f.Store(row, format, 10, 1, 1, true);
        f.Fetch(0, 0);
        EXPECT_EQ(f.Y(0, 3), 140);
        EXPECT_EQ(f.Cb(0, 3), 161);
        EXPECT_EQ(f.Cr(0, 3), 98);
        // The neighbours are black: nothing leaks across pixels.
        EXPECT_EQ(f.Y(0, 2), 0);
        EXPECT_EQ(f.Y(0, 4), 0);
    }
}

// The three bytes must come through as they are: sent through the RGB conversion, (50, 200, 30)
// would give other samples.
TEST(PixelFetch, YcbcrIsCopiedUnchanged) {
    const Bytes row = {50, 200, 30};
    {
        Fetcher colour(ZelSampling444, 3);
        colour.Store(row, ZelPixelYcbcr, 1, 1, 1, true);
        colour.Fetch(0, 0);
        EXPECT_EQ(colour.Y(0, 0), 50);
        EXPECT_EQ(colour.Cb(0, 0), 200);
        EXPECT_EQ(colour.Cr(0, 0), 30);
    }
    {
        // One component: Y is the first byte, the chroma bytes are dropped
        // and nothing is written past the Y plane.
        Fetcher grey(ZelSampling444, 1);
        grey.Store(row, ZelPixelYcbcr, 1, 1, 1, true);
        grey.Fetch(0, 0);
        // The image is a single pixel, so edge repetition to the right and downwards fills the
        // whole 8 x 8 plane with its Y value.
        for (int i = 0; i < 64; ++i) EXPECT_EQ(grey.pixels[i], 50) << "sample " << i;
        // Samples from 64 on still show the constructor's fill, which proves that the chroma bytes
        // were not stored behind the Y plane.
        for (std::size_t i = 64; i < grey.pixels.size(); ++i) {
            ASSERT_EQ(grey.pixels[i], 0xEE) << "sample " << i;
        }
    }
}

// Grey rows whose every sample tells its own column and row.
Bytes GreyRows(std::uint32_t width, std::uint32_t rows) {
    // Widened before multiplying, so the product is formed in size_t and not in 32 bits.
    Bytes bytes(std::size_t{width} * rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
            // The sum is cut to a byte. The step of 13 per row and 5 per column makes neighbours
            // differ in both directions, so a fetch that is off by one row or column does not
            // match.
            bytes[std::size_t{r} * width + c] = static_cast<std::uint8_t>(r * 13 + c * 5 + 1);
        }
    }
    return bytes;
}

// Repeats the formula of GreyRows, including the cut to a byte, and must change together with it:
// row 15, column 16 gives 195 + 80 + 1 = 276, stored as 20. The row counts from the start of
// memory, so callers with bottom-up stores convert their image row first.
int GreyAt(std::uint32_t memoryRow, std::uint32_t column) {
    return static_cast<std::uint8_t>(memoryRow * 13 + column * 5 + 1);
}

TEST(PixelFetch, RightEdgeColumnIsRepeated) {
    // 17 columns with a 16-pixel MCU: the second MCU is column 16 sixteen times.
    const Bytes rows = GreyRows(17, 16);
    // Three components with 4:2:0 sampling give the 16 x 16 MCU this test depends on; the same
    // sampling code with one component gives 8 x 8.
    Fetcher f(ZelSampling420, 3);
    f.Store(rows, ZelPixelGrey, 17, 16, 16, true);

    f.Fetch(0, 0);
    for (int line = 0; line < 16; ++line) {
        for (int k = 0; k < 16; ++k) {
            ASSERT_EQ(f.Y(line, k), GreyAt(line, k)) << "line " << line << " column " << k;
            // Grey input has no colour, so both chroma planes hold the neutral value 128.
            ASSERT_EQ(f.Cb(line, k), 128);
            ASSERT_EQ(f.Cr(line, k), 128);
        }
    }
    f.Fetch(16, 0);
    for (int line = 0; line < 16; ++line) {
        for (int k = 0; k < 16; ++k) {
            ASSERT_EQ(f.Y(line, k), GreyAt(line, 16)) << "line " << line << " column " << k;
        }
    }
}

TEST(PixelFetch, BottomUpStoreReadsItsLastMemoryRowFirst) {
    const Bytes rows = GreyRows(16, 16);
    Fetcher f(ZelSampling420, 3);
    f.Store(rows, ZelPixelGrey, 16, 16, 16, false);
    f.Fetch(0, 0);
    for (int line = 0; line < 16; ++line) {
        for (int k = 0; k < 16; ++k) {
            ASSERT_EQ(f.Y(line, k), GreyAt(15 - line, k)) << "line " << line;
        }
    }
}

TEST(PixelFetch, LastRowIsRepeatedInBothRowOrders) {
    // Five rows and an 8-line MCU: lines 5, 6 and 7 repeat image row 4,
    // which is memory row 4 top-down and memory row 0 bottom-up.
    for (bool topDown : {true, false}) {
        SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
        const Bytes rows = GreyRows(8, 5);
        Fetcher f(ZelSampling420, 1);
        f.Store(rows, ZelPixelGrey, 8, 5, 5, topDown);
        f.Fetch(0, 0);
        for (int line = 0; line < 8; ++line) {
            // The repetition works on image rows, before the row order is applied. Clamping memory
            // rows instead would repeat the wrong edge for a bottom-up store.
            const int imageRow = line < 4 ? line : 4;
            const std::uint32_t memoryRow = topDown ? imageRow : 4 - imageRow;
            for (int k = 0; k < 8; ++k) {
                ASSERT_EQ(f.Y(line, k), GreyAt(memoryRow, k)) << "line " << line;
            }
        }
    }
}

TEST(PixelFetch, LaterPassCountsRowsFromItsFirstStoredRow) {
    // The last strip of a 20-row image after 16 encoded rows: image rows 16
    // to 19 are store rows 0 to 3, and the MCU's lower half repeats row 19.
    const Bytes rows = GreyRows(8, 4);
    Fetcher f(ZelSampling420, 1);
    // Fetch subtracts this from its row argument, which turns image row 16 into store row 0. Other
    // tests leave it at its default and start at row 0.
    f.pass.firstRow = 16;
    f.Store(rows, ZelPixelGrey, 8, 20, 4, true);
    // The row given is an image row. Image height 20 with first row 16 leaves four rows, so the
    // clamp falls on store row 3.
    f.Fetch(0, 16);
    for (int line = 0; line < 8; ++line) {
        const std::uint32_t storeRow = line < 3 ? line : 3;
        for (int k = 0; k < 8; ++k) {
            ASSERT_EQ(f.Y(line, k), GreyAt(storeRow, k)) << "line " << line;
        }
    }
}

// ---------------------------------------------------------------------------
// Forward DCT and quantization

TEST(ForwardDct, FlatBlockHasOnlyDc) {
    // The DC of a flat block of level-shifted value x is exactly 64 x.
    for (int x : {0, 127, -128}) {
        // ForwardDct works in place, so the block is filled afresh for each level. The levels are
        // zero and the two ends of the range of a byte after 128 is subtracted; for 127 the DC is
        // 8128.
        std::array<std::int32_t, 64> block;
        block.fill(x);
        zel::ForwardDct(block.data());
        EXPECT_EQ(block[0], 64 * x) << "level " << x;
        for (int i = 1; i < 64; ++i) EXPECT_EQ(block[i], 0) << "level " << x << " index " << i;
    }
}

// 8 s(u) s(w) times the orthonormal 2-D DCT-II coefficient, the scaled output
// the divisors expect; s(0) = 1, s(k) = sqrt(2) cos(k pi / 16).
std::array<double, 64> ScaledReferenceDct(const std::array<std::int32_t, 64>& in) {
    // Derives pi from the arc cosine, as the standard library of this language level need not
    // define a constant for it.
    const double pi = std::acos(-1.0);
    auto s = [&](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * pi / 16); };
    std::array<double, 64> out{};
    for (int u = 0; u < 8; ++u) {
        for (int w = 0; w < 8; ++w) {
            double sum = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    // The row index y goes with u and the column index x with w, so u counts
                    // vertical frequencies and selects the row of the output. Exchanging them
                    // would yield the transposed result.
                    sum += in[8 * y + x] * std::cos((2 * x + 1) * w * pi / 16) *
                           std::cos((2 * y + 1) * u * pi / 16);
                }
            }
            const double cu = u == 0 ? 1 / std::sqrt(2.0) : 1.0;
            const double cw = w == 0 ? 1 / std::sqrt(2.0) : 1.0;
            // The factor 0.25 cu cw makes the transform orthonormal and 8 s(u) s(w) adds the
            // scaling of the fast algorithm. For a flat block of x the DC is 8 * 0.25 * 0.5 * 64 x
            // = 64 x, which agrees with the flat-block test.
            out[8 * u + w] = 8 * s(u) * s(w) * 0.25 * cu * cw * sum;
        }
    }
    return out;
}

// Compares the integer transform with a direct floating-point sum over 22 blocks: a ramp, a
// checkerboard and twenty pseudo-random ones. All inputs lie within -128 ... 127, the range of
// level-shifted samples.
TEST(ForwardDct, MatchesScaledDctWithinFixedPointError) {
    std::vector<std::array<std::int32_t, 64>> blocks;
    std::array<std::int32_t, 64> b{};
    // A ramp that differs along rows and columns: a transposed or mirrored
    // output cannot pass.
    for (int i = 0; i < 64; ++i) b[i] = 16 * (i % 8) + 8 * (i / 8) - 100;
    blocks.push_back(b);
    // A checkerboard between the two extreme levels puts the full swing into the highest
    // frequencies, which the smooth ramp hardly reaches.
    for (int i = 0; i < 64; ++i) b[i] = ((i % 8) + (i / 8)) % 2 == 0 ? 127 : -128;
    blocks.push_back(b);
    // A fixed seed keeps the random blocks the same on every run, so a failure can be repeated
    // from its block number.
    std::uint32_t seed = 12345;
    for (int n = 0; n < 20; ++n) {
        for (int i = 0; i < 64; ++i) {
            // A linear congruential step in unsigned arithmetic, where overflow wraps by
            // definition. Bits 16 and up are used for the sample, since the low bits of such a
            // generator repeat after short periods.
            seed = seed * 1103515245u + 12345u;
            b[i] = static_cast<std::int32_t>((seed >> 16) % 256) - 128;
        }
        blocks.push_back(b);
    }
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        const std::array<double, 64> reference = ScaledReferenceDct(blocks[n]);
        // The transform overwrites its input, so it gets a copy and the original block stays as
        // the source of the reference.
        std::array<std::int32_t, 64> got = blocks[n];
        zel::ForwardDct(got.data());
        for (int i = 0; i < 64; ++i) {
            // 8-bit constants and cut products: errors stay within a few
            // dozen on values of several thousand.
            EXPECT_NEAR(got[i], reference[i], 24.0) << "block " << n << " index " << i;
        }
    }
}

TEST(ForwardDct, ExactOutputOfTheFixedPointSteps) {
    // The transform is part of the byte-exact output: every cut product
    // counts, so a constant off by one shows here although it stays well
    // inside the tolerance above.
    std::array<std::int32_t, 64> block;
    // Steps by 37 modulo 256. As 37 is odd, the 64 samples are all different: index 0 gives -128,
    // index 6 gives 94, and index 7 wraps to 3 - 128 = -125.
    for (int i = 0; i < 64; ++i) block[i] = (i * 37) % 256 - 128;
    const std::array<std::int32_t, 64> expected = {
        -416,  -532,  -437,  278,   -256,  138,   -75,  20,   -1124, 1020, -3037, -683, -40,
        -305,  54,    -38,   -437,  -3036, -2494, 2469, -437, 514,   -129, 51,    211,  -680,
        2471,  930,   -572,  -219,  10,    -25,   -256, -40,  -437,  -572, -1280, 572,  -75,
        40,    129,   -304,  513,   -220,  572,   535,  -96,  -13,   -75,  56,    -128, 9,
        -75,   -96,   -321,  33,    16,    -36,   53,   -27,  40,    -11,  32,    76};
    zel::ForwardDct(block.data());
    for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], expected[i]) << "index " << i;
}

// One division with its expected quotient. The divisor is positive in each case of the table
// below.
struct QuantizeCase {
    std::int32_t coefficient, divisor, expected;
};

// Half the divisor is added before a division that truncates toward zero,
// so negative values are not rounded symmetrically.
constexpr QuantizeCase kQuantizeCases[] = {
    {0, 1, 0},   {7, 1, 7},   {-7, 1, -7}, {8128, 1, 8128}, {-8192, 1, -8192},
    {1, 2, 1},   {-1, 2, 0},  {2, 3, 1},   {-2, 3, 0},      {5, 4, 1},
    {-5, 4, 0},  {6, 4, 2},   {-6, 4, -1}, {8128, 24, 339}, {-8192, 24, -340},
};

// 6 / 4 becomes (6 + 2) / 4 = 2, while -6 / 4 becomes (-6 + 2) / 4 = -1. At the extremes (8128 +
// 12) / 24 gives 339 and (-8192 + 12) / 24 gives -340. With divisor 1 the added half is zero and
// the value passes unchanged.
TEST(Quantize, HalfDivisorAddedThenTruncatedTowardZero) {
    for (const QuantizeCase& c : kQuantizeCases) {
        EXPECT_EQ(zel::Quantize(c.coefficient, c.divisor), c.expected)
            << c.coefficient << " / " << c.divisor;
    }
}

// One MCU transform with chosen divisors: table 0 for Y, table 1 for chroma.
struct Transformer {
    zel::ComponentLayout context;
    zel::QuantTableSet quant;
    zel::McuPixels pixels{};
    // Quantized output, 64 coefficients per block in the order in which TransformMcu writes the
    // blocks, with one marker block at the end.
    std::vector<std::int32_t> blocks;

    // Fills both tables with one divisor throughout, so an expected DC needs a single division.
    // Giving luma and chroma different divisors lets a test see which table a component used.
    Transformer(std::int32_t samplingCode, std::int32_t components, std::int32_t lumaDivisor,
                std::int32_t chromaDivisor) {
        EXPECT_TRUE(zel::SetComponentLayout(samplingCode, components, context));
        quant.tableCount = components == 3 ? 2 : 1;
        // Y reads table 0, Cb and Cr share table 1. The tables lie one behind the other in
        // divisors, 64 entries each, so table 1 starts at index 64.
        quant.componentTable = {0, 1, 1};
        for (int k = 0; k < 64; ++k) {
            quant.divisors[k] = lumaDivisor;
            quant.divisors[64 + k] = chromaDivisor;
        }
        // One block more than the MCU holds, to see that nothing spills.
        blocks.assign(64 * (context.mcuBlockCount + 1), 0x5EED);
    }

    // Used as both width and height of a plane, which holds because the layouts tested here have
    // square MCUs of 8 x 8 or 16 x 16.
    int Side() const { return context.mcuWidth; }
    // Planes follow one another at full MCU size, chroma included, because down-sampling is part
    // of TransformMcu. For a 16 x 16 MCU, Cr starts at sample 512.
    std::uint8_t* Plane(int j) { return pixels.data() + j * Side() * Side(); }
    void FillPlane(int j, std::uint8_t value) {
        std::memset(Plane(j), value, static_cast<std::size_t>(Side() * Side()));
    }
    // Fill the planes first: samples left alone are 0, which is -128 after the level shift and not
    // neutral.
    void Run() { zel::TransformMcu(blocks.data(), context, pixels, quant); }
    std::int32_t At(int block, int index) const { return blocks[64 * block + index]; }
    // For flat input, whatever the divisor: a zero coefficient quantizes to zero because half the
    // divisor is smaller than the divisor.
    void ExpectOnlyDc(int block, std::int32_t dc) const {
        EXPECT_EQ(At(block, 0), dc) << "block " << block;
        for (int i = 1; i < 64; ++i)
            EXPECT_EQ(At(block, i), 0) << "block " << block << " index " << i;
    }
    // Reads the marker block just behind the MCU's last one. A change there means that
    // TransformMcu wrote more blocks than the layout counts.
    void ExpectUntouchedAfterMcu() const {
        for (int i = 0; i < 64; ++i) EXPECT_EQ(At(context.mcuBlockCount, i), 0x5EED);
    }
};

TEST(TransformMcu, FlatGreyBlocksAtQualityFifty) {
    struct Case {
        std::uint8_t sample;
        std::int32_t dc;
    };
    // 64 * 127 = 8128 and -64 * 128 = -8192 over the luma DC divisor 24.
    const Case cases[] = {{128, 0}, {255, 339}, {0, -340}};
    for (const Case& c : cases) {
        Transformer t(ZelSampling420, 1, 1, 1);
        // Replaces the divisors of 1 set by the constructor, so it has to come after construction
        // and before Run.
        zel::BuildQuantTables(zel::QualityScale(50), t.quant);
        // The expected DC values rest on this divisor, hence the fatal check. It is the entry 3
        // that the header writes at this quality, times the factor 8 carried by the DCT output.
        ASSERT_EQ(t.quant.divisors[0], 24);
        t.FillPlane(0, c.sample);
        t.Run();
        SCOPED_TRACE("sample " + std::to_string(c.sample));
        t.ExpectOnlyDc(0, c.dc);
        t.ExpectUntouchedAfterMcu();
    }
}

TEST(TransformMcu, CopyPathForUnsubsampledColour) {
    // Divisor 1 for luma and 2 for chroma separates the tables: Y divided by table 1 would give
    // 2304 instead of 4608.
    Transformer t(ZelSampling444, 3, 1, 2);
    t.FillPlane(0, 200);
    t.FillPlane(1, 100);
    t.FillPlane(2, 50);
    t.Run();
    t.ExpectOnlyDc(0, 4608);   // Y: 64 * 72 over divisor 1
    t.ExpectOnlyDc(1, -895);   // Cb: (64 * -28 + 1) / 2 with table 1
    t.ExpectOnlyDc(2, -2495);  // Cr: (64 * -78 + 1) / 2 with table 1
    t.ExpectUntouchedAfterMcu();
}

TEST(TransformMcu, BlockOrderOf420Mcu) {
    // Y quadrants at four levels; the blocks come out top-left, top-right,
    // bottom-left, bottom-right, then Cb and Cr with table 1.
    Transformer t(ZelSampling420, 3, 1, 2);
    std::uint8_t* y = t.Plane(0);
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c)
            y[16 * r + c] = static_cast<std::uint8_t>(10 + 10 * (c / 8) + 20 * (r / 8));
    }
    // Different levels for Cb and Cr, so that exchanged chroma blocks show up in blocks 4 and 5.
    t.FillPlane(1, 100);
    t.FillPlane(2, 200);
    t.Run();
    t.ExpectOnlyDc(0, 64 * (10 - 128));
    t.ExpectOnlyDc(1, 64 * (20 - 128));
    t.ExpectOnlyDc(2, 64 * (30 - 128));
    t.ExpectOnlyDc(3, 64 * (40 - 128));
    t.ExpectOnlyDc(4, -895);  // (64 * -28 + 1) / 2
    t.ExpectOnlyDc(5, 2304);  // (64 * 72 + 1) / 2
    t.ExpectUntouchedAfterMcu();
}

TEST(TransformMcu, FourToOneAveragingCutsTheFraction) {
    // Each 2 x 2 group is 10, 11 over 12, 13: 46 >> 2 = 11, so -117 for
    // every sample of the Cb block (rounding would give -116).
    Transformer t(ZelSampling420, 3, 1, 1);
    // Y and Cr are set to 128, which the level shift turns into zero, so block 4 is the one block
    // with a value.
    t.FillPlane(0, 128);
    t.FillPlane(2, 128);
    std::uint8_t* cb = t.Plane(1);
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c)
            cb[16 * r + c] = static_cast<std::uint8_t>(10 + (c % 2) + 2 * (r % 2));
    }
    t.Run();
    t.ExpectOnlyDc(4, 64 * -117);
    t.ExpectOnlyDc(5, 0);
}

TEST(TransformMcu, VerticalHalvingAveragesRowPairsLeftBlockThenRight) {
    // Chroma halved vertically: rows pair up, columns do not. The left half
    // alternates 10 / 13 (23 >> 1 = 11, so -117), the right half 100 / 101
    // (100, so -28). Averaging along a row instead would give 10 and 100.
    Transformer t(ZelSampling440, 3, 1, 1);
    t.FillPlane(0, 128);
    std::uint8_t* cb = t.Plane(1);
    std::uint8_t* cr = t.Plane(2);
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) {
            const bool upper = r % 2 == 0;
            // Cb differs between its left and right halves, which become two blocks of their own.
            // Each half is flat after averaging row pairs, so a nonzero AC term would mean that
            // the wrong samples were combined.
            cb[16 * r + c] = c < 8 ? (upper ? 10 : 13) : (upper ? 100 : 101);
            // The right half averages to (0 + 1) >> 1 = 0, the lowest sample, giving a DC of 64 *
            // -128. The left half is neutral, so swapped Cr blocks are noticed.
            cr[16 * r + c] = c < 8 ? 128 : (upper ? 0 : 1);
        }
    }
    t.Run();
    for (int b = 0; b < 4; ++b) t.ExpectOnlyDc(b, 0);
    // Each chroma component gives two blocks here, and both blocks of Cb precede those of Cr,
    // which makes eight blocks for the MCU.
    t.ExpectOnlyDc(4, 64 * -117);
    t.ExpectOnlyDc(5, 64 * -28);
    t.ExpectOnlyDc(6, 0);
    t.ExpectOnlyDc(7, 64 * -128);
    t.ExpectUntouchedAfterMcu();
}

// ---------------------------------------------------------------------------
// Output stream

TEST(OutputStream, OpensGoodAtOffsetZero) {
    Bytes buffer(8, 0xEE);
    const zel::OutputStream stream = zel::Open(buffer.data(), 8);
    EXPECT_TRUE(zel::Good(stream));
    EXPECT_EQ(zel::Tell(stream), 0);
}

TEST(OutputStream, FullBufferDropsTheNextByteAndFailsForGood) {
    // The memory is ten bytes longer than the capacity told to the stream; these bytes must keep
    // their 0xEE fill.
    Bytes buffer(110, 0xEE);
    zel::OutputStream stream = zel::Open(buffer.data(), 100);
    for (int i = 0; i < 100; ++i) zel::Put(stream, static_cast<std::uint8_t>(i));
    EXPECT_TRUE(zel::Good(stream));
    // A full stream is still good. Tell may equal the capacity, and failure begins with the first
    // byte that does not fit.
    EXPECT_EQ(zel::Tell(stream), 100);

    zel::Put(stream, 0x42);
    EXPECT_FALSE(zel::Good(stream));
    EXPECT_EQ(zel::Tell(stream), -1);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(buffer[i], i);
    for (int i = 100; i < 110; ++i) EXPECT_EQ(buffer[i], 0xEE) << "byte " << i;

    // Nothing brings it back: no store, no seek, Tell stays -1.
    const std::uint8_t more[4] = {1, 2, 3, 4};
    // Offset 50 would be a valid target for a good stream, so this shows that seeking cannot clear
    // the failure.
    zel::Seek(stream, -50);
    zel::Put(stream, 0x42);
    zel::Write(stream, more, 4);
    EXPECT_FALSE(zel::Good(stream));
    EXPECT_EQ(zel::Tell(stream), -1);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(buffer[i], i);
    for (int i = 100; i < 110; ++i) EXPECT_EQ(buffer[i], 0xEE);
}

TEST(OutputStream, WriteStoresWhatFitsThenFails) {
    Bytes buffer(30, 0xEE);
    zel::OutputStream stream = zel::Open(buffer.data(), 20);
    // Moves forward over bytes that were not written yet. Seeking stores nothing, so the first ten
    // keep their fill.
    zel::Seek(stream, 10);
    Bytes sixteen(16);
    for (int i = 0; i < 16; ++i) sixteen[i] = static_cast<std::uint8_t>(0xA0 + i);
    // Ten bytes of room for sixteen: 0xA0 to 0xA9 are stored up to the capacity and the other six
    // are dropped. A failed Write therefore leaves a partial result in the buffer.
    zel::Write(stream, sixteen.data(), 16);
    EXPECT_FALSE(zel::Good(stream));
    EXPECT_EQ(zel::Tell(stream), -1);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], 0xEE) << "byte " << i;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer[10 + i], 0xA0 + i) << "byte " << 10 + i;
    for (int i = 20; i < 30; ++i) EXPECT_EQ(buffer[i], 0xEE) << "byte " << i;
}

TEST(OutputStream, WriteOfExactlyTheRoomOrNothingStaysGood) {
    Bytes buffer(4, 0xEE);
    zel::OutputStream stream = zel::Open(buffer.data(), 4);
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    zel::Write(stream, bytes, 4);
    EXPECT_TRUE(zel::Good(stream));
    EXPECT_EQ(zel::Tell(stream), 4);
    // An empty write at the very end needs no room, so it must not count as an overflow.
    zel::Write(stream, bytes, 0);
    EXPECT_TRUE(zel::Good(stream));
    EXPECT_EQ(zel::Tell(stream), 4);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4}));
}

// The offset is relative to the current position, and expected is the absolute position after the
// seek. For refused targets it equals from.
struct SeekCase {
    const char* name;
    std::int32_t from;
    std::int32_t offset;
    std::int32_t expected;
};

// Capacity 10. A target outside 0 ... 10 is ignored and the stream stays good.
constexpr SeekCase kSeekCases[] = {
    {"BackFromZero", 0, -1, 0},
    {"BackByOne", 5, -1, 4},
    {"BackToZero", 5, -5, 0},
    {"BeforeTheStart", 5, -6, 5},
    {"ForwardToCapacity", 3, 7, 10},
    {"BeyondCapacity", 3, 8, 3},
    {"FarBeyondCapacity", 0, 0x7FFFFFFF, 0},
    {"FarBeforeTheStart", 10, -0x7FFFFFFF - 1, 10},
    {"StayInPlace", 6, 0, 6},
};

TEST(OutputStream, SeekAcceptsOnlyTargetsWithinTheBuffer) {
    for (const SeekCase& c : kSeekCases) {
        Bytes buffer(10);
        zel::OutputStream stream = zel::Open(buffer.data(), 10);
        // The start position is itself reached by a seek from zero and checked fatally, since the
        // second seek would otherwise be judged from the wrong place.
        zel::Seek(stream, c.from);
        ASSERT_EQ(zel::Tell(stream), c.from) << c.name;
        zel::Seek(stream, c.offset);
        EXPECT_TRUE(zel::Good(stream)) << c.name;
        EXPECT_EQ(zel::Tell(stream), c.expected) << c.name;
    }
}

TEST(OutputStream, PutAfterSeekToCapacityFails) {
    Bytes buffer(12, 0xEE);
    zel::OutputStream stream = zel::Open(buffer.data(), 10);
    // The position just behind the last byte is a valid target, so the stream stays good until
    // something is stored there.
    zel::Seek(stream, 10);
    EXPECT_TRUE(zel::Good(stream));
    zel::Put(stream, 0x42);
    EXPECT_FALSE(zel::Good(stream));
    EXPECT_EQ(zel::Tell(stream), -1);
    // Byte 10 exists in memory but lies past the stream's capacity, so it shows whether the
    // failing Put wrote anyway.
    EXPECT_EQ(buffer[10], 0xEE);
}

TEST(OutputStream, StepBackOverwritesTheLastByte) {
    // What a strip pass does with its partial last byte.
    Bytes buffer(4, 0);
    zel::OutputStream stream = zel::Open(buffer.data(), 4);
    zel::Put(stream, 0x11);
    zel::Put(stream, 0x22);
    // One step back from offset 2 lands on the byte just written. The next Put replaces it, so the
    // output length stays 2.
    zel::Seek(stream, -1);
    EXPECT_EQ(zel::Tell(stream), 1);
    zel::Put(stream, 0x33);
    EXPECT_EQ(zel::Tell(stream), 2);
    EXPECT_EQ(buffer, (Bytes{0x11, 0x33, 0, 0}));
}

// ---------------------------------------------------------------------------
// Frame header

constexpr char kText[] = "ZelJpegEncoder 1.0 - JFIF 8-bit baseline/progressive encoder";

// The other header tests count on this length: it puts the first segment after the comment at
// offset 84. The text is compared by length, so it need not end in a zero byte.
TEST(FrameHeader, IdentificationTextIsSixtyBytes) {
    EXPECT_EQ(zel::kIdentificationLength, 60u);
    EXPECT_EQ(std::string(zel::kIdentificationText, zel::kIdentificationLength), kText);
}

// Everything the header writer reads, set up as a pass would.
struct Header {
    zel::ComponentLayout context;
    zel::ScanScript script;
    zel::QuantTableSet quant;
    zel::HuffmanTableSet dc, ac;
    zel::FrameHeader header;
    // Filled in by WriteFrameHeader with the stream offsets of the table contents; Slot turns them
    // into pointers.
    zel::StreamMarks marks;
    Bytes buffer;
    zel::OutputStream stream;
    std::uint8_t otherSlot = 0;  // where untouched position slots point

    // Goes through the same set-up calls for each combination of options, then gives the header
    // small, distinct values: 17 by 5 pixels and densities 72 and 96, so exchanged fields show in
    // the bytes. Quality 0 yields the unscaled T.81 tables that the layout tests compare with.
    Header(std::int32_t components, std::int32_t samplingCode, std::int32_t progression,
           std::int32_t quality, std::int32_t capacity = 1024) {
        EXPECT_TRUE(zel::SetComponentLayout(samplingCode, components, context));
        EXPECT_TRUE(zel::SetScanScript(components, progression, script, quant, dc, ac));
        zel::BuildQuantTables(zel::QualityScale(quality), quant);
        zel::BuildHuffmanTables(dc, ac);
        header.precision = 8;
        header.progressive = progression != 0;
        header.xDensity = 72;
        header.yDensity = 96;
        header.comment = zel::kIdentificationText;
        header.commentLength = zel::kIdentificationLength;
        header.width = 17;
        header.height = 5;
        // The 64 bytes beyond the capacity catch writes past the end. The vector gets its final
        // size before the stream is opened, because assigning later could move the memory.
        buffer.assign(static_cast<std::size_t>(capacity) + 64, 0xEE);
        stream = zel::Open(buffer.data(), capacity);
    }

    void Write() { zel::WriteFrameHeader(stream, header, context, quant, dc, ac, marks); }
    // A mark as the encode call shows it in the handle: untouched where
    // nothing was written, null where the stream had failed.
    std::uint8_t* Slot(std::int32_t mark) const {
        // The marker value is picked out first, so the sign test that follows has to tell offsets
        // from failures and nothing else. The const_casts are needed since the function is const
        // while the handle's slots are pointers to writable bytes.
        if (mark == zel::StreamMarks::kNotWritten) return const_cast<std::uint8_t*>(&otherSlot);
        return mark < 0 ? nullptr : const_cast<std::uint8_t*>(buffer.data()) + mark;
    }
    std::uint8_t* Dqt(int i) const { return Slot(marks.dqt[i]); }
    std::uint8_t* Dc(int i) const { return Slot(marks.dcTable[i]); }
    std::uint8_t* Ac(int i) const { return Slot(marks.acTable[i]); }
    // A copy of n bytes from the given offset. The range must end within capacity + 64, as the
    // iterators are not checked.
    Bytes At(std::size_t offset, std::size_t n) const {
        return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                     buffer.begin() + static_cast<std::ptrdiff_t>(offset + n));
    }
};

// Joins the fixed start of a segment with its tables, so the expected bytes read in stream order.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Number of codes for each length from 1 to 16 bits. The sum is the number of symbols that follow:
// 1 + 5 + 6 = 12 in this table, which matches kCategories.
const Bytes kK3Bits = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const Bytes kK4Bits = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// These counts add up to 162 symbols, as do those of kK6Bits, so an AC segment takes 2 + 2 + 1 +
// 16 + 162 = 183 bytes in the stream.
const Bytes kK5Bits = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125};
const Bytes kK6Bits = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119};
// The symbols of both DC tables; the two differ in their code lengths alone.
const Bytes kCategories = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// T.81 Tables K.1 and K.2 in zig-zag order, as a DQT segment holds them.
const Bytes kK1Zigzag = {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
                         26, 24, 22, 22, 24, 49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51,
                         56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87,
                         95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};

// After the first fourteen entries the remaining fifty are all 99, so they are added by resizing.
Bytes K2Zigzag() {
    Bytes b = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66};
    b.resize(64, 99);
    return b;
}

// The offsets are running sums of segment sizes: 20 for SOI and APP0, 64 for the comment, 69 for
// DQT, 13 for SOF, 33 for the DC table and 183 for the AC table, 382 in total. A change in one
// segment shifts all offsets behind it, here and in the tests below.
TEST(FrameHeader, GreySequentialLayoutAndPositions) {
    Header h(1, ZelSampling420, 0, 0);
    h.Write();
    ASSERT_TRUE(zel::Good(h.stream));
    EXPECT_EQ(zel::Tell(h.stream), 382);

    const Bytes soiApp0 = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00,
                           0x01, 0x00, 0x01, 0x00, 72, 0x00, 96, 0x00, 0x00};
    EXPECT_EQ(h.At(0, 20), soiApp0);
    // The length field counts itself but not the marker: 60 characters and 2 bytes give 0x3E.
    const Bytes com = Concat({{0xFF, 0xFE, 0x00, 0x3E}, Bytes(kText, kText + 60)});
    EXPECT_EQ(h.At(20, 64), com);
    EXPECT_EQ(h.At(84, 69), Concat({{0xFF, 0xDB, 0x00, 0x43, 0x00}, kK1Zigzag}));
    // 5 rows of 17 columns, one component 1 x 1 with table 0.
    const Bytes sof = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x05,
                       0x00, 0x11, 0x01, 0x01, 0x11, 0x00};
    EXPECT_EQ(h.At(153, 13), sof);
    EXPECT_EQ(h.At(166, 33), Concat({{0xFF, 0xC4, 0x00, 0x1F, 0x00}, kK3Bits, kCategories}));
    EXPECT_EQ(h.At(199, 5 + 16), Concat({{0xFF, 0xC4, 0x00, 0xB5, 0x10}, kK5Bits}));
    const Bytes k5Start = {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12,
                           0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07};
    EXPECT_EQ(h.At(220, 16), k5Start);
    // The last AC symbol sits at offset 381, and the byte behind it still has its fill, so the
    // header ends exactly where Tell says.
    EXPECT_EQ(h.buffer[381], 0xFA);
    EXPECT_EQ(h.buffer[382], 0xEE);

    // A mark points at the table contents, five bytes behind the segment start: two for the
    // marker, two for the length and one for the table number. Hence 84 + 5 = 89, 166 + 5 = 171
    // and 199 + 5 = 204.
    EXPECT_EQ(h.Dqt(0), h.buffer.data() + 89);
    EXPECT_EQ(h.Dc(0), h.buffer.data() + 171);
    EXPECT_EQ(h.Ac(0), h.buffer.data() + 204);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(h.Dqt(i), &h.otherSlot) << "slot " << i;
        EXPECT_EQ(h.Dc(i), &h.otherSlot) << "slot " << i;
        EXPECT_EQ(h.Ac(i), &h.otherSlot) << "slot " << i;
    }
}

// Colour adds a second table of each kind, and six bytes for two more components in SOF. Tables of
// a kind are written together, DQT 0 and 1 first, then SOF, then both DC tables before both AC
// tables: 84, 153, 222, 241, 274, 307, 490, ending at 673.
TEST(FrameHeader, ColourSequentialLayoutAndPositions) {
    Header h(3, ZelSampling420, 0, 0);
    h.Write();
    ASSERT_TRUE(zel::Good(h.stream));
    EXPECT_EQ(zel::Tell(h.stream), 673);

    EXPECT_EQ(h.At(84, 69), Concat({{0xFF, 0xDB, 0x00, 0x43, 0x00}, kK1Zigzag}));
    EXPECT_EQ(h.At(153, 69), Concat({{0xFF, 0xDB, 0x00, 0x43, 0x01}, K2Zigzag()}));
    const Bytes sof = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x05, 0x00, 0x11, 0x03,
                       0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    EXPECT_EQ(h.At(222, 19), sof);
    EXPECT_EQ(h.At(241, 33), Concat({{0xFF, 0xC4, 0x00, 0x1F, 0x00}, kK3Bits, kCategories}));
    EXPECT_EQ(h.At(274, 33), Concat({{0xFF, 0xC4, 0x00, 0x1F, 0x01}, kK4Bits, kCategories}));
    // In the byte after the length, the high half is 1 for an AC table and 0 for a DC table, and
    // the low half is the table number, so 0x10 and 0x11 are the two AC tables.
    EXPECT_EQ(h.At(307, 5 + 16), Concat({{0xFF, 0xC4, 0x00, 0xB5, 0x10}, kK5Bits}));
    EXPECT_EQ(h.At(490, 5 + 16), Concat({{0xFF, 0xC4, 0x00, 0xB5, 0x11}, kK6Bits}));
    const Bytes k6Start = {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21,
                           0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71};
    EXPECT_EQ(h.At(511, 16), k6Start);
    EXPECT_EQ(h.buffer[672], 0xFA);

    std::uint8_t* const b = h.buffer.data();
    // Marks again lie five bytes into their segments: 153 + 5 = 158 for the second DQT, 490 + 5 =
    // 495 for the second AC table.
    EXPECT_EQ(h.Dqt(0), b + 89);
    EXPECT_EQ(h.Dqt(1), b + 158);
    EXPECT_EQ(h.Dc(0), b + 246);
    EXPECT_EQ(h.Dc(1), b + 279);
    EXPECT_EQ(h.Ac(0), b + 312);
    EXPECT_EQ(h.Ac(1), b + 495);
    for (int i = 2; i < 4; ++i) {
        EXPECT_EQ(h.Dqt(i), &h.otherSlot) << "slot " << i;
        EXPECT_EQ(h.Dc(i), &h.otherSlot) << "slot " << i;
        EXPECT_EQ(h.Ac(i), &h.otherSlot) << "slot " << i;
    }
}

TEST(FrameHeader, QuantizerValuesAreWrittenInZigzagOrder) {
    // Quality 50 luma: natural entries 0, 1, 8, 16, 9 and 2 are 3, 3, 3, 4,
    // 4, 4; the last, 63, is 29.
    Header h(1, ZelSampling420, 0, 50);
    h.Write();
    EXPECT_EQ(h.At(89, 6), (Bytes{3, 3, 3, 4, 4, 4}));
    // The 64th value is the last byte of the DQT segment, at offset 152, right before SOF.
    EXPECT_EQ(h.buffer[89 + 63], 29);
}

TEST(FrameHeader, SamplingFactorsOfEachColourLayout) {
    struct Case {
        std::int32_t samplingCode;
        // High half horizontal, low half vertical factor: 0x21 for chroma against 0x22 for Y means
        // full width and half height.
        Bytes factors;  // Y, Cb, Cr
    };
    const Case cases[] = {{ZelSampling420, {0x22, 0x11, 0x11}},
                          {ZelSampling440, {0x22, 0x21, 0x21}},
                          {ZelSampling444, {0x11, 0x11, 0x11}}};
    for (const Case& c : cases) {
        Header h(3, c.samplingCode, 0, 75);
        h.Write();
        SCOPED_TRACE("sampling " + std::to_string(c.samplingCode));
        // SOF starts at 222; marker, length, precision, height, width and component count take ten
        // bytes. Nine bytes follow, three per component: number, sampling factors and quantization
        // table.
        const Bytes components = h.At(232, 9);
        EXPECT_EQ(components, (Bytes{1, c.factors[0], 0, 2, c.factors[1], 1, 3, c.factors[2], 1}));
    }
}

TEST(FrameHeader, NonZeroProgressionWritesSof2AndNothingElseChanges) {
    for (std::int32_t components : {1, 3}) {
        for (std::int32_t progression : {1, 2, -1}) {
            SCOPED_TRACE(std::to_string(components) + " components, progression " +
                         std::to_string(progression));
            Header sequential(components, ZelSampling420, 0, 75);
            Header progressive(components, ZelSampling420, 1, 75);
            // The constructor is given 1 in each round, and the flag is then set from the loop's
            // value. A negative progression counts as progressive because the test is for
            // non-zero.
            progressive.header.progressive = progression != 0;
            sequential.Write();
            progressive.Write();
            // The SOF offsets are those from the two layout tests. The marker's second byte tells
            // the kinds apart: 0xC0 sequential, 0xC2 progressive.
            const std::size_t sofAt = components == 1 ? 153 : 222;
            EXPECT_EQ(sequential.buffer[sofAt + 1], 0xC0);
            EXPECT_EQ(progressive.buffer[sofAt + 1], 0xC2);
            Bytes a = sequential.buffer, b = progressive.buffer;
            // Blanks the one byte that may differ, then compares the whole buffers, including the
            // fill behind the header.
            a[sofAt + 1] = b[sofAt + 1] = 0;
            EXPECT_EQ(a, b);
        }
    }
}

TEST(FrameHeader, DensityAndSizeKeepTheirLow16Bits) {
    Header h(1, ZelSampling420, 0, 75);
    h.header.xDensity = 300;
    // 65836 is cut to 300, or 0x012C, so both densities must come out as the same two bytes.
    h.header.yDensity = 65536 + 300;
    h.header.width = 65536 + 17;
    h.header.height = 65535;
    h.Write();
    // The densities start at 14, behind SOI, the APP0 marker and length, the five-byte name, the
    // version and the unit byte.
    EXPECT_EQ(h.At(14, 4), (Bytes{0x01, 0x2C, 0x01, 0x2C}));
    // SOF stores height before width: 65535 fills both bytes, and 65536 + 17 leaves 0x0011.
    EXPECT_EQ(h.At(158, 4), (Bytes{0xFF, 0xFF, 0x00, 0x11}));
}

TEST(FrameHeader, BufferOfHundredBytesFailsAndLaterPositionsAreNull) {
    // A complete header as reference: what the short stream managed to store must be a prefix of
    // it.
    Header full(1, ZelSampling420, 0, 0);
    full.Write();
    // A capacity of 100 ends inside the DQT segment, which covers 84 to 152, so eleven of its 64
    // values still fit.
    Header h(1, ZelSampling420, 0, 0, 100);
    h.Write();
    EXPECT_FALSE(zel::Good(h.stream));
    EXPECT_EQ(zel::Tell(h.stream), -1);
    EXPECT_EQ(h.At(0, 100), full.At(0, 100));
    // The loop runs over the 64 extra bytes allocated behind the capacity, so later segments must
    // not have left anything there either.
    for (std::size_t i = 100; i < h.buffer.size(); ++i)
        ASSERT_EQ(h.buffer[i], 0xEE) << "byte " << i;
    // The DQT values start at 89, before the failure; the DHT tables do not.
    EXPECT_EQ(h.Dqt(0), h.buffer.data() + 89);
    // Tell gives -1 on a failed stream, and Slot shows such a mark as null. That differs from a
    // table that was not due to be written, which leaves its slot pointing at otherSlot.
    EXPECT_EQ(h.Dc(0), nullptr);
    EXPECT_EQ(h.Ac(0), nullptr);
}

}  // namespace
