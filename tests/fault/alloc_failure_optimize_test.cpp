// Every allocation of an optimized encode (ZelJpegOptimizeEncode) made to
// fail in turn, on one thread and on the band threads: the call gives
// ZelOptimizeErrMemory and leaves the caller's output as it was, or copes
// and gives the bytes of a call in which nothing failed; the handle is only
// read. Under the sanitizers, nothing a failed call took is left behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZelJpegOptimize.h"
#include "fault/alloc_injector.h"
#include "support/encode.h"

namespace {

using zeltest::Arm;
using zeltest::Disarm;
using zeltest::V;

// ZelJpegOptimizeEncode's result and output, the allocation failing at
// failAt (0: none); the output is copied once nothing is armed.
struct Output {
    std::int32_t result = 0;
    std::vector<std::uint8_t> stream;
    bool untouched = false;  // *output and *outputSize as they were
    long made = 0;           // allocations while armed
    bool elsewhere = false;  // the failed one on another thread
};

Output Optimize(const SourceImage& image, const JpegHandle& handle, long failAt) {
    std::uint8_t* out = nullptr;
    std::size_t size = 12345;
    Output o;
    if (failAt > 0) Arm(failAt);
    o.result = ZelJpegOptimizeEncode(&image, &handle, &out, &size);
    if (failAt > 0) {
        o.made = Disarm();
        o.elsewhere = zeltest::FailedElsewhere();
    }
    o.untouched = out == nullptr && size == 12345;
    if (o.result == ZelOptimizeOk && out != nullptr) {
        o.stream.assign(out, out + size);
        ZelJpegOptimizeFree(out);
    }
    return o;
}

// The failures that were on a thread other than the caller's, through
// `elsewhere`.
void EveryAllocationFailing(const zeltest::EncodeParams& p, const char* threads, long* elsewhere = nullptr) {
    setenv("ZELJPEG_THREADS", threads, 1);
    const zeltest::PixelRows rows = zeltest::PictureRows(p);
    const SourceImage image = zeltest::StripOf(p, rows, 0, p.height);
    JpegHandle* h = zeltest::NewHandle(p);
    ASSERT_NE(h, nullptr);
    const Output exact = Optimize(image, *h, 0);
    ASSERT_EQ(exact.result, ZelOptimizeOk);
    long failures = 0;
    for (long failAt = 1;; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt));
        const Output o = Optimize(image, *h, failAt);
        if (o.made < failAt) {
            EXPECT_EQ(o.result, ZelOptimizeOk);
            EXPECT_TRUE(o.stream == exact.stream);
            break;
        }
        if (o.result == ZelOptimizeOk) {
            EXPECT_TRUE(o.stream == exact.stream);
        } else {
            ++failures;
            if (elsewhere != nullptr) *elsewhere += o.elsewhere;
            EXPECT_EQ(o.result, ZelOptimizeErrMemory);
            EXPECT_TRUE(o.untouched);
        }
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(V(h->buffer), nullptr);
    EXPECT_EQ(V(h->bytesWritten), 0);
    EXPECT_EQ(V(h->linesEncoded), 0u);
    ZelFreeJpeg(h);
    unsetenv("ZELJPEG_THREADS");
}

TEST(AllocationFailureOptimize, SequentialOnOneThread) {
    EveryAllocationFailing({ZelSampling420, 3, ZelProgressionBaseline, ZelPixelRgb, 203, 131}, "1");
}

TEST(AllocationFailureOptimize, ProgressiveOnOneThread) {
    EveryAllocationFailing({ZelSampling444, 3, ZelProgressionSpectral, ZelPixelRgb, 203, 131}, "1");
}

// A megapixel is kept and counted in bands on the threads, some of whose
// allocations fail there.
TEST(AllocationFailureOptimize, ProgressiveInBandsOnThreads) {
    long elsewhere = 0;
    EveryAllocationFailing({ZelSampling420, 3, ZelProgressionSpectral, ZelPixelRgb, 1024, 1024}, "4", &elsewhere);
    EXPECT_GT(elsewhere, 0);
}

// A sequential frame's values are kept per band, a band's store growing on
// the thread that counts it.
TEST(AllocationFailureOptimize, SequentialInBandsOnThreads) {
    long elsewhere = 0;
    EveryAllocationFailing({ZelSampling420, 3, ZelProgressionBaseline, ZelPixelRgb, 1024, 1024}, "4", &elsewhere);
    EXPECT_GT(elsewhere, 0);
}

}  // namespace
