// Shared by the stress and concurrency programs: a random encode case and
// the calls that run it through the library.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "support/encode.h"
#include "support/images.h"

namespace zelstress {

// The parameters (at 300 dpi) and the rows, each padded by `padding` bytes.
struct EncodeCase {
    zeltest::EncodeParams params{.xDpi = 300, .yDpi = 300};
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
    zeltest::EncodeParams& p = c.params;
    const std::int32_t samplings[] = {ZelSampling420, ZelSampling440, ZelSampling444};
    p.sampling = samplings[pick(0, 2)];
    p.components = pick(0, 1) != 0 ? 3 : 1;
    p.quality = static_cast<std::int32_t>(pick(0, 100));
    p.progression = pick(0, 3) == 0 ? ZelProgressionSpectral : ZelProgressionBaseline;
    p.width = pick(1, maxSide);
    p.height = pick(1, maxSide);
    p.format = pick(0, 9);
    p.topDown = pick(0, 4) != 0;
    c.padding = pick(0, 7);
    zeltest::RgbImage picture = zeltest::MakeTestPicture(p.width, p.height);
    if (pick(0, 5) == 0) {
        for (auto& byte : picture.rgb) byte = static_cast<std::uint8_t>(rng());
    }
    c.rows = zeltest::MakeRows(picture, p.format, p.topDown, c.padding);
    return c;
}

// The stream of one whole-image call into a default buffer. Empty on failure.
inline std::vector<std::uint8_t> WholeStream(const EncodeCase& c) {
    const zeltest::Encoded coded = zeltest::EncodeWhole(c.params, c.rows);
    return coded.result == EncOk ? coded.stream : std::vector<std::uint8_t>{};
}

}  // namespace zelstress
