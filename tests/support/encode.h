// Test support: one set of encode parameters and the calls every test makes
// with it, a whole image in one call or in strips, to memory or to a file.
// Free of gtest, so that the stress programs use it too: results come back
// in Encoded and the caller checks them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ZelJpegEncoder.h"
#include "support/images.h"

namespace zeltest {

using Bytes = std::vector<std::uint8_t>;

// The records are packed: gtest takes its arguments by reference, so a
// field is copied out first rather than bound where it may be misaligned.
template <typename T>
T V(T value) {
    return value;
}

// What an encode asks for: the handle's parameters and the rows' layout.
struct EncodeParams {
    std::int32_t sampling = ZelSampling420;
    std::int32_t components = 3;
    std::int32_t progression = ZelProgressionBaseline;
    std::uint32_t format = ZelPixelRgb;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t quality = 75;
    bool topDown = true;
    std::uint32_t xDpi = 72;
    std::uint32_t yDpi = 72;
};

// A handle for the parameters (ZelMallocJpeg, precision 8).
JpegHandle* NewHandle(const EncodeParams& p);

// The test picture of the parameters' size in their format and row order.
PixelRows PictureRows(const EncodeParams& p, std::uint32_t padding = 0);

// A SourceImage over `lines` rows of `rows` from row `first` (in memory
// order), with the parameters' layout.
SourceImage StripOf(const EncodeParams& p, const PixelRows& rows, std::uint32_t first,
                    std::uint32_t lines);

// The stream the handle holds (empty without a buffer or bytes).
Bytes StreamOf(const JpegHandle* h);

// How the rows of an image go in. The last entry of `calls` repeats.
struct StripPlan {
    std::vector<std::uint32_t> calls;  // rows a call; 0 or no entry: all that are left
    std::int32_t mode = ModeStrips;
    std::uint32_t capacity = 0;  // storeCapacity before the first call (0: the default)
    // A call may pass more rows than are left (the rows must reach so far);
    // otherwise a call passes at most the rows that are left.
    bool pastTheEnd = false;
    // The calls go on after one fails, each row passed once; otherwise the
    // first failure ends them.
    bool goOnAfterFailure = false;
};

// Steps of the caller's own around the calls: after the handle is made,
// and after every encode call with its result.
struct EncodeHooks {
    std::function<void(JpegHandle*)> prepare;
    std::function<void(JpegHandle*, std::int32_t)> afterCall;
    const char* path = nullptr;  // through ZelJpegEncoderToFile into this file
};

// What the calls gave, read from the handle before it was freed.
struct Encoded {
    std::int32_t result = EncOk;  // EncOk, or the first result that was not
    Bytes stream;                 // what the handle holds at the end
    std::uint32_t calls = 0;
    std::uint32_t linesEncoded = 0;
    std::uint32_t bufferSize = 0;
    bool storeHeld = false;  // the handle still points at a line store
    int error = 0;           // errno right after the last call
};

// A result no call gives: ZelMallocJpeg gave null.
constexpr std::int32_t kNoHandle = -1;

// The image in one call (ModeWholeImage).
Encoded EncodeWhole(const EncodeParams& p, const PixelRows& rows, const EncodeHooks& hooks = {});

// The image in calls as the plan says, from the first row in memory on,
// until the handle has every row or a call fails (at most 10000 calls); or,
// with goOnAfterFailure, until every row was passed.
Encoded EncodeInStrips(const EncodeParams& p, const PixelRows& rows, const StripPlan& plan,
                       const EncodeHooks& hooks = {});

}  // namespace zeltest
