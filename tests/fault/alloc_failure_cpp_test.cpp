#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "fault/alloc_injector.h"
#include "zel/jpeg_encoder.hpp"

namespace {

using zeltest::Arm;
using zeltest::Disarm;

// Memory that runs out in a band thread of a whole-image encode is told
// from a buffer too small: the library leaves ENOMEM, and the C++ wrapper
// reports Cause::out_of_memory after its first buffer instead of trying a
// larger one.
TEST(AllocationFailureCpp, OutOfMemoryOnAnyThreadIsNotASmallBuffer) {
    // A pass of a megapixel goes to six threads.
    const std::uint32_t side = 1024;
    const std::vector<std::uint8_t> grey(std::size_t{side} * side, 0x80);
    const zel::ImageView view{grey.data(), side, side, side, zel::PixelFormat::grey};
    zel::EncodeOptions options;
    options.components = 1;
    options.threads = 6;
    long elsewhere = 0;
    for (long failAt = 1;; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt));
        int attempts = 0;
        Arm(failAt);
        bool wrapperThrew = false;
        std::optional<zel::Error> error;
        try {
            auto jpeg = zel::encode(view, options, &attempts);
            if (!jpeg) error = jpeg.error();
        } catch (const std::bad_alloc&) {
            wrapperThrew = true;  // an allocation of the wrapper's own
        }
        const long made = Disarm();
        if (made < failAt) break;
        if (wrapperThrew) continue;
        EXPECT_EQ(attempts, 1);
        if (error) {
            EXPECT_EQ(error->cause, zel::Cause::out_of_memory) << error->message;
            EXPECT_EQ(error->system_error, ENOMEM);
            elsewhere += zeltest::FailedElsewhere();
        }
    }
    unsetenv("ZELJPEG_THREADS");
    // Some of the failures were on a band thread.
    EXPECT_GT(elsewhere, 0);
}

}  // namespace
