/* A C program as an MSVC toolchain builds it: linked at load time through
 * ZelJpegEncoder.lib (the MSVC import library), with the public header and
 * no C run-time library, so that nothing but the DLL and KERNEL32.dll
 * stands between it and the six exports. Built for i686 and x86_64
 * Windows with clang's MSVC targets and lld-link; built for Linux with the
 * shared library, the same source writes the same cases, so that the
 * streams of both sides can be compared byte for byte.
 *
 *   zel_msvc_caller        writes msvc-*.jpg into the current folder
 *
 * Exit status 0 when every case encoded and was written. */
#include <stddef.h>
#include <stdint.h>

#include "ZelJpegEncoder.h"

#if defined(_WIN32)
/* The few KERNEL32 calls needed, declared from their documented
 * signatures rather than taken from the platform's headers. */
#define ZEL_WINAPI __stdcall
__declspec(dllimport) void *ZEL_WINAPI GetStdHandle(unsigned long standardHandle);
__declspec(dllimport) int ZEL_WINAPI WriteFile(void *file, const void *bytes, unsigned long count,
                                               unsigned long *written, void *overlapped);
__declspec(dllimport) void *ZEL_WINAPI CreateFileA(const char *name, unsigned long access,
                                                   unsigned long share, void *security,
                                                   unsigned long disposition,
                                                   unsigned long flags, void *templateFile);
__declspec(dllimport) int ZEL_WINAPI CloseHandle(void *handle);
__declspec(dllimport) __declspec(noreturn) void ZEL_WINAPI ExitProcess(unsigned int code);

#define ZEL_STD_OUTPUT ((unsigned long)-11)
#define ZEL_GENERIC_WRITE 0x40000000ul
#define ZEL_CREATE_ALWAYS 2ul
#define ZEL_FILE_ATTRIBUTE_NORMAL 0x80ul
#define ZEL_INVALID_HANDLE ((void *)(intptr_t)-1)

/* Without a run-time library the compiler's own calls for copies and
 * fills need a definition. */
void *memset(void *to, int value, size_t count);
void *memset(void *to, int value, size_t count) {
    volatile unsigned char *p = (volatile unsigned char *)to;
    while (count-- > 0) *p++ = (unsigned char)value;
    return to;
}
void *memcpy(void *to, const void *from, size_t count);
void *memcpy(void *to, const void *from, size_t count) {
    volatile unsigned char *p = (volatile unsigned char *)to;
    const unsigned char *q = (const unsigned char *)from;
    while (count-- > 0) *p++ = *q++;
    return to;
}

static size_t TextLength(const char *text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

static void Say(const char *text) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(ZEL_STD_OUTPUT), text, (unsigned long)TextLength(text), &written, 0);
}

static int SaveFile(const char *name, const uint8_t *bytes, uint32_t count) {
    unsigned long written = 0;
    int ok;
    void *file = CreateFileA(name, ZEL_GENERIC_WRITE, 0, 0, ZEL_CREATE_ALWAYS,
                             ZEL_FILE_ATTRIBUTE_NORMAL, 0);
    if (file == ZEL_INVALID_HANDLE) return 0;
    ok = WriteFile(file, bytes, count, &written, 0) != 0 && written == count;
    return CloseHandle(file) != 0 && ok;
}
#else
#include <stdio.h>
#include <string.h>

static void Say(const char *text) { fputs(text, stdout); }

static int SaveFile(const char *name, const uint8_t *bytes, uint32_t count) {
    FILE *file = fopen(name, "wb");
    int ok;
    if (file == NULL) return 0;
    ok = fwrite(bytes, 1, count, file) == count;
    return fclose(file) == 0 && ok;
}
#endif

enum { kMaxWidth = 61, kMaxHeight = 45, kPad = 3 };

/* Rows of the largest case, 4 bytes a pixel and the padding. */
static uint8_t g_rows[kMaxHeight * (kMaxWidth * 4 + kPad)];

typedef struct Case {
    const char *name;
    uint32_t format;
    int32_t components;
    int32_t sampling;
    int32_t progression;
    uint32_t topDown;
    uint32_t width;
    uint32_t height;
    int32_t quality;
    uint32_t rowsPerCall; /* 0: one whole-image call, else strips */
} Case;

static const Case kCases[] = {
    {"msvc-rgb-420.jpg", ZelPixelRgb, 3, ZelSampling420, ZelProgressionBaseline, 1, 61, 45, 75, 0},
    {"msvc-bgr-bottom-up.jpg", ZelPixelBgr, 3, ZelSampling444, ZelProgressionBaseline, 0, 37, 29, 90, 0},
    {"msvc-bgrx-440-progressive.jpg", ZelPixelBgrx, 3, ZelSampling440, ZelProgressionSpectral, 1, 40, 33, 60, 0},
    {"msvc-grey.jpg", ZelPixelGrey, 1, ZelSampling444, ZelProgressionBaseline, 1, 17, 45, 50, 0},
    {"msvc-bilevel.jpg", ZelPixelBilevel, 1, ZelSampling444, ZelProgressionSpectral, 1, 53, 20, 75, 0},
    {"msvc-planar-rgb-q100.jpg", ZelPixelPlanarRgb, 3, ZelSampling420, ZelProgressionBaseline, 1, 23, 19, 100, 0},
    {"msvc-rgbx-strips.jpg", ZelPixelRgbx, 3, ZelSampling420, ZelProgressionBaseline, 1, 61, 45, 80, 7},
};

static uint32_t BytesPerPixel(uint32_t format) {
    switch (format) {
        case ZelPixelGrey: return 1;
        case ZelPixelRgbx:
        case ZelPixelBgrx: return 4;
        default: return 3;
    }
}

/* Ramps, hard edges and a band in every channel, in the case's format,
 * each row followed by kPad bytes of junk. Integer arithmetic only. */
static uint32_t MakeRows(const Case *c) {
    const uint32_t bilevel = c->format == ZelPixelBilevel;
    const uint32_t rowBytes = bilevel ? (c->width + 7) / 8 : c->width * BytesPerPixel(c->format);
    const uint32_t stride = rowBytes + kPad;
    uint32_t x, y, i;
    for (i = 0; i < sizeof g_rows; ++i) g_rows[i] = 0xA7;
    for (y = 0; y < c->height; ++y) {
        uint8_t *row = g_rows + (c->topDown ? y : c->height - 1 - y) * stride;
        if (bilevel) {
            for (i = 0; i < rowBytes; ++i) row[i] = 0;
        }
        for (x = 0; x < c->width; ++x) {
            const uint8_t r = (uint8_t)(x * 255 / c->width);
            const uint8_t g = (uint8_t)(((x / 5 + y / 4) % 2) ? 200 - y * 3 : 30 + (x * y) % 50);
            const uint8_t b = (uint8_t)((x + 2 * y) % 23 < 4 ? 250 : y * 255 / c->height);
            const uint8_t grey = (uint8_t)((77 * r + 150 * g + 29 * b) >> 8);
            switch (c->format) {
                case ZelPixelBilevel:
                    if (grey >= 128) row[x / 8] = (uint8_t)(row[x / 8] | (0x80u >> (x % 8)));
                    break;
                case ZelPixelGrey: row[x] = grey; break;
                case ZelPixelRgb: row[3 * x] = r; row[3 * x + 1] = g; row[3 * x + 2] = b; break;
                case ZelPixelBgr: row[3 * x] = b; row[3 * x + 1] = g; row[3 * x + 2] = r; break;
                case ZelPixelPlanarRgb: row[x] = r; row[c->width + x] = g; row[2 * c->width + x] = b; break;
                case ZelPixelRgbx:
                    row[4 * x] = r; row[4 * x + 1] = g; row[4 * x + 2] = b; row[4 * x + 3] = (uint8_t)x;
                    break;
                default: /* BGRX */
                    row[4 * x] = b; row[4 * x + 1] = g; row[4 * x + 2] = r; row[4 * x + 3] = (uint8_t)x;
                    break;
            }
        }
    }
    return stride;
}

/* Encodes one case and writes its stream; 1 when both worked. */
static int RunCase(const Case *c) {
    const uint32_t stride = MakeRows(c);
    SourceImage image;
    JpegHandle *handle;
    int32_t result = EncOk;
    int ok;
    uint32_t row = 0;

    memset(&image, 0, sizeof image);
    image.pixels = g_rows;
    image.samplesPerPixel = c->format == ZelPixelBilevel ? 1 : BytesPerPixel(c->format);
    image.bitsPerSample = c->format == ZelPixelBilevel ? 1 : 8;
    image.pixelFormat = c->format;
    image.topDown = c->topDown;
    image.width = c->width;
    image.height = c->height;
    image.lines = c->height;
    image.rowStride = stride;

    handle = ZelMallocJpeg(c->sampling, 8, c->components, c->quality, c->progression, c->width,
                           c->height, 96, 96);
    if (handle == 0) return 0;
    if (c->rowsPerCall == 0) {
        result = ZelJpegEncoderToStr(&image, handle, ModeWholeImage);
    } else {
        while (result == EncOk && row < c->height) {
            const uint32_t left = c->height - row;
            image.pixels = g_rows + row * stride;
            image.lines = left < c->rowsPerCall ? left : c->rowsPerCall;
            result = ZelJpegEncoderToStr(&image, handle, ModeStrips);
            row += image.lines;
        }
    }
    ok = result == EncOk && handle->linesEncoded == c->height && handle->bytesWritten > 4 &&
         SaveFile(c->name, handle->buffer, (uint32_t)handle->bytesWritten);
    ZelFreeJpeg(handle);
    Say(ok ? "ok     " : "FAILED ");
    Say(c->name);
    Say("\n");
    return ok;
}

/* A refused call gives its result code through the import as well. */
static int RunRefusal(void) {
    SourceImage image;
    JpegHandle *handle = ZelMallocJpeg(ZelSampling420, 8, 2, 75, 0, 8, 8, 72, 72);
    int ok;
    memset(&image, 0, sizeof image);
    image.pixels = g_rows;
    image.samplesPerPixel = 3;
    image.bitsPerSample = 8;
    image.pixelFormat = ZelPixelRgb;
    image.topDown = 1;
    image.width = 8;
    image.height = 8;
    image.lines = 8;
    image.rowStride = 24;
    ok = handle != 0 && ZelJpegEncoderToStr(&image, handle, ModeWholeImage) == EncErrUnsupported;
    ZelFreeJpeg(handle);
    Say(ok ? "ok     2 components refused\n" : "FAILED 2 components refused\n");
    return ok;
}

static int RunAll(void) {
    unsigned i;
    int failed = 0;
    for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) failed += !RunCase(&kCases[i]);
    failed += !RunRefusal();
    Say(failed == 0 ? "msvc_caller: all passed\n" : "msvc_caller: FAILED\n");
    return failed == 0 ? 0 : 1;
}

#if defined(_WIN32)
/* The entry point lld-link is told of: there is no C run-time start-up. */
void ZEL_WINAPI ZelCallerEntry(void);
void ZEL_WINAPI ZelCallerEntry(void) { ExitProcess((unsigned int)RunAll()); }
#else
int main(void) { return RunAll(); }
#endif
