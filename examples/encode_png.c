/*
 * encode_png: reads a PNG file and writes it as a JPEG file through the
 * library's C interface.
 *
 *   encode_png INPUT.png OUTPUT.jpg [QUALITY]
 *
 * Grey PNGs are coded with one component, everything else as 4:2:0 colour;
 * alpha is composited over white by libpng.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <png.h>

#include "ZelJpegEncoder.h"

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s INPUT.png OUTPUT.jpg [QUALITY]\n", argv[0]);
        return 2;
    }
    const int quality = argc == 4 ? atoi(argv[3]) : 75;

    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, argv[1])) {
        fprintf(stderr, "%s: %s\n", argv[1], png.message);
        return 1;
    }
    const int grey = (png.format & PNG_FORMAT_FLAG_COLOR) == 0;
    png.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    png_color white = {255, 255, 255};
    unsigned char *pixels = malloc(PNG_IMAGE_SIZE(png));
    if (pixels == NULL || !png_image_finish_read(&png, &white, pixels, 0, NULL)) {
        fprintf(stderr, "%s: %s\n", argv[1], pixels == NULL ? "out of memory" : png.message);
        free(pixels);
        return 1;
    }

    /* The handle fixes the parameters of the stream. */
    JpegHandle *handle = ZelMallocJpeg(ZelSampling420, 8, grey ? 1 : 3, quality,
                                       ZelProgressionBaseline, png.width, png.height, 72, 72);
    if (handle == NULL) {
        fprintf(stderr, "out of memory\n");
        free(pixels);
        return 1;
    }

    /* The image describes the caller's rows: here all of them, top-down. */
    SourceImage image;
    memset(&image, 0, sizeof image);
    image.pixels = pixels;
    image.samplesPerPixel = grey ? 1 : 3;
    image.bitsPerSample = 8;
    image.pixelFormat = grey ? ZelPixelGrey : ZelPixelRgb;
    image.topDown = 1;
    image.width = png.width;
    image.height = png.height;
    image.lines = png.height;
    image.rowStride = PNG_IMAGE_ROW_STRIDE(png);

    const int32_t result = ZelJpegEncoderToFile(&image, argv[2], handle, ModeWholeImage);
    ZelFreeJpeg(handle);
    free(pixels);
    if (result != EncOk) {
        fprintf(stderr, "%s: encoding failed with result %d\n", argv[2], (int)result);
        return 1;
    }
    printf("%s -> %s (%u x %u, %s, quality %d)\n", argv[1], argv[2], png.width, png.height,
           grey ? "grey" : "colour 4:2:0", quality);
    return 0;
}
