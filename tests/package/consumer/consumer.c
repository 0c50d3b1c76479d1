/* A C program using the installed library: encodes a small gradient to the
 * file named on the command line and checks the stream's frame. */
#include <stdio.h>
#include <string.h>

#include <ZelJpegEncoder.h>

/* Exits with 2 on a wrong argument count, 1 on any failure and 0 once the written file has passed
   the checks. */
int main(int argc, char **argv) {
    enum { W = 40, H = 24 };
    static uint8_t rgb[W * H * 3];
    JpegHandle *h;
    SourceImage image;
    int32_t result;
    int i;
    if (argc != 2) return 2;
    for (i = 0; i < W * H; ++i) {
        /* Column and row ramps stay within a byte: at most 39 * 6 = 234 here and 23 * 10 = 230 for
           green. */
        rgb[3 * i] = (uint8_t)(i % W * 6);
        rgb[3 * i + 1] = (uint8_t)(i / W * 10);
        rgb[3 * i + 2] = 128;
    }
    h = ZelMallocJpeg(ZelSampling420, 8, 3, 80, ZelProgressionBaseline, W, H, 72, 72);
    if (h == NULL) return 1;
    /* Fields not set below are zero instead of indeterminate. */
    memset(&image, 0, sizeof image);
    image.pixels = rgb;
    image.samplesPerPixel = 3;
    image.bitsPerSample = 8;
    image.pixelFormat = ZelPixelRgb;
    image.topDown = 1;
    image.width = W;
    image.height = H;
    image.lines = H;
    image.rowStride = 3 * W;
    result = ZelJpegEncoderToFile(&image, argv[1], h, ModeWholeImage);
    /* The handle is freed before the result is tested, so the failure path needs no cleanup of its
       own. */
    ZelFreeJpeg(h);
    if (result != EncOk) {
        fprintf(stderr, "encode failed: %d\n", (int)result);
        return 1;
    }
    {
        /* SOI first, EOI last, and the frame states 40 x 24. */
        unsigned char bytes[4096];
        size_t n, k;
        int sizeSeen = 0;
        FILE *f = fopen(argv[1], "rb");
        if (f == NULL) return 1;
        n = fread(bytes, 1, sizeof bytes, f);
        fclose(f);
        /* Testing n < 4 first keeps n - 2 from wrapping around, as size_t is unsigned. */
        if (n < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[n - 2] != 0xFF ||
            bytes[n - 1] != 0xD9) {
            fprintf(stderr, "not a JPEG stream\n");
            return 1;
        }
        /* After FF C0 come two length bytes and the precision, then height and width, high byte
           first: 0, 24, 0, 40 here. */
        for (k = 2; k + 8 < n; ++k) {
            if (bytes[k] == 0xFF && bytes[k + 1] == 0xC0) {
                sizeSeen = bytes[k + 5] * 256 + bytes[k + 6] == H && bytes[k + 7] * 256 + bytes[k + 8] == W;
                break;
            }
        }
        if (!sizeSeen) {
            fprintf(stderr, "no baseline frame of %d x %d\n", W, H);
            return 1;
        }
        printf("%s: %lu bytes\n", argv[1], (unsigned long)n);
    }
    return 0;
}
