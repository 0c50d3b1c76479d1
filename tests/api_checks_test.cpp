// The encode call checks its arguments in a fixed order and the first check
// that applies decides the result. Every row of the table below breaks the
// check it is about and, on purpose, a later one with a different outcome,
// so a reordered check shows up as a wrong code. A refused call must leave
// the handle record and the caller's SourceImage exactly as they were, but
// for the lowering of heights and lines to 65535 when that comes first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "support/encode_checks.h"
#include "support/images.h"
#include "support/jpeg_decode.h"

namespace {

using zeltest::V;

// Feeds ZelJpegEncoderToStr arguments that are wrong or right at a limit, and checks the returned
// code, both records and the final stream. For a row of kCases, the CheckOrder fixture builds a
// fresh Env, the row's prepare step brings it to a valid state, and breakIt then spoils it. The
// test copies the state on both sides of breakIt: the later copy shows whether the call changed
// anything, the earlier one is put back so that the image can be finished and compared with a
// one-call stream. The stride and height tests stand apart and build their own images and handles.
constexpr std::uint32_t kWidth = 16;
constexpr std::uint32_t kHeight = 40;
// The JPEG frame header stores height and width in 16 bits each, so this is the largest size it
// can state.
constexpr std::uint32_t kMax = 65535;

// Names the handle fields whose bytes differ, for readable failures.
std::string HandleDiff(const JpegHandle& a, const JpegHandle& b) {
    struct Field {
        const char* name;
        std::size_t offset;
        std::size_t size;
    };
// Name, offset and size come from one token, so an entry cannot pair one field's name with
// another's bytes. offsetof needs JpegHandle to stay a standard-layout type.
#define ZEL_FIELD(f) Field{#f, offsetof(JpegHandle, f), sizeof(JpegHandle::f)}
    // Kept by hand: a handle field missing here is not named in a failure, but the comparison of
    // the whole record in CheckOrder still notices its change.
    const Field fields[] = {
        ZEL_FIELD(samplingCode),  ZEL_FIELD(precision),      ZEL_FIELD(components),
        ZEL_FIELD(quality),       ZEL_FIELD(progression),    ZEL_FIELD(width),
        ZEL_FIELD(height),        ZEL_FIELD(linesEncoded),   ZEL_FIELD(storeCapacity),
        ZEL_FIELD(xResolution),   ZEL_FIELD(yResolution),    ZEL_FIELD(comment),
        ZEL_FIELD(commentLength), ZEL_FIELD(bufferSize),     ZEL_FIELD(buffer),
        ZEL_FIELD(bytesWritten),  ZEL_FIELD(scanDataStart),  ZEL_FIELD(scanDataLength),
        ZEL_FIELD(dqtPosition),   ZEL_FIELD(dcTablePosition), ZEL_FIELD(acTablePosition),
        ZEL_FIELD(lineStore),     ZEL_FIELD(carryBitCount),  ZEL_FIELD(carryByte),
        ZEL_FIELD(carryDc),
    };
#undef ZEL_FIELD
    std::string out;
    const auto* pa = reinterpret_cast<const unsigned char*>(&a);
    const auto* pb = reinterpret_cast<const unsigned char*>(&b);
    for (const Field& f : fields) {
        // Comparing raw bytes suits arrays and pointers alike; for a pointer it compares the
        // address, not what lies behind it.
        if (std::memcmp(pa + f.offset, pb + f.offset, f.size) != 0) {
            out += std::string(f.name) + " ";
        }
    }
    // Empty when no listed field differs, which is what the test compares against.
    return out;
}

// Padding bytes count too, so handle snapshots are taken with memcpy, which carries padding along
// with the fields.
bool SameBytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// What one case works on: a grey 16 x 40 image and a handle that accepts it.
struct Env {
    // Owns the pixels that image.pixels points into, so it must be filled before Strip and not
    // resized afterwards.
    zeltest::PixelRows rows;
    SourceImage image{};
    JpegHandle* handle = nullptr;
    std::int32_t contMode = ModeWholeImage;  // mode that finishes the image afterwards

    // The image's rows from `first` on, `lines` of them.
    void Strip(std::uint32_t first, std::uint32_t lines) {
        // Starts again from a full description, which discards earlier edits to image. The height
        // stays kHeight for a strip; only pixels and lines change. Strip(16, 24) points at row 16
        // and covers rows 16 to 39.
        image = zeltest::WholeImage(rows, ZelPixelGrey, kWidth, kHeight, true);
        image.pixels = rows.bytes.data() + std::size_t{first} * rows.rowStride;
        image.lines = lines;
    }
};

using Step = void (*)(Env&);

// The test calls prepare without a null check, so cases that start from the fixture's state need a
// function that does nothing.
void NoPrep(Env&) {}

// A mode 2 call with the first 16 rows: one pass ran, the store waits.
void FirstStripMode2(Env& e) {
    e.Strip(0, 16);
    ASSERT_EQ(ZelJpegEncoderToStr(&e.image, e.handle, ModeStrips), EncOk);
    // Shows that the image is really under way; otherwise the mid-image cases would exercise the
    // checks for a fresh image.
    ASSERT_EQ(V(e.handle->linesEncoded), 16u);
    // Leaves the next valid call ready, since 16 + 24 = 40 rows. The test copies this state before
    // breakIt and later finishes the image from it.
    e.Strip(16, 24);
    e.contMode = ModeStrips;
}

// The same with mode 3 and a caller capacity of 16.
void FirstStripMode3(Env& e) {
    // The capacity equals the strip's 16 rows, so the first call fills the store and a pass runs
    // at once. It must be set before that call, as these modes refuse a capacity of 0.
    e.handle->storeCapacity = 16;
    e.Strip(0, 16);
    ASSERT_EQ(ZelJpegEncoderToStr(&e.image, e.handle, 3), EncOk);
    ASSERT_EQ(V(e.handle->linesEncoded), 16u);
    e.Strip(16, 24);
    e.contMode = 3;
}

// Mode 3 with room for the whole image: 16 rows wait, no pass ran yet.
void RowsHeldMode3(Env& e) {
    // 40 rows of room for a strip of 16 means the rows are only kept. With linesEncoded still 0,
    // the line store is what shows that an image has begun.
    e.handle->storeCapacity = kHeight;
    e.Strip(0, 16);
    ASSERT_EQ(ZelJpegEncoderToStr(&e.image, e.handle, 3), EncOk);
    ASSERT_EQ(V(e.handle->linesEncoded), 0u);
    ASSERT_NE(V(e.handle->lineStore), nullptr);
    e.Strip(16, 24);
    e.contMode = 3;
}

// Leaves a finished image, on which a further valid call returns EncOk. The test's closing call
// therefore has nothing left to encode and the stream must still match.
void Complete(Env& e) {
    e.Strip(0, kHeight);
    ASSERT_EQ(ZelJpegEncoderToStr(&e.image, e.handle, ModeWholeImage), EncOk);
    ASSERT_EQ(V(e.handle->linesEncoded), kHeight);
}

struct CheckCase {
    const char* name;
    Step prepare;
    // Runs after the good state has been copied, so it may spoil any field of the image or handle
    // without undoing it.
    Step breakIt;
    std::int32_t mode;
    std::int32_t expected;
    bool clamps = false;  // heights and lines above 65535 are lowered first
    bool nullImage = false;
    bool nullHandle = false;
};

// GoogleTest finds this overload by argument type and prints the case name rather than the
// struct's raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// The names become test names, so they must be unique and hold only letters and digits. To show an
// order, the second fault in a row needs a different outcome from the first; otherwise swapping
// the two checks would go unnoticed.
const CheckCase kCases[] = {
    {"NullImageBeforeNullHandle", NoPrep, [](Env&) {}, 0, EncErrNoPixels, false, true, true},
    {"NullHandleBeforeImageChecks", NoPrep,
     [](Env& e) {
         e.image.pixels = nullptr;
         e.image.bitsPerSample = 3;
     },
     0, EncErrBadParameter, false, false, true},
    {"StripsRefuseProgressionBeforeNullPixels", NoPrep,
     [](Env& e) {
         e.handle->progression = 1;  // progressive
         e.image.pixels = nullptr;
     },
     ModeStrips, EncErrBadParameter},
    {"StripsRefuseBottomUpBeforeNullPixels", NoPrep,
     [](Env& e) {
         e.image.topDown = 0;
         e.image.pixels = nullptr;
     },
     ModeStrips, EncErrBadParameter},
    {"StripsRefuseProgressionEvenForOnePass", NoPrep,
     [](Env& e) {
         // A 16-row image needs a single pass, yet ModeStrips still refuses progressive coding.
         // The other capacity modes refuse it when the image needs several passes. All three
         // heights change together so that no mismatch between them can be the cause.
         e.handle->progression = 1;  // progressive
         e.handle->height = 16;
         e.image.height = 16;
         e.image.lines = 16;
     },
     ModeStrips, EncErrBadParameter},
    {"NullPixelsBeforeBitDepth", NoPrep,
     [](Env& e) {
         e.image.pixels = nullptr;
         e.image.bitsPerSample = 3;
     },
     0, EncErrNoPixels},
    {"BitDepthBeforeRowStride", NoPrep,
     [](Env& e) {
         e.image.bitsPerSample = 2;
         e.image.rowStride = 0;
     },
     0, EncErrBitDepth},
    {"BilevelWidth10NeedsStride2", NoPrep,
     [](Env& e) {
         e.image.pixelFormat = ZelPixelBilevel;
         e.image.bitsPerSample = 1;
         e.image.samplesPerPixel = 1;
         e.image.width = 10;
         // Ten pixels of one bit need 10 / 8 rounded up = 2 bytes, so a stride of 1 is one short.
         e.image.rowStride = 1;
         // This code alone gives EncErrBadParameter, so a layout error proves that the stride was
         // checked before the handle's fields.
         e.handle->samplingCode = 0x111111;
     },
     0, EncErrImageLayout},
    {"SamplesPerPixelEnterTheStrideCheck", NoPrep,
     [](Env& e) {
         e.image.samplesPerPixel = 3;  // grey reads 16 bytes, the caller says 48
         e.handle->samplingCode = 0x111111;
     },
     0, EncErrImageLayout},
    {"TopDownTwoBeforeLinesZero", NoPrep,
     [](Env& e) {
         e.image.topDown = 2;
         // Zero lines alone return EncOk, so an error here shows that the range check on topDown
         // ran first. The rows below use the same device.
         e.image.lines = 0;
     },
     0, EncErrImageLayout},
    {"WidthZeroBeforeLinesZero", NoPrep,
     [](Env& e) {
         e.image.width = 0;
         e.image.lines = 0;
     },
     0, EncErrImageLayout},
    {"HeightZeroBeforeLinesZero", NoPrep,
     [](Env& e) {
         e.image.height = 0;
         e.image.lines = 0;
     },
     0, EncErrImageLayout},
    {"PixelFormat10BeforeLinesZero", NoPrep,
     [](Env& e) {
         e.image.pixelFormat = 10;
         e.image.lines = 0;
     },
     0, EncErrImageLayout},
    {"Width65536BeforeLinesZero", NoPrep,
     [](Env& e) {
         // One above the limit: a width is refused, whereas a height is lowered. The stride grows
         // with it so that a short row cannot be the reason.
         e.image.width = 65536;
         e.image.rowStride = 65536;
         e.image.lines = 0;
     },
     0, EncErrImageLayout},
    {"StrideBelowFormatBytesBeforeLinesZero", NoPrep,
     [](Env& e) {
         e.image.pixelFormat = ZelPixelRgbx;  // reads 4 * 16 - 1 = 63 bytes a row
         e.image.rowStride = 62;
         e.image.lines = 0;
     },
     0, EncErrImageLayout},
    {"LinesZeroIsOkWithoutClamping", NoPrep,
     [](Env& e) {
         // With no lines the call returns before the lowering step, so both heights must still
         // read 70000 afterwards; clamps stays false for that reason.
         e.image.height = 70000;
         e.image.lines = 0;
         e.handle->height = 70000;
         e.handle->samplingCode = 0x111111;
     },
     0, EncOk},
    {"ClampsComeBeforeHandleChecks", NoPrep,
     [](Env& e) {
         // The three values drop to 65535 even though the call is then refused for the sampling
         // code; this is the one change a refused call may make.
         e.image.height = 70000;
         e.image.lines = 70000;
         e.handle->height = 70000;
         e.handle->samplingCode = 0x111111;
     },
     0, EncErrBadParameter, true},
    {"HandleHeightZeroIsOkAfterImageClamp", NoPrep,
     [](Env& e) {
         e.image.height = 70000;
         e.image.lines = 70000;
         // A handle height of 0 ends the call with EncOk before the sampling code is looked at,
         // but after the image's own values were lowered. A handle width of 0, in contrast, is an
         // error.
         e.handle->height = 0;
         e.handle->samplingCode = 0x111111;
     },
     0, EncOk, true},
    {"SamplingCodeBeforeProgression", NoPrep,
     [](Env& e) {
         e.handle->samplingCode = 0x111111;
         // Progression 2 alone gives EncErrUnsupported, so EncErrBadParameter must come from the
         // sampling code.
         e.handle->progression = 2;
     },
     0, EncErrBadParameter},
    {"SamplingCodeZeroIsNotACode", NoPrep,
     [](Env& e) {
         e.handle->samplingCode = 0;
         e.handle->progression = 2;
     },
     0, EncErrBadParameter},
    {"HandleWidthZeroBeforeProgression", NoPrep,
     [](Env& e) {
         e.handle->width = 0;
         e.handle->progression = 2;
     },
     0, EncErrBadParameter},
    {"NegativeProgressionBeforePrecision", NoPrep,
     [](Env& e) {
         // Negative values and values above the known ones get different codes: -1 is a bad
         // parameter, 2 is unsupported.
         e.handle->progression = -1;
         e.handle->precision = 12;
     },
     0, EncErrBadParameter},
    {"ProgressionTwoBeforeHeightMismatch", NoPrep,
     [](Env& e) {
         e.handle->progression = 2;
         e.image.height = kHeight - 1;
     },
     0, EncErrUnsupported},
    {"PrecisionBeforeCompleteImage", Complete, [](Env& e) { e.handle->precision = 12; }, 0,
     EncErrUnsupported},
    {"ComponentsBeforeCompleteImage", Complete, [](Env& e) { e.handle->components = 2; }, 0,
     EncErrUnsupported},
    {"CompleteImageIsOkBeforeHeightMismatch", Complete,
     [](Env& e) { e.image.height = kHeight + 1; }, 0, EncOk},
    {"HeightMismatchBeforeCapacityZero", NoPrep,
     [](Env& e) {
         e.image.height = kHeight - 1;
         e.handle->storeCapacity = 0;
     },
     3, EncErrImageLayout},
    {"WholeImageWithTooFewLines", NoPrep, [](Env& e) { e.image.lines = kHeight - 1; }, 0,
     EncErrImageLayout},
    {"WholeImageShortLinesBeforeCapacityChange", FirstStripMode2,
     [](Env& e) { e.image.lines = 10; }, 0, EncErrImageLayout},
    {"Mode3CapacityZeroBeforeLayoutChange", FirstStripMode3,
     [](Env& e) {
         e.handle->storeCapacity = 0;
         e.image.rowStride = kWidth + 1;
     },
     3, EncErrBadParameter},
    {"Mode1CapacityZero", NoPrep, [](Env&) {}, 1, EncErrBadParameter},
    {"ModeMinus1CapacityZero", NoPrep, [](Env&) {}, -1, EncErrBadParameter},
    {"Mode3ProgressiveInSeveralPasses", NoPrep,
     [](Env& e) {
         // 40 rows with room for 16 take several passes, which rules out progressive coding in
         // this mode.
         e.handle->storeCapacity = 16;
         e.handle->progression = 1;  // progressive
     },
     3, EncErrBadParameter},
    {"Mode3ProgressiveBeforeLayoutChange", FirstStripMode3,
     [](Env& e) {
         e.handle->progression = 1;  // progressive
         e.image.rowStride = kWidth + 1;
     },
     3, EncErrBadParameter},
    {"Mode3BottomUpInSeveralPasses", NoPrep,
     [](Env& e) {
         e.handle->storeCapacity = 16;
         e.image.topDown = 0;
     },
     3, EncErrBadParameter},
    {"Mode3BottomUpBeforeLayoutChange", FirstStripMode3, [](Env& e) { e.image.topDown = 0; }, 3,
     EncErrBadParameter},
    // Layout changes in the middle of an image, each with a capacity change
    // that would be refused with another code after it.
    {"WidthChangedMidImage", FirstStripMode2,
     [](Env& e) {
         e.image.width = kWidth - 8;
         // Raising the capacity in mid-image gives EncErrBadParameter by itself, so the layout
         // error shows which comparison comes first.
         e.handle->storeCapacity = 32;
     },
     ModeStrips, EncErrImageLayout},
    // The handle's height is one of the fields the image started with.
    {"HeightChangedMidImage", FirstStripMode2,
     [](Env& e) {
         e.image.height = kHeight - 1;
         // Both heights move to 39 to stay equal; if only the image's changed, the mismatch check
         // would answer with EncErrImageLayout.
         e.handle->height = kHeight - 1;
         e.handle->storeCapacity = 32;
     },
     ModeStrips, EncErrBadParameter},
    {"RowStrideChangedMidImage", FirstStripMode2,
     [](Env& e) {
         // A stride of 17 is long enough for a 16-pixel row, so what is refused is the change
         // since the first strip, not the value.
         e.image.rowStride = kWidth + 1;
         e.handle->storeCapacity = 32;
     },
     ModeStrips, EncErrImageLayout},
    {"PixelFormatChangedMidImage", FirstStripMode2,
     [](Env& e) {
         e.image.pixelFormat = ZelPixelBilevelInverted;
         e.handle->storeCapacity = 32;
     },
     ModeStrips, EncErrImageLayout},
    {"BitsPerSampleChangedMidImage", FirstStripMode2,
     [](Env& e) {
         e.image.bitsPerSample = 1;
         e.handle->storeCapacity = 32;
     },
     ModeStrips, EncErrImageLayout},
    {"SamplesPerPixelChangedMidImage", FirstStripMode2,
     [](Env& e) {
         e.image.samplesPerPixel = 0;
         e.handle->storeCapacity = 32;
     },
     ModeStrips, EncErrImageLayout},
    {"TopDownChangedWhileRowsWait", RowsHeldMode3,
     [](Env& e) {
         e.image.topDown = 0;
         // 48 still holds all 40 rows, so the rule against bottom-up images in several passes does
         // not apply and the layout comparison decides.
         e.handle->storeCapacity = 48;
     },
     3, EncErrImageLayout},
    {"CapacityRaisedMidImage", FirstStripMode2, [](Env& e) { e.handle->storeCapacity = 32; },
     ModeStrips, EncErrBadParameter},
    {"Mode3CapacityChangedWhileRowsWait", RowsHeldMode3,
     [](Env& e) { e.handle->storeCapacity = 24; }, 3, EncErrBadParameter},
    {"WholeImageCallAfterStrips", FirstStripMode2, [](Env& e) { e.Strip(0, kHeight); },
     ModeWholeImage, EncErrBadParameter},
};

// The grey test image's parameters.
const zeltest::EncodeParams kGrey{ZelSampling420, 1, 0, ZelPixelGrey, kWidth, kHeight};

class CheckOrder : public ::testing::TestWithParam<CheckCase> {
protected:
    void SetUp() override {
        // Must come before Strip, which takes a pointer into these rows.
        env.rows = zeltest::PictureRows(kGrey);
        env.handle = zeltest::NewHandle(kGrey);
        ASSERT_NE(env.handle, nullptr);
        env.Strip(0, kHeight);
    }
    void TearDown() override { ZelFreeJpeg(env.handle); }

    Env env;
};

TEST_P(CheckOrder, FirstFailingCheckDecidesAndNothingElseChanges) {
    const CheckCase& c = GetParam();
    // An ASSERT inside a prepare step leaves only that step; this wrapper ends the test too, so a
    // half-prepared state is not judged.
    ASSERT_NO_FATAL_FAILURE(c.prepare(env));
    // The state to go on from once the refused call is out of the way.
    const SourceImage goodImage = env.image;
    // A byte copy that shares the handle's pointers and owns nothing, so it must not be freed.
    // Restoring it works because the refused call has to leave the buffers and the line store in
    // place.
    JpegHandle goodHandle;
    std::memcpy(&goodHandle, env.handle, sizeof goodHandle);

    c.breakIt(env);
    // Copied after breakIt, so the spoiled fields are part of the expected state and only changes
    // made by the call count as differences.
    const SourceImage imageBefore = env.image;
    JpegHandle handleBefore;
    std::memcpy(&handleBefore, env.handle, sizeof handleBefore);
    SourceImage storeBefore{};
    // lineStore points to a separate record, so its contents are copied too; comparing the handle
    // alone would miss a change behind an unchanged pointer.
    if (env.handle->lineStore != nullptr) storeBefore = *env.handle->lineStore;

    const std::int32_t result = ZelJpegEncoderToStr(c.nullImage ? nullptr : &env.image,
                                                    c.nullHandle ? nullptr : env.handle, c.mode);
    EXPECT_EQ(result, c.expected);

    SourceImage imageExpected = imageBefore;
    JpegHandle handleExpected;
    std::memcpy(&handleExpected, &handleBefore, sizeof handleExpected);
    if (c.clamps) {
        // 70000 becomes 65535, and 0 stays 0. Only heights and lines pass through it; widths are
        // not lowered.
        auto clamp = [](std::uint32_t v) { return v > kMax ? kMax : v; };
        imageExpected.height = clamp(imageExpected.height);
        imageExpected.lines = clamp(imageExpected.lines);
        handleExpected.height = clamp(handleExpected.height);
        // Guards the table as well: a row that sets clamps without exceeding the limit fails here.
        // The handle's height is not asserted this way because one row sets it to 0.
        EXPECT_EQ(V(env.image.height), kMax);
        EXPECT_EQ(V(env.image.lines), kMax);
    }
    EXPECT_TRUE(SameBytes(&env.image, &imageExpected, sizeof(SourceImage)));
    EXPECT_EQ(HandleDiff(*env.handle, handleExpected), "");
    // Covers bytes that HandleDiff does not list, such as padding or a field missing from its
    // table.
    EXPECT_TRUE(SameBytes(env.handle, &handleExpected, sizeof(JpegHandle)));
    if (handleBefore.lineStore != nullptr) {
        // Fatal, because the next line reads through this pointer and compares it with the record
        // that was there before.
        ASSERT_EQ(V(env.handle->lineStore), V(handleBefore.lineStore));
        EXPECT_TRUE(SameBytes(env.handle->lineStore, &storeBefore, sizeof(SourceImage)));
    }

    // Undo the broken fields: the image must still come out as if the
    // refused call had never been made (no row of it reached the store).
    env.image = goodImage;
    // Brings back the fields that breakIt spoiled, along with any height that the call lowered.
    std::memcpy(env.handle, &goodHandle, sizeof goodHandle);
    // Uses the mode that the image was begun in, since a whole-image call after strips is refused.
    ASSERT_EQ(ZelJpegEncoderToStr(&env.image, env.handle, env.contMode), EncOk);
    ASSERT_EQ(V(env.handle->linesEncoded), kHeight);
    ASSERT_NE(V(env.handle->buffer), nullptr);
    const std::vector<std::uint8_t> got(env.handle->buffer,
                                        env.handle->buffer + env.handle->bytesWritten);
    EXPECT_EQ(got, zeltest::WholeStream(kGrey, env.rows));
}

INSTANTIATE_TEST_SUITE_P(EncodeCall, CheckOrder, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& p) {
                             return std::string(p.param.name);
                         });

// The smallest row stride each format reads is accepted with a row block
// that ends exactly where the last row does (a read past it is caught by
// the address sanitizer); one byte less is refused.
struct StrideCase {
    std::uint32_t format;
    // One-bit formats need 10 / 8 rounded up = 2 bytes, three-byte and planar ones 3 * 10 = 30.
    // Four-byte ones need 4 * 10 - 1 = 39, because the last pixel's unused fourth byte is not
    // read.
    std::uint32_t minimum;  // for a width of 10
};

void PrintTo(const StrideCase& c, std::ostream* os) {
    *os << "format " << c.format << ", minimum " << c.minimum;
}

class MinimumStride : public ::testing::TestWithParam<StrideCase> {};

TEST_P(MinimumStride, AcceptedAtTheMinimumRefusedBelow) {
    const StrideCase& c = GetParam();
    constexpr std::uint32_t width = 10, height = 9;
    // Relies on the two bilevel formats having the lowest format numbers.
    const bool bilevel = c.format <= ZelPixelBilevelInverted;
    for (const std::uint32_t stride : {c.minimum, c.minimum - 1}) {
        SCOPED_TRACE(stride);
        // Sized to the byte: at stride 39 the block is 39 * 9 = 351 bytes, so fetching a fourth
        // byte for the last pixel would run past its end.
        std::vector<std::uint8_t> pixels(std::size_t{stride} * height);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
        }
        SourceImage image{};
        image.pixels = pixels.data();
        // Kept at 1 for three-sample formats too. The check on the caller's own figures then asks
        // for just 10 bytes, so a stride of 29 for RGB can only fail on what the format itself
        // reads.
        image.samplesPerPixel = 1;
        image.bitsPerSample = bilevel ? 1 : 8;
        image.pixelFormat = c.format;
        image.topDown = 1;
        image.width = width;
        image.height = height;
        image.lines = height;
        image.rowStride = stride;
        // A new handle for each stride, so the null buffer and zero line count expected after a
        // refusal cannot be left over from the accepted call.
        JpegHandle* h = ZelMallocJpeg(ZelSampling444, 8, 3, 75, 0, width, height, 72, 72);
        const std::int32_t result = ZelJpegEncoderToStr(&image, h, ModeWholeImage);
        if (stride == c.minimum) {
            ASSERT_EQ(result, EncOk);
            const zeltest::DecodedImage d = zeltest::DecodeJpeg(h->buffer, h->bytesWritten);
            EXPECT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.warnings, 0);
            EXPECT_EQ(d.width, width);
            EXPECT_EQ(d.height, height);
        } else {
            EXPECT_EQ(result, EncErrImageLayout);
            // The refusal must come before an output buffer is attached to the handle.
            EXPECT_EQ(V(h->buffer), nullptr);
            EXPECT_EQ(V(h->linesEncoded), 0u);
        }
        ZelFreeJpeg(h);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, MinimumStride,
                         ::testing::Values(StrideCase{ZelPixelBilevel, 2},
                                           StrideCase{ZelPixelBilevelInverted, 2},
                                           StrideCase{ZelPixelGrey, 10},
                                           StrideCase{ZelPixelRgb, 30},
                                           StrideCase{ZelPixelBgr, 30},
                                           StrideCase{ZelPixelPlanarRgb, 30},
                                           StrideCase{ZelPixelPlanarBgr, 30},
                                           StrideCase{ZelPixelRgbx, 39},
                                           StrideCase{ZelPixelBgrx, 39},
                                           StrideCase{ZelPixelYcbcr, 30}),
                         [](const ::testing::TestParamInfo<StrideCase>& p) {
                             return "Format" + std::to_string(p.param.format);
                         });

// Heights above 65535 are lowered in both records and the image is then
// coded with 65535 rows; the rows past it are never read.
TEST(Clamping, HeightsAbove65535CodeAs65535Rows) {
    constexpr std::uint32_t width = 8, tall = 70000;
    // Holds 65535 rows although the image claims 70000, so reading any row past the limit leaves
    // the block.
    std::vector<std::uint8_t> pixels(std::size_t{width} * kMax);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>((i / width) * 3 + i % width);
    }
    JpegHandle* h = ZelMallocJpeg(ZelSampling420, 8, 1, 75, 0, width, tall, 72, 72);
    SourceImage image{};
    image.pixels = pixels.data();
    image.samplesPerPixel = 1;
    image.bitsPerSample = 8;
    image.pixelFormat = ZelPixelGrey;
    image.topDown = 1;
    image.width = width;
    image.height = tall;
    // Equal to the height, so both are lowered to the same value and the whole-image call is not
    // short of rows.
    image.lines = tall;
    image.rowStride = width;
    ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncOk);
    EXPECT_EQ(V(image.height), kMax);
    EXPECT_EQ(V(image.lines), kMax);
    EXPECT_EQ(V(h->height), kMax);
    EXPECT_EQ(V(h->linesEncoded), kMax);
    // libjpeg stops at 65500 rows, so the frame header is read here.
    const std::vector<std::uint8_t> s(h->buffer, h->buffer + h->bytesWritten);
    // Skips the two-byte start-of-image marker.
    std::size_t at = 2;
    while (at + 4 <= s.size() && s[at] == 0xFF && s[at + 1] != 0xC0) {
        // A segment's length counts its own two bytes but not the marker's, hence the extra 2: a
        // length of 00 43 (67) moves on by 69. The walk ends at the baseline frame header, FF C0.
        at += 2 + (std::size_t{s[at + 2]} << 8 | s[at + 3]);
    }
    // The reads below go up to at + 8; the loop may also have stopped at the end of the data or on
    // a byte that is not a marker.
    ASSERT_LT(at + 9, s.size());
    ASSERT_EQ(s[at + 1], 0xC0);
    // After the marker come two length bytes and one precision byte, so the height starts at
    // offset 5 and the width at 7, high byte first. 65535 is stored as FF FF.
    EXPECT_EQ(std::uint32_t{s[at + 5]} << 8 | s[at + 6], kMax);  // number of lines
    EXPECT_EQ(std::uint32_t{s[at + 7]} << 8 | s[at + 8], width);
    ASSERT_GE(s.size(), 2u);
    // Ending with the end-of-image marker FF D9 shows that the stream was closed after the last
    // row.
    EXPECT_EQ(s[s.size() - 2], 0xFF);
    EXPECT_EQ(s[s.size() - 1], 0xD9);
    ZelFreeJpeg(h);
}

}  // namespace
