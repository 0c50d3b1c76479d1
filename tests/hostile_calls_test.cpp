// Hostile call sequences between the strips of an image: a released or
// replaced stream, caller-set fields changed in the middle, a buffer size
// lowered below the stream, a strip carry set to extremes. The rule for
// every sequence: when every call says EncOk and every row was sent once,
// the stream is the whole-image stream to the byte; otherwise some call
// said so, and a refused call changed nothing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "support/encode_checks.h"
#include "support/images.h"

namespace {

using zeltest::Bytes;
using zeltest::StreamOf;

constexpr std::uint32_t kWidth = 40, kHeight = 40, kStrip = 16;

const zeltest::EncodeParams kColour{ZelSampling420, 3, ZelProgressionBaseline, ZelPixelRgb, kWidth,
                                    kHeight};

struct Image {
    zeltest::PixelRows rows = zeltest::PictureRows(kColour);

    SourceImage Strip(std::uint32_t first) const {
        return zeltest::StripOf(kColour, rows, first,
                                first + kStrip < kHeight ? kStrip : kHeight - first);
    }
};

JpegHandle* NewHandle() { return zeltest::NewHandle(kColour); }

Bytes WholeStream(const Image& image) { return zeltest::WholeStream(kColour, image.rows); }

struct HostileCase {
    const char* name;
    // Done to the handle after the first strip.
    std::function<void(JpegHandle*)> change;
    // Puts it right again, where that is possible (null: the image cannot
    // go on on this handle).
    std::function<void(JpegHandle*)> undo;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// A field that keeps its value to restore it: read and written by value, as
// the handle is packed.
template <typename Get, typename Set>
HostileCase FieldChange(const char* name, Get get, Set set, std::int64_t value) {
    auto saved = std::make_shared<std::int64_t>(0);
    return HostileCase{name,
                       [=](JpegHandle* h) {
                           *saved = get(h);
                           set(h, value);
                       },
                       [=](JpegHandle* h) { set(h, *saved); }};
}

const HostileCase kCases[] = {
    {"FreeStream", [](JpegHandle* h) { ZelFreeStream(h); }, nullptr},
    {"MallocStream", [](JpegHandle* h) { ZelMallocStream(h); }, nullptr},
    {"MallocStreamOfAnotherSize",
     [](JpegHandle* h) {
         h->bufferSize = 100000;
         ZelMallocStream(h);
     },
     nullptr},
    FieldChange(
        "Quality", [](JpegHandle* h) { return std::int64_t{h->quality}; },
        [](JpegHandle* h, std::int64_t v) { h->quality = static_cast<std::int32_t>(v); }, 90),
    FieldChange(
        "SamplingCode", [](JpegHandle* h) { return std::int64_t{h->samplingCode}; },
        [](JpegHandle* h, std::int64_t v) { h->samplingCode = static_cast<std::int32_t>(v); },
        ZelSampling444),
    FieldChange(
        "Components", [](JpegHandle* h) { return std::int64_t{h->components}; },
        [](JpegHandle* h, std::int64_t v) { h->components = static_cast<std::int32_t>(v); }, 1),
    FieldChange(
        "Progression", [](JpegHandle* h) { return std::int64_t{h->progression}; },
        [](JpegHandle* h, std::int64_t v) { h->progression = static_cast<std::int32_t>(v); },
        1),
    FieldChange(
        "Precision", [](JpegHandle* h) { return std::int64_t{h->precision}; },
        [](JpegHandle* h, std::int64_t v) { h->precision = static_cast<std::uint32_t>(v); }, 12),
    FieldChange(
        "HeightBelowLinesEncoded", [](JpegHandle* h) { return std::int64_t{h->height}; },
        [](JpegHandle* h, std::int64_t v) { h->height = static_cast<std::uint32_t>(v); }, 8),
    FieldChange(
        "HeightRaised", [](JpegHandle* h) { return std::int64_t{h->height}; },
        [](JpegHandle* h, std::int64_t v) { h->height = static_cast<std::uint32_t>(v); }, 48),
    FieldChange(
        "BufferSizeBelowTheStream", [](JpegHandle* h) { return std::int64_t{h->bufferSize}; },
        [](JpegHandle* h, std::int64_t v) { h->bufferSize = static_cast<std::uint32_t>(v); },
        10),
    FieldChange(
        "BytesWrittenNegative", [](JpegHandle* h) { return std::int64_t{h->bytesWritten}; },
        [](JpegHandle* h, std::int64_t v) { h->bytesWritten = static_cast<std::int32_t>(v); },
        -5),
    FieldChange(
        "BufferPointerCleared",
        [](JpegHandle* h) { return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(h->buffer)); },
        [](JpegHandle* h, std::int64_t v) {
            h->buffer = reinterpret_cast<std::uint8_t*>(static_cast<std::intptr_t>(v));
        },
        0),
};

class HostileCalls : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileCalls, EveryCallOkMeansTheExactStreamAndARefusalChangesNothing) {
    const HostileCase& c = GetParam();
    const Image image;
    const Bytes whole = WholeStream(image);
    JpegHandle* h = NewHandle();
    SourceImage strip = image.Strip(0);
    ASSERT_EQ(ZelJpegEncoderToStr(&strip, h, ModeStrips), EncOk);

    c.change(h);
    JpegHandle before;
    std::memcpy(&before, h, sizeof before);
    bool everyCallOk = true;
    for (std::uint32_t first = kStrip; first < kHeight; first += kStrip) {
        strip = image.Strip(first);
        std::int32_t result = ZelJpegEncoderToStr(&strip, h, ModeStrips);
        if (result != EncOk) {
            everyCallOk = false;
            if (first == kStrip) {
                EXPECT_EQ(std::memcmp(&before, h, sizeof before), 0)
                    << "a refused call changed the handle";
            }
            if (!c.undo) {
                // The image cannot be finished on this handle: every later
                // call says so.
                strip = image.Strip(first);
                EXPECT_NE(ZelJpegEncoderToStr(&strip, h, ModeStrips), EncOk);
                ZelFreeJpeg(h);
                return;
            }
            // Put right, the same strip again continues the image exactly.
            c.undo(h);
            strip = image.Strip(first);
            result = ZelJpegEncoderToStr(&strip, h, ModeStrips);
            ASSERT_EQ(result, EncOk) << "the resent strip at row " << first;
            // The rest of the image goes on as usual.
            for (first += kStrip; first < kHeight; first += kStrip) {
                strip = image.Strip(first);
                ASSERT_EQ(ZelJpegEncoderToStr(&strip, h, ModeStrips), EncOk);
            }
            EXPECT_EQ(StreamOf(h), whole);
            ZelFreeJpeg(h);
            return;
        }
    }
    if (everyCallOk) {
        EXPECT_EQ(StreamOf(h), whole) << "every call said EncOk";
    }
    ZelFreeJpeg(h);
}

INSTANTIATE_TEST_SUITE_P(Sequences, HostileCalls, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& p) {
                             return std::string(p.param.name);
                         });

// A strip carry the caller set to extremes: the stream need not be right,
// but coding it must stay defined (the sanitizer builds catch an overflow),
// with every backend.
TEST(HostileCalls, ExtremeCarriedPredictorsStayDefined) {
    const Image image;
    for (const char* backend : {"reference", "sse2", "avx2", "avx512"}) {
        for (const std::int32_t dc : {INT_MIN, INT_MAX, INT_MIN + 1, -1}) {
            ASSERT_EQ(setenv("ZELJPEG_SIMD", backend, 1), 0);
            JpegHandle* h = NewHandle();
            unsetenv("ZELJPEG_SIMD");
            for (std::uint32_t first = 0; first < kHeight; first += kStrip) {
                h->carryDc[0] = dc;
                h->carryDc[1] = dc == INT_MIN ? INT_MAX : -dc;
                h->carryDc[2] = dc;
                SourceImage strip = image.Strip(first);
                EXPECT_EQ(ZelJpegEncoderToStr(&strip, h, ModeStrips), EncOk) << backend;
            }
            EXPECT_EQ(h->linesEncoded, kHeight);
            ZelFreeJpeg(h);
        }
    }
}

// The image's first strip starts every scan afresh: carry fields the caller
// wrote before it (after the buffer was made, which clears them) are not
// read, and the stream is the exact one.
TEST(HostileCalls, CarrySetBeforeTheFirstStripIsNotRead) {
    const Image image;
    JpegHandle* h = NewHandle();
    ASSERT_EQ(ZelMallocStream(h), h);
    h->carryBitCount = 5;
    h->carryByte = 0xA8;
    h->carryDc[0] = 100;
    h->carryDc[1] = -7;
    h->carryDc[2] = 3;
    for (std::uint32_t first = 0; first < kHeight; first += kStrip) {
        SourceImage strip = image.Strip(first);
        ASSERT_EQ(ZelJpegEncoderToStr(&strip, h, ModeStrips), EncOk);
    }
    EXPECT_EQ(StreamOf(h), WholeStream(image));
    ZelFreeJpeg(h);
}

}  // namespace
