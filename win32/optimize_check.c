/* A C program linked to ZelJpegOptimize through its import library (or, on
 * Linux, the shared object) and the public header: encodes a picture in a
 * few layouts, codes each stream again with ZelJpegOptimizeStream into a
 * buffer it allocates and into the caller's, encodes the picture straight to
 * the same bytes with ZelJpegOptimizeEncode, writes both streams of each
 * layout into the folder given (the kit compares them across builds), and
 * checks the result codes of bad input. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ZelJpegEncoder.h"
#include "ZelJpegOptimize.h"

/* Every layout goes through the same chain: encode, optimize into library memory, optimize into
   caller memory, encode optimized directly, then feed in damaged data. The first optimized result
   is the reference that the later ones must equal byte for byte. Failures are counted in one
   static counter, so a failed check doesn't stop the run, and the counter decides the exit status.
   The picture is 61 by 43, not a multiple of 8 either way, so partial blocks at the right and
   bottom edges are coded too. */
enum { W = 61, H = 43 };

static int failures = 0;

/* Prints only on failure and lets the caller go on, so one run can report several broken checks. */
static void expect(int ok, const char* what) {
    if (!ok) {
        printf("optimize_check: %s FAILED\n", what);
        ++failures;
    }
}

static int write_file(const char* folder, const char* name, const uint8_t* data, size_t size) {
    char path[512];
    FILE* f;
    size_t written;
    snprintf(path, sizeof path, "%s/%s", folder, name);
    f = fopen(path, "wb");
    if (f == NULL) return 0;
    written = fwrite(data, 1, size, f);
    /* fclose comes first in the test so that the file is closed even after a short write, and
       because buffered data may only fail to reach the disk at that point. */
    return fclose(f) == 0 && written == size;
}

int main(int argc, char** argv) {
    static uint8_t pixels[W * H * 3];
    static const struct {
        const char* name;
        int32_t sampling, components, progression;
    } layouts[] = {
        {"grey", ZelSampling444, 1, ZelProgressionBaseline},
        {"420", ZelSampling420, 3, ZelProgressionBaseline},
        {"444", ZelSampling444, 3, ZelProgressionBaseline},
        {"progressive-420", ZelSampling420, 3, ZelProgressionSpectral},
    };
    const char* folder = argc > 1 ? argv[1] : ".";
    SourceImage image;
    size_t i;
    int x, y;

    for (y = 0; y < H; ++y) {
        for (x = 0; x < W; ++x) {
            uint8_t* p = pixels + 3 * (y * W + x);
            /* Red and green stay within a byte, at most 60 * 4 = 240 and 42 * 6 = 252, and form
               smooth ramps. Blue overflows and keeps its low 8 bits, which adds busy detail. */
            p[0] = (uint8_t)(x * 4);
            p[1] = (uint8_t)(y * 6);
            p[2] = (uint8_t)((x * y) ^ (x * 13));
        }
    }
    memset(&image, 0, sizeof image);
    image.pixels = pixels;
    image.samplesPerPixel = 3;
    image.bitsPerSample = 8;
    image.pixelFormat = ZelPixelRgb;
    image.topDown = 1;
    image.width = W;
    image.height = H;
    image.lines = H;
    image.rowStride = 3 * W;

    for (i = 0; i < sizeof layouts / sizeof layouts[0]; ++i) {
        /* The picture stays three-sample RGB for all layouts, so the grey one asks for a single
           component from a colour source. */
        JpegHandle* handle = ZelMallocJpeg(layouts[i].sampling, 8, layouts[i].components, 75,
                                           layouts[i].progression, W, H, 72, 72);
        uint8_t* allocated = NULL;
        size_t allocated_size = 0;
        uint8_t* caller = NULL;
        size_t caller_size = 0;
        uint8_t* small = NULL;
        size_t small_size = 0;
        uint8_t* direct = NULL;
        size_t direct_size = 0;
        char name[64];
        int32_t result;
        const uint8_t* stream;
        int32_t length;

        /* A layout that can't be encoded is recorded under its name and skipped, since the steps
           below need its stream. */
        if (handle == NULL || ZelJpegEncoderToStr(&image, handle, ModeWholeImage) != EncOk) {
            expect(0, layouts[i].name);
            if (handle != NULL) ZelFreeJpeg(handle);
            continue;
        }
        /* The stream is borrowed from the handle, not copied, so it may be read only until
           ZelFreeJpeg at the end of the pass. */
        stream = handle->buffer;
        length = handle->bytesWritten;
        /* A null output pointer asks the library to allocate; the result is released with
           ZelJpegOptimizeFree. */
        result = ZelJpegOptimizeStream(stream, (size_t)length, &allocated, &allocated_size);
        expect(result == ZelOptimizeOk && allocated != NULL && allocated_size > 0 &&
                   allocated_size < (size_t)length,
               "an allocated output, smaller");
        if (result == ZelOptimizeOk) {
            /* The caller's buffer, one byte short and then exact. */
            small = (uint8_t*)malloc(allocated_size);
            caller = small;
            caller_size = allocated_size - 1;
            /* On this refusal the pointer must stay the caller's and caller_size must rise from
               one short to the full size needed. */
            result = ZelJpegOptimizeStream(stream, (size_t)length, &caller, &caller_size);
            expect(result == ZelOptimizeErrBufferSize && caller == small && caller_size == allocated_size,
                   "a buffer one byte short gives the size needed");
            /* The size just reported is passed back in, so the retry shows that a caller can rely
               on it. */
            small_size = caller_size;
            result = ZelJpegOptimizeStream(stream, (size_t)length, &caller, &small_size);
            expect(result == ZelOptimizeOk && small_size == allocated_size &&
                       memcmp(small, allocated, allocated_size) == 0,
                   "the caller's buffer gets the same bytes");
            /* direct starts null, so this output is library memory as well and needs its own
               release. */
            result = ZelJpegOptimizeEncode(&image, handle, &direct, &direct_size);
            expect(result == ZelOptimizeOk && direct_size == allocated_size &&
                       memcmp(direct, allocated, allocated_size) == 0,
                   "the optimized encode gives the re-coded stream's bytes");
            ZelJpegOptimizeFree(direct);
            snprintf(name, sizeof name, "%s.jpg", layouts[i].name);
            expect(write_file(folder, name, stream, (size_t)length), "writing the stream");
            snprintf(name, sizeof name, "%s-optimized.jpg", layouts[i].name);
            expect(write_file(folder, name, allocated, allocated_size), "writing the optimized stream");
            /* Bad input: truncated in the scan, a body of garbage. */
            caller = NULL;
            caller_size = 0;
            /* Half the stream is passed with the output pointer null again, so a failed call must
               leave both the pointer and the size as they were. */
            expect(ZelJpegOptimizeStream(stream, (size_t)length / 2, &caller, &caller_size) ==
                           ZelOptimizeErrStream &&
                       caller == NULL && caller_size == 0,
                   "a truncated stream is refused and nothing allocated");
            /* The comparisons with small are finished, so its memory is reused as bad input. A
               valid start of image marker leads the filler, so the refusal has to come from what
               follows it. */
            memset(small, 0x5A, allocated_size);
            small[0] = 0xFF;
            small[1] = 0xD8;
            expect(ZelJpegOptimizeStream(small, allocated_size, &caller, &caller_size) == ZelOptimizeErrStream,
                   "garbage is refused");
            /* This block came from malloc, so it goes back through free and not through the
               library. */
            free(small);
        }
        /* Reached even when optimizing failed, in which case allocated may still be null. */
        ZelJpegOptimizeFree(allocated);
        ZelFreeJpeg(handle);
    }
    {
        uint8_t* out = NULL;
        size_t size = 0;
        static const uint8_t soi[2] = {0xFF, 0xD8};
        /* Each of these four calls spoils a single argument. The claimed length of 10 here means
           that only the null pointer can be the reason for refusal. */
        expect(ZelJpegOptimizeStream(NULL, 10, &out, &size) == ZelOptimizeErrArgument, "no input");
        expect(ZelJpegOptimizeStream(soi, 0, &out, &size) == ZelOptimizeErrArgument, "an empty input");
        expect(ZelJpegOptimizeStream(soi, 2, NULL, &size) == ZelOptimizeErrArgument, "no output pointer");
        expect(ZelJpegOptimizeStream(soi, 2, &out, NULL) == ZelOptimizeErrArgument, "no size pointer");
        /* All arguments are valid now, so the error must change from a bad argument to a bad
           stream. */
        expect(ZelJpegOptimizeStream(soi, 2, &out, &size) == ZelOptimizeErrStream, "a bare start of image");
        /* Nothing is checked afterwards; the call only has to return without crashing. */
        ZelJpegOptimizeFree(NULL);
    }
    printf("optimize_check: %d layouts, %s\n", (int)(sizeof layouts / sizeof layouts[0]),
           failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
