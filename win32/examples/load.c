/* load.c: ZelJpegEncoder.dll loaded at run time, from x86\ or x64\ beside
 * the program as the process's word size asks (or from beside it), the
 * header giving the records and constants; no import library. */
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "ZelJpegEncoder.h"

/* Each export is called through a pointer whose type must match it exactly, calling convention
   included, because GetProcAddress returns an untyped address and the compiler can't check the
   match. LoadEncoder finds the DLL, main resolves three exports, encodes one grey ramp and
   releases the handle before the DLL. Exit status 2 means the library or an export was missing, 1
   that encoding failed. */
typedef JpegHandle *(ZEL_CALL *MallocJpegFn)(int32_t, uint32_t, int32_t, int32_t, int32_t,
                                              uint32_t, uint32_t, int32_t, int32_t);
typedef int32_t (ZEL_CALL *ToFileFn)(SourceImage *, const char *, JpegHandle *, int32_t);
typedef void (ZEL_CALL *FreeJpegFn)(JpegHandle *);

static HMODULE LoadEncoder(void) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    wchar_t *slash = wcsrchr(path, L'\\');
    if (n == 0 || n == MAX_PATH || slash == NULL) return NULL;
    /* Cutting just after the last backslash keeps the separator, so the subfolder name can be
       appended directly. */
    slash[1] = L'\0';
    const wchar_t *sub = sizeof(void *) == 8 ? L"x64\\ZelJpegEncoder.dll" : L"x86\\ZelJpegEncoder.dll";
    /* Equality is refused too, since the terminating null needs the last place in path. */
    if (wcslen(path) + wcslen(sub) >= MAX_PATH) return NULL;
    wcscat(path, sub);
    HMODULE dll = LoadLibraryW(path);
    return dll != NULL ? dll : LoadLibraryW(L"ZelJpegEncoder.dll");
}

int main(void) {
    HMODULE dll = LoadEncoder();
    if (dll == NULL) {
        printf("ZelJpegEncoder.dll (%s) not found\n", sizeof(void *) == 8 ? "x64" : "x86");
        return 2;
    }
    /* The step through void (*)(void) keeps compilers from warning about a cast between unlike
       function types. */
    MallocJpegFn mallocJpeg = (MallocJpegFn)(void (*)(void))GetProcAddress(dll, "ZelMallocJpeg");
    ToFileFn toFile = (ToFileFn)(void (*)(void))GetProcAddress(dll, "ZelJpegEncoderToFile");
    FreeJpegFn freeJpeg = (FreeJpegFn)(void (*)(void))GetProcAddress(dll, "ZelFreeJpeg");
    if (!mallocJpeg || !toFile || !freeJpeg) return 2;

    enum { W = 160, H = 120 };
    static uint8_t grey[W * H];
    /* The sum reaches 159 + 119 = 278, so the cast wraps it to 22 near the bottom right corner. */
    for (int i = 0; i < W * H; ++i) grey[i] = (uint8_t)(i % W + i / W);
    SourceImage image;
    memset(&image, 0, sizeof image);
    image.pixels = grey;
    image.samplesPerPixel = 1;
    image.bitsPerSample = 8;
    image.pixelFormat = ZelPixelGrey;
    image.topDown = 1;
    image.width = W;
    image.height = H;
    image.lines = H;
    image.rowStride = W;

    JpegHandle *handle = mallocJpeg(ZelSampling444, 8, 1, 85, ZelProgressionBaseline, W, H, 96, 96);
    /* A null handle is turned into an error code, so the report and exit status below cover both
       failures. */
    int32_t result = handle ? toFile(&image, "load.jpg", handle, ModeWholeImage) : EncErrStream;
    printf("load.jpg: result %d\n", (int)result);
    if (handle) freeJpeg(handle);
    /* Must come after freeJpeg, whose code lies in the DLL being unloaded. */
    FreeLibrary(dll);
    return result == EncOk ? 0 : 1;
}
