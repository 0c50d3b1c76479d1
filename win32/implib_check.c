/* A C program linked to ZelJpegEncoder.dll through its MinGW import library
 * and the public header: the header's standard-call declarations must
 * reach the DLL's plain-named exports. Encodes one small grey image. */
#include <stdio.h>
#include <string.h>

#include "ZelJpegEncoder.h"

int main(void) {
    enum { W = 19, H = 11 };
    static uint8_t pixels[W * H];
    SourceImage image;
    JpegHandle *handle;
    int32_t result;
    int32_t length = 0;
    int ok;
    int i;

    for (i = 0; i < W * H; ++i) pixels[i] = (uint8_t)(i * 7);
    memset(&image, 0, sizeof image);
    image.pixels = pixels;
    image.samplesPerPixel = 1;
    image.bitsPerSample = 8;
    image.pixelFormat = ZelPixelGrey;
    image.topDown = 1;
    image.width = W;
    image.height = H;
    image.lines = H;
    image.rowStride = W;

    handle = ZelMallocJpeg(ZelSampling444, 8, 1, 75, ZelProgressionBaseline, W, H, 72, 72);
    if (handle == NULL) {
        printf("implib_check: ZelMallocJpeg gave null\n");
        return 1;
    }
    result = ZelJpegEncoderToStr(&image, handle, ModeWholeImage);
    length = handle->bytesWritten;
    ok = result == EncOk && length > 4 && handle->buffer[0] == 0xFF && handle->buffer[1] == 0xD8 &&
         handle->buffer[length - 2] == 0xFF && handle->buffer[length - 1] == 0xD9;
    ZelFreeStream(handle);
    ZelFreeJpeg(handle);
    printf("implib_check: result %d, %d bytes: %s\n", (int)result, (int)length, ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
