// What a handle holds after each kind of call: creation, buffer allocation
// and release, a completed image, strip calls in progress, and a stream
// that does not fit its buffer.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "api/handle_state.h"
#include "support/encode_checks.h"
#include "support/images.h"
#include "support/sanitizers.h"
#include "support/jpeg_decode.h"


namespace {

using zeltest::Bytes;
using zeltest::EncodeParams;
using zeltest::NewHandle;
using zeltest::PictureRows;
using zeltest::StreamOf;
using zeltest::V;
using zeltest::WholeStream;

const char kIdentification[] = "ZelJpegEncoder 1.0 - JFIF 8-bit baseline/progressive encoder";

// Rows of random bytes: as hard to compress as content gets.
zeltest::PixelRows NoiseRows(std::uint32_t bytesPerRow, std::uint32_t height,
                             std::uint32_t seed = 1) {
    zeltest::PixelRows rows;
    rows.rowStride = bytesPerRow;
    rows.samplesPerPixel = 3;
    rows.bitsPerSample = 8;
    rows.bytes.resize(std::size_t{bytesPerRow} * height);
    std::uint32_t x = seed;
    for (auto& b : rows.bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return rows;
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

bool PositionsClear(const JpegHandle& h) {
    bool clear = h.bytesWritten == 0 && h.scanDataStart == nullptr && h.scanDataLength == 0;
    for (int i = 0; i < 4; ++i) {
        clear = clear && h.dqtPosition[i] == nullptr && h.dcTablePosition[i] == nullptr &&
                h.acTablePosition[i] == nullptr;
    }
    return clear;
}

bool CarryClear(const JpegHandle& h) {
    return h.carryBitCount == 0 && h.carryByte == 0 && h.carryDc[0] == 0 && h.carryDc[1] == 0 &&
           h.carryDc[2] == 0;
}

// ---------------------------------------------------------------------------
// Creating handles and buffers

TEST(MallocJpeg, StoresTheArgumentsUncheckedAndZeroesTheRest) {
    // Values no encode call would accept: nothing is checked or lowered here.
    JpegHandle* h = ZelMallocJpeg(0x123456, 12, 7, -5, 9, 123, 70000, -3, 400000);
    ASSERT_NE(h, nullptr);
    JpegHandle expected;
    std::memset(&expected, 0, sizeof expected);
    expected.samplingCode = 0x123456;
    expected.precision = 12;
    expected.components = 7;
    expected.quality = -5;
    expected.progression = 9;
    expected.width = 123;
    expected.height = 70000;
    expected.xResolution = -3;
    expected.yResolution = 400000;
    EXPECT_EQ(std::memcmp(h, &expected, sizeof expected), 0);
    ZelFreeJpeg(h);
}

// The size ZelMallocStream gives a handle, the default (bufferSize 0) being
// ZelDefaultBufferSize of the handle's components, width and height, the
// height lowered to 65535 first: the same figure for grey and colour, at
// the cap of 0xFFFFFFFF and just below it, where a 32-bit computation would
// wrap round to a small number, and for component counts whose signed and
// unsigned readings differ.
struct SizeCase {
    const char* name;
    std::int32_t components;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t presetSize;  // bufferSize written before ZelMallocStream
    std::uint32_t expectedSize;
    std::uint32_t expectedHeight;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t kCap = 0xFFFFFFFFu;

const SizeCase kSizeCases[] = {
    {"GreyDefault", 1, 640, 480, 0, 2 * 640 * 480 + 65536, 480},
    {"ColourDefault", 3, 640, 480, 0, 4 * 640 * 480 + 65536, 480},
    {"ColourOnePixel", 3, 1, 1, 0, 4 + 65536, 1},
    {"NoWidth", 3, 0, 16, 0, 65536, 16},
    {"NoComponents", 0, 100, 10, 0, 100 * 10 + 65536, 10},
    {"CallerSize", 3, 640, 480, 1000, 1000, 480},
    {"DefaultUsesClampedHeight", 1, 10, 70000, 0, 2 * 10 * 65535 + 65536, 65535},
    {"CallerSizeAndClampedHeight", 3, 10, 70000, 1000, 1000, 65535},
    // 2 * 65535 * 32767 + 65536 = 4294836226, under the cap.
    {"GreyJustUnderTheCap", 1, 65535, 32767, 0, 4294836226u, 32767},
    // 2 * 65535 * 32768 + 65536 = 2^32, one past the cap.
    {"GreyOnePastTheCap", 1, 65535, 32768, 0, kCap, 32768},
    {"ColourFarPastTheCap", 3, 65535, 65535, 0, kCap, 65535},
    {"ProductIsExactly2To32", 3, 65536, 16384, 0, kCap, 16384},
    {"OnlyTheAddedRoomPasses2To32", 3, 65535, 16384, 0, kCap, 16384},
    {"WidthTimesComponentsPasses2To32", 3, 0xFFFFFFFFu, 65535, 0, kCap, 65535},
    // Width times four passes 2^32 before the height enters.
    {"ColourWidestRow", 3, 0xFFFFFFFFu, 1, 0, kCap, 1},
    {"GreyTwoRowsOf2To31", 1, 0x80000000u, 2, 0, kCap, 2},
    // -1 is 0xFFFFFFFF unsigned: plus one is 2^32, not 0 (32-bit
    // arithmetic would give 65536).
    {"CountMinusOne", -1, 1, 1, 0, kCap, 1},
    // INT32_MIN is 2^31 unsigned: 2^31 + 1 bytes for one pixel, not a
    // negative size.
    {"CountInt32Min", std::numeric_limits<std::int32_t>::min(), 1, 1, 0, 2147483649u + 65536u, 1},
};

class MallocStreamSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MallocStreamSize, GivesAZeroFilledBufferOfTheSize) {
    const SizeCase& c = GetParam();
    if (c.presetSize == 0) {
        EXPECT_EQ(ZelDefaultBufferSize(c.components, c.width, c.expectedHeight), c.expectedSize);
    }
    JpegHandle* h =
        ZelMallocJpeg(ZelSampling420, 8, c.components, 75, 0, c.width, c.height, 72, 72);
    ASSERT_NE(h, nullptr);
    h->bufferSize = c.presetSize;
    JpegHandle* given = ZelMallocStream(h);
    // The size is set before the buffer is asked for.
    EXPECT_EQ(V(h->bufferSize), c.expectedSize);
    EXPECT_EQ(V(h->height), c.expectedHeight);
    if (given == nullptr) {
        // Only a request of gigabytes may be refused: the handle is then
        // left without a buffer.
        EXPECT_GT(c.expectedSize, 1u << 30);
        EXPECT_EQ(V(h->buffer), nullptr);
    } else {
        EXPECT_EQ(given, h);
        ASSERT_NE(V(h->buffer), nullptr);
        EXPECT_EQ(zel::StateOf(*h).buffer.size(), std::size_t{c.expectedSize});
        // Zero-filled: all of it where that is quick to read, else its ends.
        if (c.expectedSize <= (1u << 26)) {
            EXPECT_TRUE(AllZero(h->buffer, c.expectedSize));
        } else {
            EXPECT_EQ(V(h->buffer[0]), 0);
            EXPECT_EQ(V(h->buffer[c.expectedSize - 1]), 0);
        }
        EXPECT_TRUE(PositionsClear(*h));
        EXPECT_TRUE(CarryClear(*h));
        EXPECT_EQ(V(h->linesEncoded), 0u);
        EXPECT_EQ(V(h->lineStore), nullptr);
    }
    ZelFreeJpeg(h);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MallocStreamSize, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(MallocStream, HeightZeroGivesNullAndChangesNothing) {
    JpegHandle* h = ZelMallocJpeg(ZelSampling420, 8, 1, 75, 0, 640, 0, 72, 72);
    JpegHandle before;
    std::memcpy(&before, h, sizeof before);
    EXPECT_EQ(ZelMallocStream(h), nullptr);
    EXPECT_EQ(std::memcmp(h, &before, sizeof before), 0);
    ZelFreeJpeg(h);
}

TEST(MallocStream, ReplacesABufferTheHandleStillHolds) {
    const EncodeParams s{ZelSampling420, 1, 0, ZelPixelGrey, 16, 40};
    const auto rows = PictureRows(s);
    JpegHandle* h = NewHandle(s);
    // A strip call leaves positions, carry and a line store behind.
    SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, true);
    image.lines = 16;
    ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeStrips), EncOk);
    ASSERT_GT(V(h->bytesWritten), 0);
    ASSERT_NE(V(h->carryDc[0]), 0);
    SourceImage* store = h->lineStore;
    ASSERT_NE(store, nullptr);

    h->bufferSize = 3000;
    ASSERT_EQ(ZelMallocStream(h), h);
    ASSERT_NE(V(h->buffer), nullptr);
    EXPECT_EQ(V(h->bufferSize), 3000u);
    EXPECT_EQ(zel::StateOf(*h).buffer.size(), 3000u);
    EXPECT_TRUE(AllZero(h->buffer, 3000));  // a new block, not the old stream
    EXPECT_TRUE(PositionsClear(*h));
    EXPECT_TRUE(CarryClear(*h));
    EXPECT_EQ(V(h->linesEncoded), 16u);
    EXPECT_EQ(V(h->storeCapacity), 16u);
    // The new buffer ends the image in progress: its store goes, and the
    // rest of the image is refused (it would be a stream without headers).
    EXPECT_EQ(V(h->lineStore), nullptr);
    image.pixels = rows.bytes.data() + 16 * rows.rowStride;
    JpegHandle before;
    std::memcpy(&before, h, sizeof before);
    EXPECT_EQ(ZelJpegEncoderToStr(&image, h, ModeStrips), EncErrBadParameter);
    EXPECT_EQ(std::memcmp(&before, h, sizeof before), 0);
    ZelFreeJpeg(h);
}

// ---------------------------------------------------------------------------
// Releasing

TEST(FreeStream, ResetsTheStreamButKeepsTheImageProgress) {
    const EncodeParams s{ZelSampling420, 3, 0, ZelPixelRgb, 40, 40};
    const auto rows = PictureRows(s);
    JpegHandle* h = NewHandle(s);
    SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, true);
    image.lines = 16;
    ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeStrips), EncOk);
    ASSERT_GT(V(h->bytesWritten), 0);
    ASSERT_NE(V(h->scanDataStart), nullptr);
    SourceImage* store = h->lineStore;
    char* comment = h->comment;

    ZelFreeStream(h);
    EXPECT_EQ(V(h->buffer), nullptr);
    EXPECT_EQ(V(h->bufferSize), 0u);
    EXPECT_TRUE(PositionsClear(*h));
    EXPECT_TRUE(CarryClear(*h));
    EXPECT_EQ(V(h->linesEncoded), 16u);
    EXPECT_EQ(V(h->storeCapacity), 16u);
    EXPECT_EQ(V(h->comment), comment);
    EXPECT_EQ(V(h->commentLength), 60u);
    // Releasing the stream ends the image in progress: the store goes and
    // every later call of the image is refused, changing nothing.
    EXPECT_NE(store, nullptr);
    EXPECT_EQ(V(h->lineStore), nullptr);
    for (const std::int32_t mode : {ModeStrips, ModeWholeImage}) {
        SourceImage again = zeltest::WholeImage(rows, s.format, s.width, s.height, true);
        if (mode == ModeStrips) {
            again.pixels = rows.bytes.data() + 16 * rows.rowStride;
            again.lines = 16;
        }
        JpegHandle before;
        std::memcpy(&before, h, sizeof before);
        EXPECT_EQ(ZelJpegEncoderToStr(&again, h, mode), EncErrBadParameter) << mode;
        EXPECT_EQ(std::memcmp(&before, h, sizeof before), 0) << mode;
    }
    ZelFreeJpeg(h);
}

TEST(FreeStream, AfterACompletedImageFurtherCallsDoNoWork) {
    const EncodeParams s{ZelSampling420, 1, 0, ZelPixelGrey, 24, 24};
    const auto rows = PictureRows(s);
    JpegHandle* h = NewHandle(s);
    SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, true);
    ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncOk);
    ZelFreeStream(h);
    EXPECT_EQ(V(h->buffer), nullptr);
    EXPECT_EQ(V(h->bufferSize), 0u);
    EXPECT_TRUE(PositionsClear(*h));
    EXPECT_EQ(V(h->linesEncoded), s.height);

    JpegHandle before;
    std::memcpy(&before, h, sizeof before);
    for (const std::int32_t mode : {ModeWholeImage, ModeStrips}) {
        EXPECT_EQ(ZelJpegEncoderToStr(&image, h, mode), EncOk);
        EXPECT_EQ(std::memcmp(h, &before, sizeof before), 0) << "mode " << mode;
    }
    ZelFreeJpeg(h);
}

TEST(Free, NullHandlesAreIgnored) {
    ZelFreeJpeg(nullptr);
    ZelFreeStream(nullptr);
    EXPECT_EQ(ZelMallocStream(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// A completed image

struct CompletedCase {
    const char* name;
    EncodeParams layout;
    std::uint32_t headerLength;  // SOI through the last DHT
    std::uint32_t sosLength;     // the first scan header
    std::vector<std::uint32_t> dqt, dc, ac;  // table offsets in the stream
};

void PrintTo(const CompletedCase& c, std::ostream* os) { *os << c.name; }

class CompletedImage : public ::testing::TestWithParam<CompletedCase> {};

TEST_P(CompletedImage, HandleHoldsTheStreamAndItsPositions) {
    const CompletedCase& c = GetParam();
    const EncodeParams& s = c.layout;
    const auto rows = PictureRows(s);
    JpegHandle* h = NewHandle(s);
    SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, true);
    ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncOk);

    EXPECT_EQ(V(h->lineStore), nullptr);
    EXPECT_EQ(V(h->linesEncoded), s.height);
    ASSERT_NE(V(h->buffer), nullptr);
    ASSERT_GT(V(h->bytesWritten), 0);
    const auto length = static_cast<std::uint32_t>(h->bytesWritten);
    EXPECT_EQ(V(h->bufferSize), length);
    // The record shows the stream alone; the block keeps its room (the
    // default size) for the handle's next image, or, with 4-byte addresses,
    // is shrunk to the stream.
    EXPECT_EQ(zel::StateOf(*h).buffer.size(),
              zel::kKeepRoomAfterImage ? ZelDefaultBufferSize(s.components, s.width, s.height)
                                       : length);
    EXPECT_TRUE(CarryClear(*h));
    const std::uint8_t* b = h->buffer;
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[1], 0xD8);
    EXPECT_EQ(b[length - 2], 0xFF);
    EXPECT_EQ(b[length - 1], 0xD9);

    // The identification text, in the handle and in the COM segment.
    ASSERT_EQ(V(h->commentLength), 60u);
    ASSERT_NE(V(h->comment), nullptr);
    EXPECT_EQ(std::string(V(h->comment), 60), kIdentification);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b) + 24, 60), kIdentification);

    // Every position points into the (possibly moved) buffer at its offset.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        if (i < c.dqt.size()) {
            ASSERT_EQ(V(h->dqtPosition[i]), b + c.dqt[i]);
            EXPECT_EQ(V(h->dqtPosition[i])[-1], i);
            EXPECT_EQ(V(h->dqtPosition[i])[-5], 0xFF);
            EXPECT_EQ(V(h->dqtPosition[i])[-4], 0xDB);
            ASSERT_EQ(V(h->dcTablePosition[i]), b + c.dc[i]);
            EXPECT_EQ(V(h->dcTablePosition[i])[-1], i);
            ASSERT_EQ(V(h->acTablePosition[i]), b + c.ac[i]);
            EXPECT_EQ(V(h->acTablePosition[i])[-1], 0x10 + i);
            EXPECT_EQ(V(h->acTablePosition[i])[-5], 0xFF);
            EXPECT_EQ(V(h->acTablePosition[i])[-4], 0xC4);
        } else {
            EXPECT_EQ(V(h->dqtPosition[i]), nullptr);
            EXPECT_EQ(V(h->dcTablePosition[i]), nullptr);
            EXPECT_EQ(V(h->acTablePosition[i]), nullptr);
        }
    }
    ASSERT_EQ(V(h->scanDataStart), b + c.headerLength + c.sosLength);
    EXPECT_EQ(b[c.headerLength], 0xFF);
    EXPECT_EQ(b[c.headerLength + 1], 0xDA);
    EXPECT_EQ(b[c.headerLength + 3], c.sosLength - 2);
    EXPECT_EQ(V(h->scanDataLength),
              static_cast<std::int32_t>(length - 2 - c.headerLength - c.sosLength));

    const zeltest::DecodedImage d = zeltest::DecodeJpeg(b, length);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.warnings, 0);
    EXPECT_EQ(d.width, s.width);
    EXPECT_EQ(d.height, s.height);
    EXPECT_EQ(d.components, s.components);
    EXPECT_EQ(d.progressive, s.progression == 1);
    ZelFreeJpeg(h);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CompletedImage,
    ::testing::Values(
        CompletedCase{"GreyBaseline", {ZelSampling420, 1, 0, ZelPixelGrey, 33, 17}, 382, 10,
                      {89}, {171}, {204}},
        CompletedCase{"GreyProgressive", {ZelSampling444, 1, 1, ZelPixelGrey, 17, 33}, 382, 10,
                      {89}, {171}, {204}},
        CompletedCase{"Colour420Baseline", {ZelSampling420, 3, 0, ZelPixelRgb, 40, 24}, 673, 14,
                      {89, 158}, {246, 279}, {312, 495}},
        CompletedCase{"Colour440Progressive", {ZelSampling440, 3, 1, ZelPixelBgr, 23, 31}, 673,
                      14, {89, 158}, {246, 279}, {312, 495}}),
    [](const ::testing::TestParamInfo<CompletedCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Strip calls: the state after every call of a plan

struct CallStep {
    std::uint32_t lines;
    std::uint32_t linesEncoded;  // after the call
    std::int32_t held;           // rows waiting in the store; -1: image complete
};

struct StripCase {
    const char* name;
    EncodeParams layout;
    std::int32_t mode;
    std::uint32_t presetCapacity;
    std::uint32_t capacity;  // what the handle ends up using
    bool topDown;
    std::vector<CallStep> calls;
};

void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

const EncodeParams kColour40{ZelSampling420, 3, 0, ZelPixelRgb, 40, 40};  // 16-row MCU
const EncodeParams kGrey40{ZelSampling420, 1, 0, ZelPixelGrey, 40, 40};   // 8-row MCU
const EncodeParams kColour40Progressive{ZelSampling420, 3, 1, ZelPixelRgb, 40, 40};

const StripCase kStripCases[] = {
    {"StripsOf16", kColour40, ModeStrips, 0, 16, true,
     {{16, 16, 0}, {16, 32, 0}, {8, 40, -1}}},
    {"CallsOf10", kColour40, ModeStrips, 0, 16, true,
     {{10, 0, 10}, {10, 16, 4}, {10, 16, 14}, {10, 40, -1}}},
    {"OneCallOf50", kColour40, ModeStrips, 0, 16, true, {{50, 40, -1}}},
    {"CallerCapacity32", kColour40, ModeStrips, 32, 32, true,
     {{16, 0, 16}, {16, 32, 0}, {8, 40, -1}}},
    {"Mode3Capacity20RoundsTo32", kColour40, 3, 20, 32, true, {{20, 0, 20}, {20, 40, -1}}},
    {"Mode3Capacity20RoundsTo24ForGrey", kGrey40, 3, 20, 24, true,
     {{20, 0, 20}, {10, 24, 6}, {10, 40, -1}}},
    {"Mode3ProgressiveInOnePass", kColour40Progressive, 3, 40, 40, true,
     {{16, 0, 16}, {24, 40, -1}}},
    {"Mode3BottomUpInOnePass", kColour40, 3, 64, 64, false, {{16, 0, 16}, {24, 40, -1}}},
    {"WholeImageWithExtraLines", kColour40, ModeWholeImage, 0, 40, true, {{50, 40, -1}}},
};

class StripState : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripState, EveryCallLeavesTheDocumentedState) {
    const StripCase& c = GetParam();
    EncodeParams s = c.layout;
    s.topDown = c.topDown;
    const auto rows = PictureRows(s);
    const Bytes whole = WholeStream(s, rows);
    ASSERT_FALSE(whole.empty());
    // Plans that pass more rows than the image has read into this padding.
    Bytes padded = rows.bytes;
    padded.resize(rows.bytes.size() + std::size_t{rows.rowStride} * 16, 0x77);

    JpegHandle* h = NewHandle(s);
    h->storeCapacity = c.presetCapacity;
    const std::uint32_t defaultSize =
        static_cast<std::uint32_t>(s.components + 1) * s.width * s.height + 65536;
    std::uint32_t row = 0;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
        const CallStep& step = c.calls[i];
        SCOPED_TRACE("call " + std::to_string(i));
        SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, c.topDown);
        image.pixels = padded.data() + std::size_t{row} * rows.rowStride;
        image.lines = step.lines;
        row += step.lines;
        ASSERT_EQ(ZelJpegEncoderToStr(&image, h, c.mode), EncOk);
        EXPECT_EQ(V(h->linesEncoded), step.linesEncoded);
        if (step.held < 0) {
            EXPECT_EQ(V(h->lineStore), nullptr);
            EXPECT_EQ(V(h->bufferSize), static_cast<std::uint32_t>(V(h->bytesWritten)));
            EXPECT_TRUE(CarryClear(*h));
            EXPECT_EQ(StreamOf(h), whole);
            continue;
        }
        EXPECT_EQ(V(h->storeCapacity), c.capacity);
        ASSERT_NE(V(h->lineStore), nullptr);
        EXPECT_EQ(V(h->lineStore->lines), static_cast<std::uint32_t>(step.held));
        EXPECT_EQ(V(h->lineStore->height), s.height);
        EXPECT_EQ(V(h->lineStore->width), s.width);
        EXPECT_EQ(V(h->lineStore->rowStride), rows.rowStride);
        EXPECT_EQ(V(h->linesEncoded) % c.capacity, 0u);
        ASSERT_NE(V(h->buffer), nullptr);
        EXPECT_EQ(V(h->bufferSize), defaultSize);
        // What is counted so far is the start of the whole-image stream;
        // an unfinished last byte waits in the carry.
        const auto written = static_cast<std::size_t>(h->bytesWritten);
        if (h->linesEncoded == 0) {
            EXPECT_EQ(written, 0u);
        }
        ASSERT_LT(written, whole.size());
        EXPECT_TRUE(std::equal(h->buffer, h->buffer + written, whole.begin()));
        const auto mask = static_cast<std::uint8_t>(0xFF00u >> h->carryBitCount);
        EXPECT_LT(V(h->carryBitCount), 8);
        EXPECT_EQ(V(h->carryByte) & ~mask & 0xFF, 0);
        EXPECT_EQ(V(h->carryByte), whole[written] & mask);
    }
    EXPECT_EQ(V(h->linesEncoded), s.height);
    ZelFreeJpeg(h);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, StripState, ::testing::ValuesIn(kStripCases),
    [](const ::testing::TestParamInfo<StripCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// The next image on the same handle: linesEncoded and bufferSize written
// back to 0 (with new parameters, if any) start a new stream in the block
// the last image left.

// Hard to compress, so that the stream is long.
const EncodeParams kNoise{ZelSampling444, 3, 0, ZelPixelRgb, 64, 64, 100};

// callerFilled: the caller's own bytes put in a buffer of ZelMallocStream and
// written by a file call with no rows (as a binding writes a stream it
// changed).
enum class FirstImage { whole, strips, toFile, tooSmall, callerFilled };

struct NextImageCase {
    const char* name;
    EncodeParams first;
    bool noisy;  // the first image's rows are noise
    FirstImage how;
    EncodeParams second;
    std::int32_t secondMode;
};

void PrintTo(const NextImageCase& c, std::ostream* os) { *os << c.name; }

// Writes the handle's parameters for `p`, as a caller does for its next image.
void StartNextImage(JpegHandle* h, const EncodeParams& p) {
    h->samplingCode = p.sampling;
    h->components = p.components;
    h->progression = p.progression;
    h->quality = p.quality;
    h->width = p.width;
    h->height = p.height;
    h->xResolution = static_cast<std::int32_t>(p.xDpi);
    h->yResolution = static_cast<std::int32_t>(p.yDpi);
    h->linesEncoded = 0;
    h->bufferSize = 0;
}

const EncodeParams kGrey{ZelSampling420, 1, 0, ZelPixelGrey, 48, 40};
const EncodeParams kColour{ZelSampling420, 3, 0, ZelPixelRgb, 64, 48};
const EncodeParams kColour444{ZelSampling444, 3, 0, ZelPixelRgb, 40, 72, 90};
const EncodeParams kProgressive{ZelSampling440, 3, 1, ZelPixelBgr, 56, 40};
const EncodeParams kLargerColour{ZelSampling420, 3, 0, ZelPixelRgb, 320, 240};

const NextImageCase kNextImageCases[] = {
    {"SameParametersWhole", kNoise, true, FirstImage::whole, kNoise, ModeWholeImage},
    {"OtherParametersWhole", kNoise, true, FirstImage::whole, kColour, ModeWholeImage},
    {"GreyAfterColour", kColour, false, FirstImage::whole, kGrey, ModeWholeImage},
    {"ProgressiveTwice", kProgressive, false, FirstImage::whole, kProgressive, ModeWholeImage},
    {"ProgressiveAfterBaseline", kColour444, false, FirstImage::whole, kProgressive, ModeWholeImage},
    {"LargerThanTheBlock", kColour, false, FirstImage::whole, kLargerColour, ModeWholeImage},
    {"StripsAfterStrips", kColour444, false, FirstImage::strips, kColour444, ModeStrips},
    {"StripsAfterWhole", kNoise, true, FirstImage::whole, kGrey, ModeStrips},
    {"AfterAFile", kColour, false, FirstImage::toFile, kColour, ModeWholeImage},
    {"AfterAStreamThatDidNotFit", kNoise, true, FirstImage::tooSmall, kNoise, ModeWholeImage},
    {"StripsAfterTheCallersBytes", kColour, false, FirstImage::callerFilled, kGrey, ModeStrips},
};

class NextImage : public ::testing::TestWithParam<NextImageCase> {};

TEST_P(NextImage, GivesTheStreamOfAFreshHandleInTheSameBlock) {
    const NextImageCase& c = GetParam();
    const auto firstRows =
        c.noisy ? NoiseRows(c.first.width * 3, c.first.height) : PictureRows(c.first);
    const auto secondRows = PictureRows(c.second);
    zeltest::StripPlan strips;
    strips.calls = {16};
    const Bytes expected = c.secondMode == ModeStrips
                               ? zeltest::EncodeInStrips(c.second, secondRows, strips).stream
                               : WholeStream(c.second, secondRows);
    ASSERT_FALSE(expected.empty());

    JpegHandle* h = NewHandle(c.first);
    SourceImage image =
        zeltest::WholeImage(firstRows, c.first.format, c.first.width, c.first.height, true);
    const std::string path = ::testing::TempDir() + "next_image_" + c.name + ".jpg";
    switch (c.how) {
        case FirstImage::whole:
            ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncOk);
            break;
        case FirstImage::strips:
            for (std::uint32_t row = 0; row < c.first.height; row += 16) {
                image.pixels = firstRows.bytes.data() + std::size_t{row} * firstRows.rowStride;
                image.lines = std::min<std::uint32_t>(16, c.first.height - row);
                ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeStrips), EncOk);
            }
            break;
        case FirstImage::toFile:
            ASSERT_EQ(ZelJpegEncoderToFile(&image, path.c_str(), h, ModeWholeImage), EncOk);
            ASSERT_EQ(V(h->buffer), nullptr);
            std::remove(path.c_str());
            break;
        case FirstImage::callerFilled: {
            ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncOk);
            const std::uint32_t size = 80000;  // room for the next image
            h->bufferSize = size;
            ASSERT_EQ(ZelMallocStream(h), h);
            std::memset(h->buffer, 0xAB, size);
            h->bytesWritten = static_cast<std::int32_t>(size);
            SourceImage none = image;
            none.lines = 0;
            ASSERT_EQ(ZelJpegEncoderToFile(&none, path.c_str(), h, ModeWholeImage), EncOk);
            ASSERT_EQ(V(h->buffer), nullptr);
            std::remove(path.c_str());
            break;
        }
        case FirstImage::tooSmall:
            h->bufferSize = 1000;
            ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncErrStream);
            ASSERT_EQ(V(h->buffer), nullptr);
            ASSERT_EQ(V(h->linesEncoded), 0u);
            break;
    }
    if (c.how == FirstImage::whole || c.how == FirstImage::strips) {
        ASSERT_EQ(V(h->linesEncoded), c.first.height);
        ASSERT_NE(V(h->buffer), nullptr);
    }
    const std::uint8_t* const block = zel::StateOf(*h).buffer.data();
    const std::size_t room = zel::StateOf(*h).buffer.size();
    // Kept even where the record shows no buffer; with 4-byte addresses only
    // a finished stream's, shrunk to it.
    if (zel::kKeepRoomAfterImage) {
        ASSERT_NE(block, nullptr);
    }

    StartNextImage(h, c.second);
    SourceImage next =
        zeltest::WholeImage(secondRows, c.second.format, c.second.width, c.second.height, true);
    if (c.secondMode == ModeWholeImage) {
        ASSERT_EQ(ZelJpegEncoderToStr(&next, h, ModeWholeImage), EncOk);
    } else {
        // Rows that make no pass yet: the call starts the image and writes
        // nothing, so the buffer it made shows as ZelMallocStream gives one,
        // zero-filled, though the block held the last image's stream.
        next.lines = 8;
        ASSERT_EQ(ZelJpegEncoderToStr(&next, h, ModeStrips), EncOk);
        ASSERT_EQ(V(h->bytesWritten), 0);
        const std::uint32_t size = h->bufferSize;
        EXPECT_EQ(size, ZelDefaultBufferSize(c.second.components, c.second.width,
                                             c.second.height));
        EXPECT_TRUE(AllZero(h->buffer, size));
        EXPECT_TRUE(PositionsClear(*h));
        EXPECT_TRUE(CarryClear(*h));
        for (std::uint32_t row = 8; row < c.second.height; row += 16) {
            next.pixels = secondRows.bytes.data() + std::size_t{row} * secondRows.rowStride;
            next.lines = std::min<std::uint32_t>(16, c.second.height - row);
            ASSERT_EQ(ZelJpegEncoderToStr(&next, h, ModeStrips), EncOk) << row;
        }
    }
    EXPECT_EQ(V(h->linesEncoded), c.second.height);
    EXPECT_EQ(V(h->lineStore), nullptr);
    EXPECT_EQ(StreamOf(h), expected);
    EXPECT_EQ(V(h->bufferSize), static_cast<std::uint32_t>(expected.size()));
    ASSERT_NE(V(h->scanDataStart), nullptr);
    EXPECT_GT(V(h->scanDataStart), V(h->buffer));
    EXPECT_LT(V(h->scanDataStart), V(h->buffer) + expected.size());
    EXPECT_TRUE(CarryClear(*h));
    // Memory the handle had is used again, unless the image needs more;
    // with 4-byte addresses the finished block is the stream's size again.
    if (!zel::kKeepRoomAfterImage) {
        EXPECT_EQ(zel::StateOf(*h).buffer.size(), expected.size());
    } else if (ZelDefaultBufferSize(c.second.components, c.second.width, c.second.height) <=
               room) {
        EXPECT_EQ(V(h->buffer), block);
    } else {
        EXPECT_EQ(zel::StateOf(*h).buffer.size(),
                  ZelDefaultBufferSize(c.second.components, c.second.width, c.second.height));
    }
    ZelFreeJpeg(h);
}

INSTANTIATE_TEST_SUITE_P(Sequences, NextImage, ::testing::ValuesIn(kNextImageCases),
                         [](const ::testing::TestParamInfo<NextImageCase>& p) {
                             return std::string(p.param.name);
                         });

// A call that starts no image leaves the finished one as it is: parameters
// written without linesEncoded back at 0, or a next image the checks refuse.
TEST(NextImage, ACallThatStartsNoneKeepsTheFinishedStream) {
    struct Case {
        const char* name;
        bool startNext;
        std::int32_t samplingCode;
        std::int32_t result;
    };
    const Case cases[] = {{"ParametersAlone", false, ZelSampling444, EncOk},
                          {"Refused", true, 0x123456, EncErrBadParameter}};
    const auto rows = PictureRows(kColour);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegHandle* h = NewHandle(kColour);
        SourceImage image =
            zeltest::WholeImage(rows, kColour.format, kColour.width, kColour.height, true);
        ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncOk);
        const Bytes stream = StreamOf(h);
        if (c.startNext) StartNextImage(h, kColour);
        h->bufferSize = 0;
        h->samplingCode = c.samplingCode;
        JpegHandle before;
        std::memcpy(&before, h, sizeof before);
        EXPECT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), c.result);
        EXPECT_EQ(std::memcmp(h, &before, sizeof before), 0);
        EXPECT_EQ(StreamOf(h), stream);
        // The caller's ZelFreeStream gives the memory back, block and all.
        ZelFreeStream(h);
        EXPECT_EQ(V(h->buffer), nullptr);
        EXPECT_TRUE(zel::StateOf(*h).buffer.empty());
        ZelFreeJpeg(h);
    }
}

// The blocks a progressive image's scans were coded in stay with the
// handle's workspace for its next image where the output block keeps its
// room; with 4-byte addresses, where a host may hold many finished handles,
// they go with the image as that room does.
TEST(NextImage, ProgressiveScanBlocksStayOnlyWhereTheRoomDoes) {
    const auto rows = PictureRows(kProgressive);
    JpegHandle* h = NewHandle(kProgressive);
    SourceImage image = zeltest::WholeImage(rows, kProgressive.format, kProgressive.width,
                                            kProgressive.height, true);
    ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncOk);
    const zel::HandleState& state = zel::StateOf(*h);
    ASSERT_NE(state.workspace, nullptr);
    std::size_t kept = 0;
    for (const zel::HeapBlock& block : state.workspace->scanBuffers) kept += block.size();
    if (zel::kKeepRoomAfterImage) {
        EXPECT_GT(kept, 0u);
    } else {
        EXPECT_EQ(kept, 0u);
    }
    ZelFreeJpeg(h);
}

// ---------------------------------------------------------------------------
// A stream that does not fit its buffer

class FullBuffer : public ::testing::TestWithParam<int> {};

// 0: a buffer too small for the headers, 1: half the stream, 2: one byte short.
TEST_P(FullBuffer, WholeImageFailsRestoresAndSucceedsWithRoom) {
    const auto rows = NoiseRows(kNoise.width * 3, kNoise.height);
    const Bytes whole = WholeStream(kNoise, rows);
    ASSERT_GT(whole.size(), 4000u);
    const std::uint32_t sizes[] = {100, static_cast<std::uint32_t>(whole.size() / 2),
                                   static_cast<std::uint32_t>(whole.size() - 1)};

    JpegHandle* h = NewHandle(kNoise);
    h->bufferSize = sizes[GetParam()];
    ASSERT_EQ(ZelMallocStream(h), h);
    SourceImage image = zeltest::WholeImage(rows, kNoise.format, kNoise.width, kNoise.height, true);
    EXPECT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncErrStream);
    EXPECT_EQ(V(h->linesEncoded), 0u);
    EXPECT_EQ(V(h->lineStore), nullptr);
    EXPECT_TRUE(PositionsClear(*h));
    EXPECT_TRUE(CarryClear(*h));
    EXPECT_EQ(V(h->buffer), nullptr);  // nothing was counted, so nothing is kept
    EXPECT_EQ(V(h->bufferSize), 0u);

    // Exactly the stream's length is enough.
    h->bufferSize = static_cast<std::uint32_t>(whole.size());
    ASSERT_EQ(ZelMallocStream(h), h);
    ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncOk);
    EXPECT_EQ(StreamOf(h), whole);
    ZelFreeJpeg(h);
}

const char* const kFullBufferNames[] = {"HeadersDoNotFit", "HalfTheStream", "OneByteShort"};

INSTANTIATE_TEST_SUITE_P(Sizes, FullBuffer, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::string(kFullBufferNames[p.param]);
                         });

struct PassFields {
    std::int32_t bytesWritten;
    std::uint8_t* scanDataStart;
    std::int32_t scanDataLength;
    std::uint8_t* positions[12];
    std::uint8_t carryBitCount, carryByte;
    std::int32_t carryDc[3];
    std::uint32_t linesEncoded;

    explicit PassFields(const JpegHandle& h)
        : bytesWritten(h.bytesWritten),
          scanDataStart(h.scanDataStart),
          scanDataLength(h.scanDataLength),
          positions{},
          carryBitCount(h.carryBitCount),
          carryByte(h.carryByte),
          carryDc{h.carryDc[0], h.carryDc[1], h.carryDc[2]},
          linesEncoded(h.linesEncoded) {
        for (int i = 0; i < 4; ++i) {
            positions[i] = h.dqtPosition[i];
            positions[4 + i] = h.dcTablePosition[i];
            positions[8 + i] = h.acTablePosition[i];
        }
    }
    bool operator==(const PassFields& o) const {
        return bytesWritten == o.bytesWritten && scanDataStart == o.scanDataStart &&
               scanDataLength == o.scanDataLength &&
               std::memcmp(positions, o.positions, sizeof positions) == 0 &&
               carryBitCount == o.carryBitCount && carryByte == o.carryByte &&
               std::memcmp(carryDc, o.carryDc, sizeof carryDc) == 0 &&
               linesEncoded == o.linesEncoded;
    }
};

// In strip mode the buffer cannot grow in the middle of an image: the call
// whose pass does not fit is taken back and the handle reads as before it.
TEST(FullBufferStrips, PassThatDoesNotFitIsTakenBack) {
    const EncodeParams s{ZelSampling420, 3, 0, ZelPixelRgb, 64, 48, 100};
    const auto rows = NoiseRows(s.width * 3, s.height);
    auto stripImage = [&](std::uint32_t first) {
        SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, true);
        image.pixels = rows.bytes.data() + std::size_t{first} * rows.rowStride;
        image.lines = 16;
        return image;
    };
    // Where the stream stands after each pass, from a handle with room.
    std::int32_t after[2] = {};
    {
        JpegHandle* h = NewHandle(s);
        for (int i = 0; i < 2; ++i) {
            SourceImage image = stripImage(16 * static_cast<std::uint32_t>(i));
            ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeStrips), EncOk);
            after[i] = h->bytesWritten;
        }
        ZelFreeJpeg(h);
    }
    ASSERT_GT(after[1] - after[0], 100);

    struct Case {
        std::uint32_t bufferSize;
        int failingCall;
    };
    const Case cases[] = {{200, 0}, {static_cast<std::uint32_t>(after[0] + after[1]) / 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingCall);
        JpegHandle* h = NewHandle(s);
        h->bufferSize = c.bufferSize;
        ASSERT_EQ(ZelMallocStream(h), h);
        std::uint8_t* buffer = h->buffer;
        for (int i = 0; i < c.failingCall; ++i) {
            SourceImage image = stripImage(16 * static_cast<std::uint32_t>(i));
            ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeStrips), EncOk);
        }
        const PassFields before(*h);
        const Bytes written = StreamOf(h);
        const bool hadStore = V(h->lineStore) != nullptr;
        SourceImage image = stripImage(16 * static_cast<std::uint32_t>(c.failingCall));
        EXPECT_EQ(ZelJpegEncoderToStr(&image, h, ModeStrips), EncErrStream);
        EXPECT_TRUE(PassFields(*h) == before);
        // The line store reads as before the call: none before the first,
        // no rows held after a pass.
        ASSERT_EQ(V(h->lineStore) != nullptr, hadStore);
        if (hadStore) {
            EXPECT_EQ(V(h->lineStore->lines), 0u);
        }
        EXPECT_EQ(V(h->buffer), buffer);
        EXPECT_EQ(V(h->bufferSize), c.bufferSize);
        EXPECT_EQ(StreamOf(h), written);
        ZelFreeJpeg(h);
    }
}

// bufferSize is the caller's to write; the library bounds its writes by the
// block it really allocated.
TEST(FullBuffer, RaisedBufferSizeNeverWritesPastTheBuffer) {
    const EncodeParams s{ZelSampling444, 3, 0, ZelPixelRgb, 256, 256, 100};
    const auto rows = NoiseRows(s.width * 3, s.height);
    for (const std::int32_t mode : {ModeWholeImage, ModeStrips}) {
        SCOPED_TRACE(mode);
        JpegHandle* h = NewHandle(s);
        h->bufferSize = 2000;
        ASSERT_EQ(ZelMallocStream(h), h);
        h->bufferSize = 10u << 20;
        SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, true);
        EXPECT_EQ(ZelJpegEncoderToStr(&image, h, mode), EncErrStream);
        EXPECT_EQ(V(h->bytesWritten), 0);
        EXPECT_EQ(V(h->linesEncoded), 0u);
        ZelFreeJpeg(h);
    }
}

// lineStore points at a record the caller can write; what it writes there
// must not steer the library's copies or reads.
TEST(CallerWrites, GarbageInTheLineStoreRecordIsIgnored) {
    const EncodeParams& s = kColour40;
    const auto rows = PictureRows(s);
    const Bytes whole = WholeStream(s, rows);
    JpegHandle* h = NewHandle(s);
    for (std::uint32_t row = 0; row < s.height; row += 10) {
        SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, true);
        image.pixels = rows.bytes.data() + std::size_t{row} * rows.rowStride;
        image.lines = 10;
        ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeStrips), EncOk);
        if (h->lineStore == nullptr) break;
        SourceImage& store = *h->lineStore;
        store.lines = 1000000;
        store.pixels = reinterpret_cast<const std::uint8_t*>(&store);
        store.rowStride = 1;
        store.width = 65535;
        store.height = 1;
    }
    EXPECT_EQ(V(h->linesEncoded), s.height);
    EXPECT_EQ(StreamOf(h), whole);
    ZelFreeJpeg(h);
}

// Under a memory limit, a whole-image call whose buffer cannot be had fails
// and keeps nothing it allocated: the retry with a buffer that fits in what
// is left succeeds. (A line store kept from the failed call would take an
// image's worth of the room.) Run in a child process with an address-space
// limit, which the sanitizers' shadow memory does not bear.
TEST(WholeImageFailure, KeepsNoLineStoreSoARetryWithASmallerBufferFits) {
#if defined(ZEL_TEST_ASAN)
    GTEST_SKIP() << "an address-space limit and AddressSanitizer do not mix";
#else
    const EncodeParams s{ZelSampling444, 3, 0, ZelPixelRgb, 4000, 4000};
    const auto rows = PictureRows(s);  // 48 MB
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        JpegHandle* h = NewHandle(s);
        SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, true);
        // About 100 MB of room beyond what the process holds now.
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::size_t used = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%zu", &used) != 1) used = 0;
            std::fclose(statm);
        }
        limit.rlim_cur = used * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (100u << 20);
        setrlimit(RLIMIT_AS, &limit);
        h->bufferSize = 150u << 20;  // more than the room
        if (ZelJpegEncoderToStr(&image, h, ModeWholeImage) != EncErrStream) _exit(10);
        if (h->lineStore != nullptr) _exit(11);
        h->bufferSize = 60u << 20;  // fits unless an image's rows are still held
        if (ZelJpegEncoderToStr(&image, h, ModeWholeImage) != EncOk) _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the first call did not fail, 11: it kept a line "
                                         "store, 12: the retry failed";
#endif
}

}  // namespace
