// An image passed in strips must give the stream of the whole image, byte
// for byte, whatever the strip plan: the bit packing and the DC prediction
// run on across passes through the handle's carry fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "support/images.h"
#include "support/jpeg_decode.h"

namespace {

struct Layout {
    std::uint32_t format;
    std::int32_t components;
    std::int32_t sampling;
    std::uint32_t width;
    std::uint32_t height;
    std::int32_t quality;
};

std::vector<std::uint8_t> Whole(const Layout& s, const zeltest::PixelRows& rows) {
    JpegHandle* handle = ZelMallocJpeg(s.sampling, 8, s.components, s.quality, 0, s.width,
                                       s.height, 72, 72);
    SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, true);
    EXPECT_EQ(ZelJpegEncoderToStr(&image, handle, ModeWholeImage), EncOk);
    std::vector<std::uint8_t> stream(handle->buffer, handle->buffer + handle->bytesWritten);
    ZelFreeJpeg(handle);
    return stream;
}

// A strip plan: the mode of every call, the capacity the caller writes
// before the first call (0 leaves the library's default), and the rows of
// each call. Rows past the image's height are passed when the plan asks for
// more than the image has.
struct Plan {
    const char* name;
    std::int32_t mode;
    std::uint32_t capacity;
    std::vector<std::uint32_t> calls;  // rows per call; 0 means "the rest"
};

std::vector<std::uint8_t> InStrips(const Layout& s, const zeltest::PixelRows& rows,
                                   const Plan& plan, std::vector<std::uint8_t>& padded) {
    JpegHandle* handle = ZelMallocJpeg(s.sampling, 8, s.components, s.quality, 0, s.width,
                                       s.height, 72, 72);
    handle->storeCapacity = plan.capacity;
    // Room for plans that pass more rows than the image has.
    padded = rows.bytes;
    padded.resize(rows.bytes.size() + std::size_t{rows.rowStride} * 64, 0x33);
    std::uint32_t row = 0;
    std::size_t call = 0;
    while (handle->linesEncoded < s.height) {
        std::uint32_t n = plan.calls[call < plan.calls.size() ? call : plan.calls.size() - 1];
        if (n == 0) n = s.height - row;
        ++call;
        SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, true);
        image.pixels = padded.data() + std::size_t{row} * rows.rowStride;
        image.lines = n;
        const std::int32_t result = ZelJpegEncoderToStr(&image, handle, plan.mode);
        EXPECT_EQ(result, EncOk) << "call " << call;
        if (result != EncOk || call > 10000) break;
        row += n;
    }
    std::vector<std::uint8_t> stream;
    if (handle->buffer != nullptr) {
        stream.assign(handle->buffer, handle->buffer + handle->bytesWritten);
    }
    // The record is packed: fields are read into locals before comparing.
    const SourceImage* store = handle->lineStore;
    const std::uint32_t bufferSize = handle->bufferSize;
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(bufferSize, stream.size());
    ZelFreeJpeg(handle);
    return stream;
}

const Plan kPlans[] = {
    {"strips of 16", ModeStrips, 0, {16}},
    {"calls of 10 rows", ModeStrips, 0, {10}},
    {"one call of 50 rows", ModeStrips, 0, {50}},
    {"single rows", ModeStrips, 0, {1}},
    {"uneven calls", ModeStrips, 0, {7, 23, 1, 30, 5}},
    {"capacity 32", ModeStrips, 32, {16}},
    {"capacity 32, calls of 40", ModeStrips, 32, {40}},
    {"mode 3, capacity 16", 3, 16, {16}},
    {"mode 3, capacity 24 rounded up", 3, 24, {13}},
    {"mode 3, capacity 8", 3, 8, {9}},
    {"mode 3, capacity above the height", 3, 1000, {0}},
    {"mode -1, capacity 48", -1, 48, {20}},
};

class StripPlans : public ::testing::TestWithParam<Layout> {};

TEST_P(StripPlans, EveryPlanGivesTheWholeImageStream) {
    const Layout s = GetParam();
    const auto picture = zeltest::MakeTestPicture(s.width, s.height);
    const auto rows = zeltest::MakeRows(picture, s.format, true, 1);
    const auto whole = Whole(s, rows);
    const auto decoded = zeltest::DecodeJpeg(whole.data(), whole.size());
    ASSERT_TRUE(decoded.ok) << decoded.error;
    ASSERT_EQ(decoded.warnings, 0);
    for (const Plan& plan : kPlans) {
        SCOPED_TRACE(plan.name);
        std::vector<std::uint8_t> padded;
        const auto strips = InStrips(s, rows, plan, padded);
        EXPECT_EQ(strips.size(), whole.size());
        EXPECT_TRUE(strips == whole);
    }
}

const Layout kSetups[] = {
    {ZelPixelRgb, 3, ZelSampling420, 40, 40, 75},
    {ZelPixelRgb, 3, ZelSampling440, 33, 40, 75},
    {ZelPixelBgrx, 3, ZelSampling444, 17, 40, 90},
    {ZelPixelGrey, 1, ZelSampling420, 40, 40, 50},
    {ZelPixelBilevel, 1, ZelSampling444, 45, 40, 75},
    {ZelPixelPlanarRgb, 3, ZelSampling420, 100, 123, 100},
    {ZelPixelYcbcr, 3, ZelSampling444, 1, 57, 0},
    {ZelPixelRgb, 1, ZelSampling440, 201, 99, 30},
};

INSTANTIATE_TEST_SUITE_P(Layouts, StripPlans, ::testing::ValuesIn(kSetups));

// Between calls the handle says how far the image has come: the passes run
// over whole stores, the rows of an unfilled store wait, and the stream
// stops before the partial byte the next pass completes.
TEST(StripProgress, FortyRowsInCallsOfTen) {
    const Layout s{ZelPixelRgb, 3, ZelSampling420, 40, 40, 75};
    const auto picture = zeltest::MakeTestPicture(s.width, s.height);
    const auto rows = zeltest::MakeRows(picture, s.format, true);
    JpegHandle* handle = ZelMallocJpeg(s.sampling, 8, 3, 75, 0, 40, 40, 72, 72);
    struct Expect {
        std::uint32_t linesEncoded;
        std::uint32_t held;
    };
    const Expect expected[] = {{0, 10}, {16, 4}, {16, 14}, {40, 0}};
    std::int32_t previousBytes = 0;
    for (int call = 0; call < 4; ++call) {
        SourceImage image = zeltest::WholeImage(rows, s.format, 40, 40, true);
        image.pixels = rows.bytes.data() + std::size_t{10} * call * rows.rowStride;
        image.lines = 10;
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
