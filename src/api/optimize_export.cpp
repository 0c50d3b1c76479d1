// The one export of ZelJpegOptimize (ZelJpegOptimize.h): the C face of
// zel::optimize_stream for callers that cannot reach a C++ header. Built
// into a shared library of its own; it does not link ZelJpegEncoder.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ZelJpegOptimize.h"
#include "zel/optimize_stream.hpp"

extern "C" ZEL_OPTIMIZE_API int32_t ZEL_CALL ZelJpegOptimizeStream(const uint8_t* input, size_t inputSize,
                                                                   uint8_t** output, size_t* outputSize) {
    if (input == nullptr || inputSize == 0 || output == nullptr || outputSize == nullptr) {
        return ZelOptimizeErrArgument;
    }
    try {
        std::vector<std::uint8_t> coded;
        if (!zel::optimize_stream(input, inputSize, coded)) return ZelOptimizeErrStream;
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
    } catch (const std::bad_alloc&) {
        return ZelOptimizeErrMemory;
    } catch (...) {
        return ZelOptimizeErrStream;
    }
}

extern "C" ZEL_OPTIMIZE_API void ZEL_CALL ZelJpegOptimizeFree(uint8_t* output) { std::free(output); }
