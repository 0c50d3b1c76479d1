// ZelDefaultBufferSize, the public header's inline form of the default
// output buffer size, against the size ZelMallocStream gives a handle whose
// bufferSize is 0: the same figure for grey and colour, at the cap and just
// below it, and for component counts whose signed and unsigned readings
// differ.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "ZelJpegEncoder.h"


namespace {

constexpr std::uint32_t kCap = 0xFFFFFFFFu;

struct SizeCase {
    const char* name;
    std::int32_t components;
    std::uint32_t width;
    std::uint32_t height;  // at most 65535: ZelMallocStream clamps a larger one first
    std::uint32_t expected;
};

TEST(DefaultBufferSize, InlineFormulaGivesTheLibrarysDefault) {
    const SizeCase cases[] = {
        {"grey 640x480", 1, 640, 480, 2 * 640 * 480 + 65536},
        {"colour 640x480", 3, 640, 480, 4 * 640 * 480 + 65536},
        {"colour one pixel", 3, 1, 1, 4 + 65536},
        {"no width", 3, 0, 16, 65536},
        {"no components", 0, 100, 10, 100 * 10 + 65536},
        // 2 * 65535 * 32767 + 65536 = 4294836226, under the cap.
        {"grey just under the cap", 1, 65535, 32767, 4294836226u},
        // 2 * 65535 * 32768 + 65536 = 2^32, one past the cap.
        {"grey one past the cap", 1, 65535, 32768, kCap},
        {"colour far past the cap", 3, 65535, 65535, kCap},
        // Width times four passes 2^32 before the height enters.
        {"colour widest row", 3, 0xFFFFFFFFu, 1, kCap},
        // -1 is 0xFFFFFFFF unsigned: plus one is 2^32, not 0 (32-bit
        // arithmetic would give 65536).
        {"count -1", -1, 1, 1, kCap},
        // INT32_MIN is 2^31 unsigned: 2^31 + 1 bytes for one pixel, not a
        // negative size.
        {"count INT32_MIN", std::numeric_limits<std::int32_t>::min(), 1, 1, 2147483649u + 65536u},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(ZelDefaultBufferSize(c.components, c.width, c.height), c.expected) << c.name;
        JpegHandle* h = ZelMallocJpeg(ZelSampling420, 8, c.components, 75, ZelProgressionBaseline,
                                      c.width, c.height, 72, 72);
        ASSERT_NE(h, nullptr) << c.name;
        // The size is set before the buffer is asked for; a 4 GB request
        // may be refused, which leaves the size in place.
        JpegHandle* given = ZelMallocStream(h);
        const std::uint32_t librarySize = h->bufferSize;
        EXPECT_EQ(librarySize, c.expected) << c.name;
        if (given != nullptr) {
            const std::uint8_t* buffer = h->buffer;
            EXPECT_NE(buffer, nullptr) << c.name;
        }
        ZelFreeJpeg(h);
    }
}

}  // namespace
