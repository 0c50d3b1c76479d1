// The exports of ZelJpegOptimize (ZelJpegOptimize.h): the C face of
// zel::optimize_stream for callers that cannot reach a C++ header, and of
// the optimized encode, built from the library's own objects. Built into a
// shared library of its own beside ZelJpegEncoder, whose six exports and
// streams it leaves as they are.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ZelJpegOptimize.h"
#include "api/optimize_encode.h"
#include "zel/optimize_stream.hpp"

namespace {

// Hands `coded` to the caller as both calls do: into the caller's buffer
// when *output is set and it is large enough, else into a block of ours.
int32_t Deliver(const std::vector<std::uint8_t>& coded, uint8_t** output, size_t* outputSize) {
    if (*output != nullptr) {
        if (coded.size() > *outputSize) {
            *outputSize = coded.size();
            return ZelOptimizeErrBufferSize;
        }
    } else {
        // malloc, not new: ZelJpegOptimizeFree frees it with the C
        // runtime of this module whatever the caller's.
        void* block = std::malloc(coded.size());
        if (block == nullptr) return ZelOptimizeErrMemory;
        *output = static_cast<uint8_t*>(block);
    }
    std::memcpy(*output, coded.data(), coded.size());
    *outputSize = coded.size();
    return ZelOptimizeOk;
}

}  // namespace

extern "C" ZEL_OPTIMIZE_API int32_t ZEL_CALL ZelJpegOptimizeStream(const uint8_t* input, size_t inputSize,
                                                                   uint8_t** output, size_t* outputSize) {
    if (input == nullptr || inputSize == 0 || output == nullptr || outputSize == nullptr) {
        return ZelOptimizeErrArgument;
    }
    try {
        std::vector<std::uint8_t> coded;
        if (!zel::optimize_stream(input, inputSize, coded)) return ZelOptimizeErrStream;
        return Deliver(coded, output, outputSize);
    } catch (const std::bad_alloc&) {
        return ZelOptimizeErrMemory;
    } catch (...) {
        return ZelOptimizeErrStream;
    }
}

extern "C" ZEL_OPTIMIZE_API int32_t ZEL_CALL ZelJpegOptimizeEncode(const SourceImage* image,
                                                                   const JpegHandle* handle,
                                                                   uint8_t** output, size_t* outputSize) {
    if (image == nullptr || handle == nullptr || output == nullptr || outputSize == nullptr) {
        return ZelOptimizeErrArgument;
    }
    try {
        std::vector<std::uint8_t> coded;
        const int32_t result = zel::EncodeOptimized(*image, *handle, coded);
        if (result != EncOk) return result;
        return Deliver(coded, output, outputSize);
    } catch (const std::bad_alloc&) {
        return ZelOptimizeErrMemory;
    } catch (...) {
        return EncErrStream;
    }
}

extern "C" ZEL_OPTIMIZE_API void ZEL_CALL ZelJpegOptimizeFree(uint8_t* output) { std::free(output); }
