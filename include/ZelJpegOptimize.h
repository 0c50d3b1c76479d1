/*
 * ZelJpegOptimize - a finished stream of ZelJpegEncoder coded again with
 * Huffman tables made from its own symbol counts: the same pixels, a
 * smaller file. A separate shared library beside ZelJpegEncoder (it does not
 * load it), for callers that reach the library through its C interface
 * (the Python, C# and Pascal bindings); C++ callers have the same in
 * zel/optimize_stream.hpp. No caller of the six ZelJpegEncoder functions
 * needs it, and their streams do not change.
 *
 * It takes what the library writes: 8-bit sequential or progressive Huffman
 * streams of at most four components, without successive approximation or
 * restart intervals, with any APPn and COM segments, which are copied as
 * they are. The same input gives the same bytes on every build.
 *
 *   uint8_t *out = NULL; size_t size = 0;
 *   if (ZelJpegOptimizeStream(jpeg, jpegSize, &out, &size) == ZelOptimizeOk) {
 *       ... out[0 .. size) ...
 *       ZelJpegOptimizeFree(out);
 *   }
 *
 * The calls keep no state; any number of threads may call them at once.
 */
#ifndef ZEL_JPEG_OPTIMIZE_H
#define ZEL_JPEG_OPTIMIZE_H

#include <stddef.h>
#include <stdint.h>

#include "ZelJpegEncoder.h" /* ZEL_CALL, SourceImage, JpegHandle */

#if defined(_WIN32)
#if defined(ZEL_OPTIMIZE_STATIC)
#define ZEL_OPTIMIZE_API
#elif defined(ZEL_OPTIMIZE_BUILD_SHARED)
#define ZEL_OPTIMIZE_API __declspec(dllexport)
#else
#define ZEL_OPTIMIZE_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define ZEL_OPTIMIZE_API __attribute__((visibility("default")))
#else
#define ZEL_OPTIMIZE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of ZelJpegOptimizeStream. */
#define ZelOptimizeOk 1
#define ZelOptimizeErrArgument 2    /* a null pointer where one is needed, or input size 0 */
#define ZelOptimizeErrStream 3      /* not a stream it takes: garbage, truncated, another coding */
#define ZelOptimizeErrBufferSize 4  /* the caller's buffer is too small: *outputSize is the size needed */
#define ZelOptimizeErrMemory 5      /* out of memory */

/*
 * Codes input[0 .. inputSize) again into *output.
 *
 * With *output == NULL the library allocates the output: on success
 * *output points to it and *outputSize is its size; free it with
 * ZelJpegOptimizeFree. With *output != NULL it is the caller's buffer of
 * *outputSize bytes: on success *outputSize is the size written; when it is
 * too small nothing past *outputSize bytes is written, the result is
 * ZelOptimizeErrBufferSize and *outputSize the size needed. On any other
 * failure *output and *outputSize are left as they were; what the caller's
 * buffer then holds is not a stream.
 */
ZEL_OPTIMIZE_API int32_t ZEL_CALL ZelJpegOptimizeStream(const uint8_t* input, size_t inputSize,
                                                        uint8_t** output, size_t* outputSize);

/*
 * Extension: encodes the whole image straight to the optimized stream, the
 * bytes ZelJpegOptimizeStream makes of the stream ZelJpegEncoderToStr
 * writes for the same records in ModeWholeImage, without writing and
 * reading that stream: the image is transformed once, what its second
 * coding needs kept (a baseline frame: 10 bytes an 8 x 8 block and 4 a
 * non-zero AC coefficient, with room for 8 of those a block to begin with;
 * a progressive frame, or any frame with the reference backend, its
 * quantized coefficients: 136 bytes a block, about 3.2 bytes a pixel at
 * 4:2:0 and 6.4 at 4:4:4, a progressive frame also 8 bytes a block and 2 to
 * 4 a non-zero AC coefficient), the symbols counted, the tables made, the
 * image coded again with them.
 *
 * `image` is the SourceImage of ZelJpegEncoderToStr with every row
 * (lines == height); `handle` one from ZelMallocJpeg, read only for its
 * parameters (sampling, precision, components, quality, progression, size,
 * resolution), left as it is, and never given a stream. The output is
 * handed over as by ZelJpegOptimizeStream. The result is ZelOptimizeOk,
 * ZelOptimizeErrArgument, ZelOptimizeErrBufferSize, ZelOptimizeErrMemory,
 * or the EncErr... code ZelJpegEncoderToStr returns when it refuses the
 * same records; EncErrImageLayout where that call would encode nothing (no
 * rows given, a handle of height 0). An image of a megapixel or more is transformed and counted
 * on up to ZELJPEG_THREADS threads, as the library's passes are; the second
 * coding runs on the calling thread. ZELJPEG_SIMD picks the backend as for
 * the handle. The bytes depend on neither.
 */
ZEL_OPTIMIZE_API int32_t ZEL_CALL ZelJpegOptimizeEncode(const SourceImage* image, const JpegHandle* handle,
                                                        uint8_t** output, size_t* outputSize);

/* Frees an output ZelJpegOptimizeStream or ZelJpegOptimizeEncode allocated; NULL is ignored. */
ZEL_OPTIMIZE_API void ZEL_CALL ZelJpegOptimizeFree(uint8_t* output);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_JPEG_OPTIMIZE_H */
