// An image passed in strips must give the stream of the whole image, byte
// for byte, whatever the strip plan: the bit packing and the DC prediction
// run on across passes through the handle's carry fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "support/encode.h"
#include "support/images.h"
#include "support/jpeg_decode.h"

namespace {

using zeltest::EncodeParams;

// A strip plan by name. Rows past the image's height are passed when the
// plan asks for more than the image has.
struct NamedPlan {
    const char* name;
    zeltest::StripPlan plan;
};

// The image in strips as the plan says, from rows that reach 64 rows past
// the image: the handle ends with every row, no line store and a buffer of
// the stream's size.
zeltest::Bytes InStrips(const EncodeParams& s, const zeltest::PixelRows& rows,
                        zeltest::StripPlan plan) {
    zeltest::PixelRows padded = rows;
    padded.bytes.resize(rows.bytes.size() + std::size_t{rows.rowStride} * 64, 0x33);
    plan.pastTheEnd = true;
    const zeltest::Encoded e = zeltest::EncodeInStrips(s, padded, plan);
    EXPECT_EQ(e.result, EncOk) << "call " << e.calls;
    // The rows went in as the plan says: a first call short of the image
    // is followed by more.
    if (plan.calls[0] != 0 && plan.calls[0] < s.height) {
        EXPECT_GT(e.calls, 1u);
    }
    EXPECT_EQ(e.linesEncoded, s.height);
    EXPECT_FALSE(e.storeHeld);
    EXPECT_EQ(e.bufferSize, e.stream.size());
    return e.stream;
}

const NamedPlan kPlans[] = {
    {"strips of 16", {{16}, ModeStrips, 0}},
    {"calls of 10 rows", {{10}, ModeStrips, 0}},
    {"one call of 50 rows", {{50}, ModeStrips, 0}},
    {"single rows", {{1}, ModeStrips, 0}},
    {"uneven calls", {{7, 23, 1, 30, 5}, ModeStrips, 0}},
    {"capacity 32", {{16}, ModeStrips, 32}},
    {"capacity 32, calls of 40", {{40}, ModeStrips, 32}},
    {"mode 3, capacity 16", {{16}, 3, 16}},
    {"mode 3, capacity 24 rounded up", {{13}, 3, 24}},
    {"mode 3, capacity 8", {{9}, 3, 8}},
    {"mode 3, capacity above the height", {{0}, 3, 1000}},
    {"mode -1, capacity 48", {{20}, -1, 48}},
};

class StripPlans : public ::testing::TestWithParam<EncodeParams> {};

TEST_P(StripPlans, EveryPlanGivesTheWholeImageStream) {
    const EncodeParams s = GetParam();
    const auto rows = zeltest::PictureRows(s, 1);
    const zeltest::Encoded coded = zeltest::EncodeWhole(s, rows);
    ASSERT_EQ(coded.result, EncOk);
    const zeltest::Bytes& whole = coded.stream;
    const auto decoded = zeltest::DecodeJpeg(whole.data(), whole.size());
    ASSERT_TRUE(decoded.ok) << decoded.error;
    ASSERT_EQ(decoded.warnings, 0);
    for (const NamedPlan& plan : kPlans) {
        SCOPED_TRACE(plan.name);
        const auto strips = InStrips(s, rows, plan.plan);
        EXPECT_EQ(strips.size(), whole.size());
        EXPECT_TRUE(strips == whole);
    }
}

const EncodeParams kSetups[] = {
    {ZelSampling420, 3, 0, ZelPixelRgb, 40, 40, 75},
    {ZelSampling440, 3, 0, ZelPixelRgb, 33, 40, 75},
    {ZelSampling444, 3, 0, ZelPixelBgrx, 17, 40, 90},
    {ZelSampling420, 1, 0, ZelPixelGrey, 40, 40, 50},
    {ZelSampling444, 1, 0, ZelPixelBilevel, 45, 40, 75},
    {ZelSampling420, 3, 0, ZelPixelPlanarRgb, 100, 123, 100},
    {ZelSampling444, 3, 0, ZelPixelYcbcr, 1, 57, 0},
    {ZelSampling440, 1, 0, ZelPixelRgb, 201, 99, 30},
};

INSTANTIATE_TEST_SUITE_P(Layouts, StripPlans, ::testing::ValuesIn(kSetups));

// Between calls the handle says how far the image has come: the passes run
// over whole stores, the rows of an unfilled store wait, and the stream
// stops before the partial byte the next pass completes.
TEST(StripProgress, FortyRowsInCallsOfTen) {
    const EncodeParams s{ZelSampling420, 3, 0, ZelPixelRgb, 40, 40, 75};
    const auto rows = zeltest::PictureRows(s);
    JpegHandle* handle = zeltest::NewHandle(s);
    struct Expect {
        std::uint32_t linesEncoded;
        std::uint32_t held;
    };
    const Expect expected[] = {{0, 10}, {16, 4}, {16, 14}, {40, 0}};
    std::int32_t previousBytes = 0;
    for (int call = 0; call < 4; ++call) {
        SourceImage image = zeltest::StripOf(s, rows, 10 * static_cast<std::uint32_t>(call), 10);
        ASSERT_EQ(ZelJpegEncoderToStr(&image, handle, ModeStrips), EncOk);
        // The record is packed: its fields are read into aligned locals.
        const std::uint32_t linesEncoded = handle->linesEncoded;
        const std::uint32_t capacity = handle->storeCapacity;
        const SourceImage* store = handle->lineStore;
        const std::int32_t bytes = handle->bytesWritten;
        EXPECT_EQ(linesEncoded, expected[call].linesEncoded) << "call " << call;
        EXPECT_EQ(capacity, 16u);
        if (call < 3) {
            ASSERT_NE(store, nullptr);
            EXPECT_EQ(store->lines, expected[call].held);
            EXPECT_EQ(store->width, 40u);
            EXPECT_GE(bytes, previousBytes);
            if (call == 0) {
                EXPECT_EQ(bytes, 0);
            }
        } else {
            const std::uint8_t last = handle->buffer[bytes - 1];
            const std::uint8_t carryBits = handle->carryBitCount;
            const std::int32_t carryDc = handle->carryDc[0];
            EXPECT_EQ(store, nullptr);
            EXPECT_EQ(last, 0xD9);
            EXPECT_EQ(carryBits, 0);
            EXPECT_EQ(carryDc, 0);
        }
        previousBytes = bytes;
    }
    ZelFreeJpeg(handle);
}

}  // namespace
