/* link.c: a BGR picture to app.jpg through the import library
 *   cl link.c /I include x64\ZelJpegEncoder.lib
 *   x86_64-w64-mingw32-gcc link.c -Iinclude -Lx64 -lZelJpegEncoder -o link.exe */
#include <stdio.h>
#include <string.h>

#include "ZelJpegEncoder.h"

int main(void) {
    enum { W = 160, H = 120 };
    static uint8_t bgr[W * H * 3];
    for (int i = 0; i < W * H; ++i) {
        bgr[3 * i] = (uint8_t)(i % W);          /* B */
        bgr[3 * i + 1] = (uint8_t)(i / W * 2);  /* G */
        bgr[3 * i + 2] = 200;                   /* R */
    }
    SourceImage image;
    memset(&image, 0, sizeof image);
    image.pixels = bgr;
    image.samplesPerPixel = 3;
    image.bitsPerSample = 8;
    image.pixelFormat = ZelPixelBgr;
    image.topDown = 1;
    image.width = W;
    image.height = H;
    image.lines = H;
    image.rowStride = 3 * W;

    JpegHandle *handle = ZelMallocJpeg(ZelSampling420, 8, 3, 85, ZelProgressionBaseline, W, H, 96, 96);
    if (handle == NULL) return 1;
    int32_t result = ZelJpegEncoderToFile(&image, "app.jpg", handle, ModeWholeImage);
    printf("app.jpg: result %d\n", (int)result);
    ZelFreeJpeg(handle);
    return result == EncOk ? 0 : 1;
}
