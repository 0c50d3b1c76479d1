/*
 * The public header used from plain C99: it must compile without warnings
 * under -pedantic, give the packed record layout the library was built
 * with, and drive all six exports of the shared library.
 *
 * Usage: c_header_check <scratch file path>
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ZelJpegEncoder.h"

/* Checks the C interface in order: the record layout, a handle with the default buffer, an encode
   to memory, and an encode to a file compared with the bytes kept from memory. Failed conditions
   are counted here and the run goes on, so one run can report several. The exit code is taken from
   this count at the end. */
static int failures = 0;

/* Only reports and counts; it does not stop the caller. Code that uses a pointer after checking it
   needs its own null test. */
static void Check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "c_header_check: %s\n", what);
        ++failures;
    }
}

/* A 20 x 12 RGB picture: gradients, so the stream is not trivial. */
static void FillPicture(uint8_t *rgb, uint32_t width, uint32_t height) {
    uint32_t x, y;
    for (y = 0; y < height; ++y) {
        for (x = 0; x < width; ++x) {
            uint8_t *p = rgb + 3 * (y * width + x);
            /* No channel wraps: red ends at 19 * 12 = 228, green at 11 * 20 = 220, and blue falls
               no lower than 255 - 95 - 77 = 83. */
            p[0] = (uint8_t)(x * 12);
            p[1] = (uint8_t)(y * 20);
            p[2] = (uint8_t)(255 - x * 5 - y * 7);
        }
    }
}

static void CheckLayout(void) {
    /* The expected numbers depend on pointer width. JpegHandle shrinks by 64 bytes, or 16
       pointer-sized fields, from 64-bit to 32-bit. A pointer at offset 60 is not 8-aligned, so a
       compiler that ignored the packing would fail here. */
    if (sizeof(void *) == 8) {
        Check(sizeof(SourceImage) == 48, "sizeof(SourceImage) is not 48");
        Check(sizeof(JpegHandle) == 202, "sizeof(JpegHandle) is not 202");
        Check(offsetof(JpegHandle, carryDc) == 190, "carryDc is not at 190");
        Check(offsetof(JpegHandle, buffer) == 60, "buffer is not at 60");
        Check(offsetof(SourceImage, rowStride) == 36, "rowStride is not at 36");
    } else if (sizeof(void *) == 4) {
        Check(sizeof(SourceImage) == 44, "sizeof(SourceImage) is not 44");
        Check(sizeof(JpegHandle) == 138, "sizeof(JpegHandle) is not 138");
        Check(offsetof(JpegHandle, carryDc) == 126, "carryDc is not at 126");
        Check(offsetof(JpegHandle, buffer) == 56, "buffer is not at 56");
        Check(offsetof(SourceImage, rowStride) == 32, "rowStride is not at 32");
    } else {
        Check(0, "unexpected address width");
    }
}

int main(int argc, char **argv) {
    enum { W = 20, H = 12 };
    static uint8_t rgb[W * H * 3];
    SourceImage image;
    JpegHandle *memoryHandle;
    JpegHandle *fileHandle;
    uint8_t *stream = NULL;
    int32_t length = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: c_header_check <scratch file>\n");
        return 2;
    }
    CheckLayout();
    FillPicture(rgb, W, H);

    /* Clears the fields that are not set below, so the library does not read indeterminate values
       from the stack. */
    memset(&image, 0, sizeof image);
    image.pixels = rgb;
    image.samplesPerPixel = 3;
    image.bitsPerSample = 8;
    image.pixelFormat = ZelPixelRgb;
    image.topDown = 1;
    image.width = W;
    image.height = H;
    image.lines = H;
    image.rowStride = W * 3;

    /* The inline default size is the one the library gives for 0. */
    memoryHandle = ZelMallocJpeg(ZelSampling420, 8, 3, 75, ZelProgressionBaseline, W, H, 72, 72);
    Check(memoryHandle != NULL, "ZelMallocJpeg gave null");
    /* Check does not stop the run, and the next lines dereference the handle. */
    if (memoryHandle == NULL) return 1;
    Check(ZelMallocStream(memoryHandle) == memoryHandle, "ZelMallocStream did not give the handle");
    Check(memoryHandle->bufferSize == ZelDefaultBufferSize(3, W, H),
          "bufferSize 0 did not give ZelDefaultBufferSize");
    /* This handle is freed with its stream still attached, while the next one goes through
       ZelFreeStream first, so both ways of releasing are run. */
    ZelFreeJpeg(memoryHandle);

    /* To memory, with a buffer the caller sized. */
    memoryHandle = ZelMallocJpeg(ZelSampling420, 8, 3, 75, ZelProgressionBaseline, W, H, 72, 72);
    Check(memoryHandle != NULL, "ZelMallocJpeg gave null");
    if (memoryHandle == NULL) return 1;
    /* The size has to be set before ZelMallocStream, which replaces a size of 0 with the default.
       Encoding then overwrites the field with the stream length, as checked below. */
    memoryHandle->bufferSize = 8192;
    Check(ZelMallocStream(memoryHandle) == memoryHandle, "ZelMallocStream did not give the handle");
    Check(ZelJpegEncoderToStr(&image, memoryHandle, ModeWholeImage) == EncOk,
          "ZelJpegEncoderToStr did not return EncOk");
    Check(memoryHandle->linesEncoded == H, "linesEncoded is not the height");
    length = memoryHandle->bytesWritten;
    /* SOI and EOI alone take four bytes, so a real stream is longer. The same bound keeps the
       index length - 2 valid. */
    Check(length > 4 && (uint32_t)length == memoryHandle->bufferSize,
          "bufferSize is not the stream length");
    if (length > 4 && memoryHandle->buffer != NULL) {
        const uint8_t *b = memoryHandle->buffer;
        Check(b[0] == 0xFF && b[1] == 0xD8, "stream does not start with SOI");
        Check(b[length - 2] == 0xFF && b[length - 1] == 0xD9, "stream does not end with EOI");
        /* The bytes are copied because the buffer goes away with ZelFreeStream, and the file
           comparison needs them later. */
        stream = (uint8_t *)malloc((size_t)length);
        if (stream != NULL) memcpy(stream, b, (size_t)length);
    }
    ZelFreeStream(memoryHandle);
    /* ZelFreeStream leaves the handle itself alive, so its fields can still be read and
       ZelFreeJpeg must follow. */
    Check(memoryHandle->buffer == NULL && memoryHandle->bufferSize == 0,
          "ZelFreeStream kept the buffer");
    ZelFreeJpeg(memoryHandle);

    /* To a file: it must hold the same bytes. */
    fileHandle = ZelMallocJpeg(ZelSampling420, 8, 3, 75, ZelProgressionBaseline, W, H, 72, 72);
    Check(fileHandle != NULL, "ZelMallocJpeg gave null");
    if (fileHandle != NULL) {
        Check(ZelJpegEncoderToFile(&image, argv[1], fileHandle, ModeWholeImage) == EncOk,
              "ZelJpegEncoderToFile did not return EncOk");
        ZelFreeJpeg(fileHandle);
    }
    if (stream != NULL) {
        FILE *file = fopen(argv[1], "rb");
        Check(file != NULL, "the output file cannot be read");
        if (file != NULL) {
            /* One byte more than expected is requested, so a file with trailing bytes gives length
               + 1 and fails the comparison. */
            uint8_t *read = (uint8_t *)malloc((size_t)length + 1);
            size_t got = read != NULL ? fread(read, 1, (size_t)length + 1, file) : 0;
            /* The length is compared first, so memcmp runs only when the whole buffer was filled.
               A failed malloc leaves got at 0, which cannot match. */
            Check(got == (size_t)length && memcmp(read, stream, (size_t)length) == 0,
                  "the file does not hold the memory stream");
            free(read);
            fclose(file);
        }
        /* Removed after fclose, since some platforms refuse to delete an open file. */
        remove(argv[1]);
    }
    free(stream);

    /* Both release functions must accept null. There is no result to check; a crash would be the
       failure. */
    ZelFreeJpeg(NULL);
    ZelFreeStream(NULL);
    if (failures == 0) printf("c_header_check: ok\n");
    return failures == 0 ? 0 : 1;
}
