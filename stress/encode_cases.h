// Shared by the stress and concurrency programs: a random encode case and
// the calls that run it through the library.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "support/images.h"

namespace zelstress {

struct EncodeCase {
    std::int32_t sampling = ZelSampling420;
    std::int32_t components = 3;
    std::int32_t quality = 75;
    std::int32_t progression = ZelProgressionBaseline;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t pixelFormat = ZelPixelRgb;
    bool topDown = true;
    std::uint32_t padding = 0;
    zeltest::PixelRows rows;
};

// A valid case with random parameters; noise pictures now and then so that
// streams are large for their size.
inline EncodeCase RandomCase(std::mt19937_64& rng, std::uint32_t maxSide) {
    auto pick = [&rng](std::uint32_t lo, std::uint32_t hi) {
        return static_cast<std::uint32_t>(lo + rng() % (std::uint64_t{hi} - lo + 1));
    };
    EncodeCase c;
    const std::int32_t samplings[] = {ZelSampling420, ZelSampling440, ZelSampling444};
    c.sampling = samplings[pick(0, 2)];
    c.components = pick(0, 1) != 0 ? 3 : 1;
    c.quality = static_cast<std::int32_t>(pick(0, 100));
    c.progression = pick(0, 3) == 0 ? ZelProgressionSpectral : ZelProgressionBaseline;
    c.width = pick(1, maxSide);
    c.height = pick(1, maxSide);
    c.pixelFormat = pick(0, 9);
    c.topDown = pick(0, 4) != 0;
    c.padding = pick(0, 7);
    zeltest::RgbImage picture = zeltest::MakeTestPicture(c.width, c.height);
    if (pick(0, 5) == 0) {
        for (auto& byte : picture.rgb) byte = static_cast<std::uint8_t>(rng());
    }
    c.rows = zeltest::MakeRows(picture, c.pixelFormat, c.topDown, c.padding);
    return c;
}

inline JpegHandle* NewHandle(const EncodeCase& c) {
    return ZelMallocJpeg(c.sampling, 8, c.components, c.quality, c.progression, c.width,
                         c.height, 300, 300);
}

inline SourceImage Source(const EncodeCase& c, std::uint32_t firstRow, std::uint32_t lines) {
    SourceImage image = zeltest::WholeImage(c.rows, c.pixelFormat, c.width, c.height, c.topDown);
    image.pixels = c.rows.bytes.data() + std::size_t{firstRow} * c.rows.rowStride;
    image.lines = lines;
    return image;
}

// The stream the handle holds once its image is complete.
inline std::vector<std::uint8_t> HeldStream(const JpegHandle* handle) {
    const std::uint8_t* buffer = handle->buffer;
    const std::int32_t written = handle->bytesWritten;
    if (buffer == nullptr || written <= 0) return {};
    return std::vector<std::uint8_t>(buffer, buffer + written);
}

// One whole-image call into a default buffer. Empty on failure.
inline std::vector<std::uint8_t> EncodeWhole(const EncodeCase& c) {
    JpegHandle* handle = NewHandle(c);
    if (handle == nullptr) return {};
    SourceImage image = Source(c, 0, c.height);
    std::vector<std::uint8_t> stream;
    if (ZelJpegEncoderToStr(&image, handle, ModeWholeImage) == EncOk) stream = HeldStream(handle);
    ZelFreeJpeg(handle);
    return stream;
}

}  // namespace zelstress
