// Every allocation of a strip call made to fail in turn (alloc_injector.h):
// the call fails with EncErrStream and errno ENOMEM, or copes, and either
// way sending the same strip again and the rest after it gives the stream of
// a run in which nothing failed, to the byte, in memory and in a file, on
// one thread and on six.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "ZelJpegEncoder.h"
#include "api/handle_state.h"
#include "fault/alloc_injector.h"
#include "support/encode.h"
#include "support/images.h"
#include "support/read_file.h"

namespace {

using zeltest::Arm;
using zeltest::Disarm;
namespace fs = std::filesystem;
using zeltest::Bytes;

constexpr std::uint32_t kWidth = 48;
constexpr std::uint32_t kHeight = 150;  // passes of 64, 64 and 22 rows
constexpr std::uint32_t kPass = 64;
const zeltest::EncodeParams kColour{ZelSampling420, 3, 0, ZelPixelRgb, kWidth, kHeight};

// The rows of each call. Strips of 7 rows leave rows waiting in the store at
// most calls; a call that brings the rest after 7 rows held codes three
// passes, its first from the store.
struct Plan {
    const char* name;
    std::vector<std::uint32_t> strips;
};

std::vector<Plan> Plans() {
    std::vector<std::uint32_t> sevens;
    for (std::uint32_t row = 0; row < kHeight; row += 7) sevens.push_back(std::min(7u, kHeight - row));
    return {{"strips of 7", sevens}, {"7 rows, then the rest", {7, kHeight - 7}}};
}

// The fields a failed call must leave as they were.
struct CallFields {
    std::uint32_t linesEncoded = 0;
    std::int32_t bytesWritten = 0;
    std::uint8_t carryBitCount = 0;
    std::uint8_t carryByte = 0;
    std::int32_t carryDc[3] = {};
    bool hasStore = false;
    std::uint32_t held = 0;

    explicit CallFields(const JpegHandle& h)
        : linesEncoded(h.linesEncoded),
          bytesWritten(h.bytesWritten),
          carryBitCount(h.carryBitCount),
          carryByte(h.carryByte),
          carryDc{h.carryDc[0], h.carryDc[1], h.carryDc[2]},
          hasStore(h.lineStore != nullptr),
          held(h.lineStore != nullptr ? h.lineStore->lines : 0) {}
    bool operator==(const CallFields&) const = default;
};

// What a call gave with its failAt-th allocation made to fail: its result,
// errno right after it, and the allocations it made.
struct FailedCall {
    std::int32_t result = EncOk;
    int error = 0;
    long made = 0;
};

template <class Call>
FailedCall CallFailingAt(long failAt, Call&& call) {
    FailedCall out;
    errno = 0;
    Arm(failAt);
    out.result = call();
    out.error = errno;
    out.made = Disarm();
    return out;
}

class AllocationFailure : public ::testing::Test {
protected:
    void SetUp() override {
        rows = zeltest::PictureRows(kColour);
        dir = fs::temp_directory_path() / ("zel_alloc_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        ASSERT_TRUE(fs::create_directories(dir));
        JpegHandle* h = NewHandle();
        SourceImage image = Strip(0, kHeight);
        ASSERT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncOk);
        exact = zeltest::StreamOf(h);
        ZelFreeJpeg(h);
    }
    void TearDown() override {
        unsetenv("ZELJPEG_THREADS");
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    JpegHandle* NewHandle() const {
        JpegHandle* h = zeltest::NewHandle(kColour);
        h->storeCapacity = kPass;
        // Bands even for passes this small, where ZELJPEG_THREADS asks.
        zel::StateOf(*h).minBandPixels = 0;
        return h;
    }

    SourceImage Strip(std::uint32_t first, std::uint32_t lines) const {
        return zeltest::StripOf(kColour, rows, first, lines);
    }

    zeltest::PixelRows rows;
    fs::path dir;
    Bytes exact;
};

TEST_F(AllocationFailure, FailedStripSentAgainGivesTheExactStream) {
    for (const Plan& plan : Plans()) {
        const auto calls = static_cast<std::uint32_t>(plan.strips.size());
        std::vector<std::uint32_t> starts(calls, 0);
        for (std::uint32_t i = 1; i < calls; ++i) starts[i] = starts[i - 1] + plan.strips[i - 1];
        for (const bool toFile : {false, true}) {
            for (const char* threads : {"1", "6"}) {
                SCOPED_TRACE(std::string(plan.name) + ", " + (toFile ? "file" : "memory") +
                             ", threads " + threads);
                setenv("ZELJPEG_THREADS", threads, 1);
                const fs::path target = dir / "out.jpg";
                long failures = 0;
                for (std::uint32_t failing = 0; failing < calls; ++failing) {
                    for (long failAt = 1;; ++failAt) {
                        SCOPED_TRACE("call " + std::to_string(failing) + ", allocation " +
                                     std::to_string(failAt));
                        fs::remove(target);
                        JpegHandle* h = NewHandle();
                        auto send = [&](std::uint32_t call) {
                            SourceImage image = Strip(starts[call], plan.strips[call]);
                            return toFile
                                       ? ZelJpegEncoderToFile(&image, target.c_str(), h, ModeStrips)
                                       : ZelJpegEncoderToStr(&image, h, ModeStrips);
                        };
                        for (std::uint32_t call = 0; call < failing; ++call) {
                            ASSERT_EQ(send(call), EncOk);
                        }
                        const CallFields before(*h);
                        const FailedCall failed =
                            CallFailingAt(failAt, [&] { return send(failing); });
                        const long made = failed.made;
                        if (failed.result != EncOk) {
                            ++failures;
                            EXPECT_EQ(failed.result, EncErrStream);
                            EXPECT_EQ(failed.error, ENOMEM);
                            EXPECT_TRUE(CallFields(*h) == before);
                            ASSERT_EQ(send(failing), EncOk) << "the same strip sent again";
                        }
                        for (std::uint32_t call = failing + 1; call < calls; ++call) {
                            ASSERT_EQ(send(call), EncOk) << "call " << call;
                        }
                        const std::uint32_t done = h->linesEncoded;
                        ASSERT_EQ(done, kHeight);
                        const Bytes stream = toFile ? zeltest::ReadFile(target)
                                                    : zeltest::StreamOf(h);
                        ZelFreeJpeg(h);
                        ASSERT_EQ(stream, exact);
                        if (made < failAt) break;  // each allocation of the call failed once
                    }
                }
                // The counter reaches the library: calls that code a pass fail.
                EXPECT_GT(failures, 0);
            }
        }
    }
}

// The first strip of a next image on a handle that finished one (linesEncoded
// and bufferSize written back to 0), every allocation made to fail in turn:
// the call fails with EncErrStream and ENOMEM (the finished stream is given
// up either way) or copes, and the same strip again and the rest give the
// stream of a fresh handle. The finished image is larger than this one (its
// block is reused) or smaller (a new block is made).
TEST_F(AllocationFailure, FirstStripOfANextImageSentAgainGivesTheExactStream) {
    const std::vector<std::uint32_t> strips = {7, 64, kHeight - 71};
    for (const std::uint32_t firstWidth : {kWidth * 2, kWidth / 2}) {
        SCOPED_TRACE("finished image " + std::to_string(firstWidth) + " wide");
        zeltest::EncodeParams first = kColour;
        first.width = firstWidth;
        const zeltest::PixelRows firstRows = zeltest::PictureRows(first);
        long failures = 0;
        for (long failAt = 1;; ++failAt) {
            SCOPED_TRACE("allocation " + std::to_string(failAt));
            JpegHandle* h = zeltest::NewHandle(first);
            SourceImage whole = zeltest::StripOf(first, firstRows, 0, first.height);
            ASSERT_EQ(ZelJpegEncoderToStr(&whole, h, ModeWholeImage), EncOk);
            h->width = kWidth;
            h->linesEncoded = 0;
            h->bufferSize = 0;
            h->storeCapacity = kPass;
            std::uint32_t row = 0;
            auto send = [&](std::uint32_t lines) {
                SourceImage image = Strip(row, lines);
                return ZelJpegEncoderToStr(&image, h, ModeStrips);
            };
            const FailedCall failed = CallFailingAt(failAt, [&] { return send(strips[0]); });
            const long made = failed.made;
            if (failed.result != EncOk) {
                ++failures;
                EXPECT_EQ(failed.result, EncErrStream);
                EXPECT_EQ(failed.error, ENOMEM);
                ASSERT_EQ(send(strips[0]), EncOk) << "the same strip sent again";
            }
            for (const std::uint32_t lines : strips) {
                if (row != 0) {
                    ASSERT_EQ(send(lines), EncOk) << "row " << row;
                }
                row += lines;
            }
            const std::uint32_t done = h->linesEncoded;
            ASSERT_EQ(done, kHeight);
            const Bytes stream = zeltest::StreamOf(h);
            ZelFreeJpeg(h);
            ASSERT_EQ(stream, exact);
            if (made < failAt) break;  // each allocation of the call failed once
        }
        EXPECT_GT(failures, 0);
    }
}

}  // namespace
