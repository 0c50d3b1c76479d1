// The streams are fixed to the byte. These digests were taken from the
// plain scalar coder after its output had been checked against the worked
// values and decoded by libjpeg-turbo (see the other suites); any change in
// any stage that alters a single output byte changes a digest. A deliberate
// change to the format must come with new digests and a reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "support/encode.h"
#include "support/images.h"

namespace {

// 64-bit FNV-1a, folded over every stream of a group, lengths included.
struct Digest {
    std::uint64_t value = 14695981039346656037ull;
    void Add(const std::uint8_t* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            value ^= data[i];
            value *= 1099511628211ull;
        }
        for (int k = 0; k < 8; ++k) {
            value ^= static_cast<std::uint8_t>(std::uint64_t{size} >> (8 * k));
            value *= 1099511628211ull;
        }
    }
};

// The picture in the format and row order (rows padded by 2 bytes), coded
// whole at 300 x 150 dpi with the group's layout and script; empty when the
// call fails.
zeltest::Bytes Encode(const zeltest::RgbImage& picture, zeltest::EncodeParams p) {
    p.width = picture.width;
    p.height = picture.height;
    p.xDpi = 300;
    p.yDpi = 150;
    const zeltest::Encoded coded =
        zeltest::EncodeWhole(p, zeltest::MakeRows(picture, p.format, p.topDown, 2));
    return coded.result == EncOk ? coded.stream : zeltest::Bytes{};
}

struct Group {
    zeltest::EncodeParams layout;  // sampling, components, progression
    std::uint64_t digest;
};

// One digest per layout and script, over every pixel format, both row
// orders, three sizes and five qualities.
const Group kGroups[] = {
    {{ZelSampling420, 1, 0}, 0x3e67f0cafee32529ull},
    {{ZelSampling420, 1, 1}, 0xd95c00cffddac137ull},
    {{ZelSampling420, 3, 0}, 0x0ed6a1d756af4f39ull},
    {{ZelSampling420, 3, 1}, 0x79254a3e0ca39e21ull},
    {{ZelSampling440, 3, 0}, 0x31e88d87bd4dc721ull},
    {{ZelSampling440, 3, 1}, 0x9c93410fa2db7851ull},
    {{ZelSampling444, 3, 0}, 0x74b59ecb767db68full},
    {{ZelSampling444, 3, 1}, 0xa8aeb74f938f0df7ull},
};

TEST(GoldenStreams, EveryLayoutAndScriptIsUnchanged) {
    const zeltest::RgbImage pictures[] = {zeltest::MakeTestPicture(1, 1),
                                          zeltest::MakeTestPicture(33, 40),
                                          zeltest::MakeTestPicture(129, 67)};
    const std::int32_t qualities[] = {-3, 1, 50, 75, 100};
    for (const Group& group : kGroups) {
        Digest digest;
        for (const auto& picture : pictures) {
            for (std::uint32_t format = 0; format <= ZelPixelYcbcr; ++format) {
                for (const bool topDown : {true, false}) {
                    for (const std::int32_t quality : qualities) {
                        zeltest::EncodeParams p = group.layout;
                        p.format = format;
                        p.topDown = topDown;
                        p.quality = quality;
                        const auto stream = Encode(picture, p);
                        ASSERT_FALSE(stream.empty());
                        digest.Add(stream.data(), stream.size());
                    }
                }
            }
        }
        char line[128];
        std::snprintf(line, sizeof line, "{{0x%06x, %d, %d}, 0x%016llxull}", group.layout.sampling,
                      group.layout.components, group.layout.progression,
                      static_cast<unsigned long long>(digest.value));
        EXPECT_EQ(digest.value, group.digest) << line;
    }
}

// A real photograph, the bundled sample, in the two most used settings.
TEST(GoldenStreams, SamplePhotograph) {
    const auto picture = zeltest::LoadPng(zeltest::CorpusPath("astronaut.png"));
    struct Case {
        std::int32_t progression;
        std::size_t size;
        std::uint64_t digest;
    };
    const Case cases[] = {{0, 68530, 0x7d463198200e3f74ull}, {1, 70372, 0xdb00e92964ee2d7eull}};
    for (const Case& c : cases) {
        const auto stream = Encode(picture, {ZelSampling420, 3, c.progression, ZelPixelRgb});
        Digest digest;
        digest.Add(stream.data(), stream.size());
        EXPECT_EQ(stream.size(), c.size);
        EXPECT_EQ(digest.value, c.digest)
            << "progression " << c.progression << ": 0x" << std::hex << digest.value;
    }
}

}  // namespace
