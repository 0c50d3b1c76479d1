/*
 * ZelJpegEncoder - a JFIF JPEG encoder with a plain C interface.
 *
 * The library turns raw pixel rows held by the caller into a complete JPEG
 * stream: one 8-bit frame, Huffman-coded with the example tables of
 * ITU-T T.81 Annex K, either baseline sequential (one interleaved scan) or
 * progressive by spectral selection (3 scans for grey, 7 for colour).
 * The stream is fixed to the byte: every build on every platform yields the
 * same output for the same input.
 *
 * Use:
 *   1. ZelMallocJpeg(...)                 creates a handle with the parameters.
 *   2. optionally write handle->bufferSize and call ZelMallocStream(handle)
 *      (0, or no call, gives ZelDefaultBufferSize bytes).
 *   3. ZelJpegEncoderToStr(&image, handle, ModeWholeImage) with all rows, or
 *      once per strip with ModeStrips (top-down, sequential only); or
 *      ZelJpegEncoderToFile(&image, path, handle, mode).
 *   4. when handle->linesEncoded == handle->height, handle->buffer holds the
 *      stream of handle->bytesWritten bytes.
 *   5. ZelFreeStream(handle) (optional), ZelFreeJpeg(handle).
 *   For another image on the same handle, after step 4: write its
 *   parameters, linesEncoded = 0 and bufferSize (0: the default) and go to
 *   step 3; the call gives the handle its buffer again in the memory the
 *   handle kept (docs/api.md).
 *
 * Both records are packed. In a build with 4-byte addresses SourceImage is
 * 44 bytes and JpegHandle 138 bytes; with 8-byte addresses every address
 * field widens to 8 bytes (48 and 202 bytes), the field order unchanged.
 *
 * Every call on one handle must come from one thread at a time; different
 * handles are independent. The library keeps no global state.
 */
#ifndef ZEL_JPEG_ENCODER_H
#define ZEL_JPEG_ENCODER_H

#include <stdint.h>

/* Calling convention of the exports: standard call on 32-bit Windows. */
#if defined(_WIN32) && !defined(_WIN64)
#define ZEL_CALL __stdcall
#else
#define ZEL_CALL
#endif

/* Symbol visibility: only the six exports leave the shared library. */
#if defined(_WIN32)
#if defined(ZEL_JPEG_BUILD_SHARED)
#define ZEL_API __declspec(dllexport)
#elif defined(ZEL_JPEG_STATIC)
#define ZEL_API
#else
#define ZEL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel formats (SourceImage.pixelFormat). */
enum {
    ZelPixelBilevel = 0,         /* 1 bit per pixel, MSB first, 1 = white */
    ZelPixelBilevelInverted = 1, /* 1 bit per pixel, MSB first, 0 = white */
    ZelPixelGrey = 2,            /* 8-bit grey */
    ZelPixelRgb = 3,             /* R, G, B */
    ZelPixelBgr = 4,             /* B, G, R */
    ZelPixelPlanarRgb = 5,       /* per row: width R, width G, width B bytes */
    ZelPixelPlanarBgr = 6,       /* per row: width B, width G, width R bytes */
    ZelPixelRgbx = 7,            /* R, G, B, ignored byte */
    ZelPixelBgrx = 8,            /* B, G, R, ignored byte */
    ZelPixelYcbcr = 9            /* Y, Cb, Cr taken unchanged */
};

/* Sampling codes (JpegHandle.samplingCode). */
enum {
    ZelSampling420 = 0x221111, /* chroma halved both ways, 16 x 16 MCU */
    ZelSampling440 = 0x222121, /* chroma halved vertically, 16 x 16 MCU */
    ZelSampling444 = 0x222222  /* no sub-sampling, 8 x 8 MCU */
};

/* Progression modes (JpegHandle.progression). */
enum {
    ZelProgressionBaseline = 0,   /* SOF0, one interleaved scan */
    ZelProgressionSpectral = 1    /* SOF2, spectral selection scans */
};

/* Mode argument of the encode calls; any other value codes strips with the
 * caller's storeCapacity. */
enum {
    ModeWholeImage = 0,
    ModeStrips = 2
};

/* Result codes of the encode calls, each with its message (the list is
 * bindings/result_codes.txt). */
enum {
    EncOk = 1,                  /* ok */
    EncErrStream = 257,         /* output buffer too small, out of memory, or the file could not be written */
    EncErrImageLayout = 513,    /* image layout does not fit the rows (size, stride, format or row order) */
    EncErrNoPixels = 514,       /* no pixel rows given */
    EncErrBitDepth = 515,       /* unsupported bits per sample */
    EncErrBadParameter = 12289, /* bad parameter (sampling, size, or strips of a progressive or bottom-up image) */
    EncErrUnsupported = 12290   /* unsupported precision, component count or progression */
};

#pragma pack(push, 1)

/* Raw pixel rows passed to an encode call. */
typedef struct SourceImage {
    const uint8_t *pixels;    /* first byte of the first row of this call */
    uint32_t samplesPerPixel; /* enters the row-stride check only */
    uint32_t bitsPerSample;   /* 1 or 8 */
    uint32_t pixelFormat;     /* ZelPixel... */
    uint32_t topDown;         /* 1: first row in memory is the top row */
    uint32_t width;           /* pixels per row, 1 ... 65535 */
    uint32_t height;          /* rows of the whole image */
    uint32_t lines;           /* rows passed in this call */
    uint32_t rowStride;       /* bytes from one row to the next */
    uint32_t xResolution;     /* not used by the library */
    uint32_t yResolution;     /* not used by the library */
} SourceImage;

/* The encoder handle. Fields marked "library" are only read by callers. */
typedef struct JpegHandle {
    int32_t samplingCode;       /* ZelSampling... */
    uint32_t precision;         /* 8 */
    int32_t components;         /* 1 (grey) or 3 (YCbCr) */
    int32_t quality;            /* any value; 0 or below: T.81 Annex K tables */
    int32_t progression;        /* ZelProgression... */
    uint32_t width;             /* sizes the default output buffer */
    uint32_t height;            /* rows of the image */
    uint32_t linesEncoded;      /* library: rows encoded so far (a caller
                                   writes 0 to start the next image) */
    uint32_t storeCapacity;     /* rows per encoding pass */
    int32_t xResolution;        /* dots per inch, low 16 bits go to APP0 */
    int32_t yResolution;
    char *comment;              /* library: identification text (no zero) */
    uint32_t commentLength;     /* library: 60 */
    uint32_t bufferSize;        /* size of buffer; caller may set it before
                                   ZelMallocStream, 0 asks for the default */
    uint8_t *buffer;            /* library: the JPEG stream */
    int32_t bytesWritten;       /* library: stream length so far */
    uint8_t *scanDataStart;     /* library: first entropy-coded byte */
    int32_t scanDataLength;     /* library: scan data up to the last scan */
    uint8_t *dqtPosition[4];    /* library: quantizer values of table i */
    uint8_t *dcTablePosition[4];/* library: code-length counts of DC table i */
    uint8_t *acTablePosition[4];/* library: code-length counts of AC table i */
    SourceImage *lineStore;     /* library: rows waiting between passes */
    uint8_t carryBitCount;      /* library: strip carry */
    uint8_t carryByte;
    int32_t carryDc[3];
} JpegHandle;

#pragma pack(pop)

/* Creates a handle; nothing is checked here (the encode calls check). */
ZEL_API JpegHandle *ZEL_CALL ZelMallocJpeg(int32_t samplingCode, uint32_t precision,
                                           int32_t components, int32_t quality,
                                           int32_t progression, uint32_t width,
                                           uint32_t height, int32_t xResolution,
                                           int32_t yResolution);

/* Gives the handle a zero-filled output buffer of bufferSize bytes (the
 * default size when 0). Returns the handle, or null when height is 0 or the
 * memory cannot be had. */
ZEL_API JpegHandle *ZEL_CALL ZelMallocStream(JpegHandle *handle);

/* Releases the output buffer and resets the stream positions and carry. */
ZEL_API void ZEL_CALL ZelFreeStream(JpegHandle *handle);

/* Releases the handle and everything it owns; null does nothing. */
ZEL_API void ZEL_CALL ZelFreeJpeg(JpegHandle *handle);

/* Encodes the rows of image into the handle's buffer. */
ZEL_API int32_t ZEL_CALL ZelJpegEncoderToStr(SourceImage *image, JpegHandle *handle,
                                             int32_t mode);

/* Encodes like ZelJpegEncoderToStr and writes the stream to path; the file
 * is replaced atomically once the image is complete. */
ZEL_API int32_t ZEL_CALL ZelJpegEncoderToFile(SourceImage *image, const char *path,
                                              JpegHandle *handle, int32_t mode);

/* The size ZelMallocStream gives the output buffer when bufferSize is 0:
 * (components + 1) bytes a pixel plus 64 KB for the headers, at most
 * 0xFFFFFFFF. The component count enters as the unsigned 32-bit value it is
 * stored as, so a negative one gives the cap; nothing wraps round.
 * ZelMallocStream passes the handle's height after bringing one above 65535
 * down to 65535. Defined here rather than exported, so that a caller can
 * size a buffer, or a first guess at one, without a handle. */
static inline uint32_t ZelDefaultBufferSize(int32_t components, uint32_t width, uint32_t height) {
    const uint64_t cap = 0xFFFFFFFFu;
    /* Each factor stays below 2^33, so a product is capped before it could
     * overflow 64 bits. */
    uint64_t size = (uint64_t)(uint32_t)components + 1u;
    size *= width;
    if (size > cap) return (uint32_t)cap;
    size *= height;
    if (size > cap) return (uint32_t)cap;
    size += 65536u;
    return (uint32_t)(size > cap ? cap : size);
}

#ifdef __cplusplus
}
#endif

#endif /* ZEL_JPEG_ENCODER_H */
