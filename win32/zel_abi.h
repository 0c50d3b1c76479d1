// The library's binary interface as a caller on another platform sees it:
// the two packed records and the six exports, declared here without the
// library's header so that the end-to-end program checks the layout a
// foreign caller relies on, not the one the header happens to produce.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define ZEL_ABI_CALL __stdcall
#else
#define ZEL_ABI_CALL
#endif

namespace zelabi {

#pragma pack(push, 1)

struct Image {
    const std::uint8_t* pixels;
    std::uint32_t samplesPerPixel;
    std::uint32_t bitsPerSample;
    std::uint32_t pixelFormat;
    std::uint32_t topDown;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t lines;
    std::uint32_t rowStride;
    std::uint32_t xResolution;
    std::uint32_t yResolution;
};

struct Handle {
    std::int32_t samplingCode;
    std::uint32_t precision;
    std::int32_t components;
    std::int32_t quality;
    std::int32_t progression;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t linesEncoded;
    std::uint32_t storeCapacity;
    std::int32_t xResolution;
    std::int32_t yResolution;
    char* comment;
    std::uint32_t commentLength;
    std::uint32_t bufferSize;
    std::uint8_t* buffer;
    std::int32_t bytesWritten;
    std::uint8_t* scanDataStart;
    std::int32_t scanDataLength;
    std::uint8_t* dqtPosition[4];
    std::uint8_t* dcTablePosition[4];
    std::uint8_t* acTablePosition[4];
    Image* lineStore;
    std::uint8_t carryBitCount;
    std::uint8_t carryByte;
    std::int32_t carryDc[3];
};

#pragma pack(pop)

#if defined(_WIN32) && !defined(_WIN64)
// The layout 32-bit Windows callers are given.
static_assert(sizeof(void*) == 4);
static_assert(sizeof(Image) == 44);
static_assert(sizeof(Handle) == 138);
static_assert(offsetof(Handle, comment) == 44);
static_assert(offsetof(Handle, buffer) == 56);
static_assert(offsetof(Handle, bytesWritten) == 60);
static_assert(offsetof(Handle, scanDataStart) == 64);
static_assert(offsetof(Handle, dqtPosition) == 72);
static_assert(offsetof(Handle, lineStore) == 120);
static_assert(offsetof(Handle, carryBitCount) == 124);
static_assert(offsetof(Handle, carryDc) == 126);
#elif defined(_WIN64)
// The layout 64-bit Windows callers are given: every address field is 8
// bytes, the field order and packing unchanged.
static_assert(sizeof(void*) == 8);
static_assert(sizeof(Image) == 48);
static_assert(sizeof(Handle) == 202);
static_assert(offsetof(Handle, comment) == 44);
static_assert(offsetof(Handle, bufferSize) == 56);
static_assert(offsetof(Handle, buffer) == 60);
static_assert(offsetof(Handle, bytesWritten) == 68);
static_assert(offsetof(Handle, scanDataStart) == 72);
static_assert(offsetof(Handle, dqtPosition) == 84);
static_assert(offsetof(Handle, lineStore) == 180);
static_assert(offsetof(Handle, carryBitCount) == 188);
static_assert(offsetof(Handle, carryDc) == 190);
#else
// Elsewhere every address field has the platform's address size.
static_assert(sizeof(Image) == 40 + sizeof(void*));
static_assert(sizeof(Handle) == 74 + 16 * sizeof(void*));
static_assert(sizeof(void*) != 4 || offsetof(Handle, carryDc) == 126);
#endif

enum : std::int32_t {
    kOk = 1,
    kErrStream = 257,
    kErrImageLayout = 513,
    kErrNoPixels = 514,
    kErrBitDepth = 515,
    kErrBadParameter = 12289,
    kErrUnsupported = 12290,
};

enum : std::int32_t { kModeWholeImage = 0, kModeStrips = 2 };

constexpr std::int32_t kSampling420 = 0x221111;
constexpr std::int32_t kSampling440 = 0x222121;
constexpr std::int32_t kSampling444 = 0x222222;

using MallocJpegFn = Handle*(ZEL_ABI_CALL*)(std::int32_t samplingCode, std::uint32_t precision,
                                            std::int32_t components, std::int32_t quality,
                                            std::int32_t progression, std::uint32_t width,
                                            std::uint32_t height, std::int32_t xResolution,
                                            std::int32_t yResolution);
using MallocStreamFn = Handle*(ZEL_ABI_CALL*)(Handle* handle);
using FreeStreamFn = void(ZEL_ABI_CALL*)(Handle* handle);
using FreeJpegFn = void(ZEL_ABI_CALL*)(Handle* handle);
using ToStrFn = std::int32_t(ZEL_ABI_CALL*)(Image* image, Handle* handle, std::int32_t mode);
using ToFileFn = std::int32_t(ZEL_ABI_CALL*)(Image* image, const char* path, Handle* handle,
                                             std::int32_t mode);

// The exports, as found in the loaded library.
struct Api {
    MallocJpegFn mallocJpeg = nullptr;
    MallocStreamFn mallocStream = nullptr;
    FreeStreamFn freeStream = nullptr;
    FreeJpegFn freeJpeg = nullptr;
    ToStrFn toStr = nullptr;
    ToFileFn toFile = nullptr;
};

}  // namespace zelabi
