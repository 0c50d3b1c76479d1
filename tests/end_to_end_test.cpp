// Every pixel format, component count, sampling code, progression and row
// order, at sizes that leave partial MCUs, encoded whole and decoded by
// libjpeg-turbo: the stream must decode without a warning, have the frame
// we asked for, and be close to the source.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "ZelJpegEncoder.h"
#include "support/encode.h"
#include "support/images.h"
#include "support/jpeg_decode.h"

namespace {

using zeltest::DecodedImage;

using zeltest::Encoded;
using zeltest::EncodeParams;

// The rows coded whole at 96 dpi.
Encoded EncodeWhole(const zeltest::PixelRows& rows, EncodeParams p) {
    p.xDpi = 96;
    p.yDpi = 96;
    return zeltest::EncodeWhole(p, rows);
}

DecodedImage DecodeFor(const Encoded& encoded, std::uint32_t format, int components) {
    if (format == ZelPixelYcbcr && components == 3) {
        return zeltest::DecodeJpegYcc(encoded.stream.data(), encoded.stream.size());
    }
    return zeltest::DecodeJpeg(encoded.stream.data(), encoded.stream.size());
}

// Floors at quality 75 for this picture, a little under what a correct
// encoder gives: grey content keeps above 40 dB, bilevel content (all hard
// edges) above 30, colour above 28 (4:2:0 on an 8 x 8 image is the worst
// case). A swapped channel, a mirrored image or a misplaced block falls far
// below them.
double PsnrFloor(std::uint32_t format, int components) {
    if (format <= ZelPixelBilevelInverted) return 30.0;
    if (format == ZelPixelGrey || components == 1) return 40.0;
    return 28.0;
}

using Combination = std::tuple<std::uint32_t, int, std::int32_t, int, bool>;

class EveryCombination : public ::testing::TestWithParam<Combination> {};

TEST_P(EveryCombination, DecodesCleanlyAndMatchesTheSource) {
    const auto [format, components, sampling, progression, topDown] = GetParam();
    struct Size {
        std::uint32_t width, height;
    };
    const Size sizes[] = {{1, 1}, {8, 8}, {17, 17}, {33, 40}, {16, 9}, {70, 31}};
    for (const Size size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size.width) + "x" + std::to_string(size.height));
        const auto picture = zeltest::MakeTestPicture(size.width, size.height);
        const auto rows = zeltest::MakeRows(picture, format, topDown, 3);
        const Encoded encoded = EncodeWhole(rows, {sampling, components, progression, format,
                                                   size.width, size.height, 75, topDown});
        ASSERT_EQ(encoded.result, EncOk);
        ASSERT_GE(encoded.stream.size(), 4u);
        EXPECT_EQ(encoded.stream[0], 0xFF);
        EXPECT_EQ(encoded.stream[1], 0xD8);
        EXPECT_EQ(encoded.stream[encoded.stream.size() - 2], 0xFF);
        EXPECT_EQ(encoded.stream.back(), 0xD9);

        const DecodedImage decoded = DecodeFor(encoded, format, components);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.warnings, 0);
        EXPECT_EQ(decoded.width, size.width);
        EXPECT_EQ(decoded.height, size.height);
        EXPECT_EQ(decoded.components, components);
        EXPECT_EQ(decoded.progressive, progression == 1);

        const auto expected = zeltest::ExpectedSamples(picture, format, components);
        const double psnr = zeltest::Psnr(decoded.pixels, expected);
        EXPECT_GE(psnr, PsnrFloor(format, components));
    }
}

std::string CombinationName(const ::testing::TestParamInfo<Combination>& info) {
    const auto [format, components, sampling, progression, topDown] = info.param;
    char name[96];
    std::snprintf(name, sizeof name, "format%u_%dc_%06x_%s_%s", format, components, sampling,
                  progression ? "progressive" : "baseline", topDown ? "topdown" : "bottomup");
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    AllInputs, EveryCombination,
    ::testing::Combine(::testing::Range<std::uint32_t>(0, 10), ::testing::Values(1, 3),
                       ::testing::Values(ZelSampling420, ZelSampling440, ZelSampling444),
                       ::testing::Values(0, 1), ::testing::Bool()),
    CombinationName);

// The same content in every colour format codes to the same stream: the
// formats differ only in where the channels lie.
TEST(PixelFormats, ColourLayoutsGiveIdenticalStreams) {
    const auto picture = zeltest::MakeTestPicture(37, 29);
    for (const int components : {1, 3}) {
        std::vector<std::uint8_t> reference;
        for (std::uint32_t format = ZelPixelRgb; format <= ZelPixelBgrx; ++format) {
            SCOPED_TRACE("format " + std::to_string(format));
            for (const bool topDown : {true, false}) {
                const auto rows = zeltest::MakeRows(picture, format, topDown, 5);
                const Encoded encoded =
                    EncodeWhole(rows, {ZelSampling420, components, 0, format, 37, 29, 75, topDown});
                ASSERT_EQ(encoded.result, EncOk);
                if (reference.empty()) reference = encoded.stream;
                EXPECT_EQ(encoded.stream, reference);
            }
        }
    }
}

// The two bilevel polarities of complementary bits are the same picture.
TEST(PixelFormats, BilevelPolaritiesAgree) {
    const auto picture = zeltest::MakeTestPicture(45, 20);
    const auto ones = zeltest::MakeRows(picture, ZelPixelBilevel, true);
    auto zeros = ones;
    for (auto& byte : zeros.bytes) byte = static_cast<std::uint8_t>(~byte);
    const Encoded a = EncodeWhole(ones, {ZelSampling444, 1, 0, ZelPixelBilevel, 45, 20, 75, true});
    const Encoded b =
        EncodeWhole(zeros, {ZelSampling444, 1, 0, ZelPixelBilevelInverted, 45, 20, 75, true});
    ASSERT_EQ(a.result, EncOk);
    EXPECT_EQ(a.stream, b.stream);
}

// Higher quality must bring the decoded image closer to the source; each
// setting has a floor that a wrong quantizer table would break.
TEST(Quality, PsnrRisesWithQuality) {
    const auto picture = zeltest::LoadPng(zeltest::CorpusPath("astronaut.png"));
    const auto rows = zeltest::MakeRows(picture, ZelPixelRgb, true);
    struct Case {
        std::int32_t quality;
        double floor;
    };
    const Case cases[] = {{1, 22.0}, {25, 26.0}, {50, 29.0}, {75, 31.0}, {90, 34.0}, {100, 38.0}};
    double previous = 0.0;
    for (const Case c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        const Encoded encoded = EncodeWhole(rows, {ZelSampling444, 3, 0, ZelPixelRgb, picture.width,
                                                   picture.height, c.quality, true});
        ASSERT_EQ(encoded.result, EncOk);
        const DecodedImage decoded = zeltest::DecodeJpeg(encoded.stream.data(), encoded.stream.size());
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.warnings, 0);
        const double psnr = zeltest::Psnr(decoded.pixels, picture.rgb);
        EXPECT_GE(psnr, c.floor);
        EXPECT_GT(psnr, previous);
        previous = psnr;
    }
}

// Quality 0 and below select the standard's example tables; the stream
// still decodes and looks like the source.
TEST(Quality, ExampleTablesDecode) {
    const auto picture = zeltest::MakeTestPicture(64, 48);
    const auto rows = zeltest::MakeRows(picture, ZelPixelRgb, true);
    for (const std::int32_t quality : {0, -7}) {
        const Encoded encoded =
            EncodeWhole(rows, {ZelSampling420, 3, 1, ZelPixelRgb, 64, 48, quality, true});
        ASSERT_EQ(encoded.result, EncOk);
        const DecodedImage decoded = zeltest::DecodeJpeg(encoded.stream.data(), encoded.stream.size());
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.warnings, 0);
        EXPECT_GE(zeltest::Psnr(decoded.pixels, picture.rgb), 28.0);
    }
}

// Noise at the finest quantizers gives the largest coefficients and the
// longest codes the tables hold; the coder must still produce valid data.
TEST(ExtremeContent, NoiseAndCheckerboardsAtQualityHundred) {
    const std::uint32_t w = 61, h = 45;
    zeltest::RgbImage noise;
    noise.width = w;
    noise.height = h;
    noise.rgb.resize(std::size_t{w} * h * 3);
    std::uint32_t seed = 12345;
    for (auto& byte : noise.rgb) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    zeltest::RgbImage checker = noise;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t v = ((x + y) & 1) ? 255 : 0;
            for (int c = 0; c < 3; ++c) checker.rgb[(std::size_t{y} * w + x) * 3 + c] = v;
        }
    }
    for (const auto* picture : {&noise, &checker}) {
        for (const int components : {1, 3}) {
            for (const int progression : {0, 1}) {
                const auto rows = zeltest::MakeRows(*picture, ZelPixelRgb, true);
                const Encoded encoded = EncodeWhole(
                    rows, {ZelSampling444, components, progression, ZelPixelRgb, w, h, 100, true});
                ASSERT_EQ(encoded.result, EncOk);
                const DecodedImage decoded =
                    zeltest::DecodeJpeg(encoded.stream.data(), encoded.stream.size());
                ASSERT_TRUE(decoded.ok) << decoded.error;
                EXPECT_EQ(decoded.warnings, 0);
            }
        }
    }
}

}  // namespace
