// Compile-time proof of the binary layout of the two records: packed, in
// field order, with 4-byte addresses in a 32-bit build and 8-byte addresses
// in a 64-bit build.
#include <stddef.h>

#include "ZelJpegEncoder.h"

namespace {

// Each expected offset is rebuilt from the number of addresses and 32-bit fields in front of a
// field, then compared with what the compiler chose. A field that is inserted, moved, resized or
// padded therefore stops the build instead of shifting what callers read. Nothing here runs or
// takes space in the program; A is the one input that differs between the two builds.
constexpr size_t A = sizeof(void*);
// The size checks below choose between two figures by A == 4 alone, so any other width would be
// measured against the 64-bit ones.
static_assert(A == 4 || A == 8, "addresses are 4 or 8 bytes");

// Offsets of the fields behind n address fields and k 32-bit fields.
constexpr size_t At(size_t addresses, size_t words) { return addresses * A + words * 4; }

static_assert(offsetof(SourceImage, pixels) == 0);
static_assert(offsetof(SourceImage, samplesPerPixel) == At(1, 0));
static_assert(offsetof(SourceImage, bitsPerSample) == At(1, 1));
static_assert(offsetof(SourceImage, pixelFormat) == At(1, 2));
static_assert(offsetof(SourceImage, topDown) == At(1, 3));
static_assert(offsetof(SourceImage, width) == At(1, 4));
static_assert(offsetof(SourceImage, height) == At(1, 5));
static_assert(offsetof(SourceImage, lines) == At(1, 6));
static_assert(offsetof(SourceImage, rowStride) == At(1, 7));
static_assert(offsetof(SourceImage, xResolution) == At(1, 8));
static_assert(offsetof(SourceImage, yResolution) == At(1, 9));
// One address and ten 32-bit fields: 4 + 40 = 44 or 8 + 40 = 48, with no padding at the end.
static_assert(sizeof(SourceImage) == (A == 4 ? 44 : 48));

static_assert(offsetof(JpegHandle, samplingCode) == 0);
static_assert(offsetof(JpegHandle, precision) == 4);
static_assert(offsetof(JpegHandle, components) == 8);
static_assert(offsetof(JpegHandle, quality) == 12);
static_assert(offsetof(JpegHandle, progression) == 16);
static_assert(offsetof(JpegHandle, width) == 20);
static_assert(offsetof(JpegHandle, height) == 24);
static_assert(offsetof(JpegHandle, linesEncoded) == 28);
static_assert(offsetof(JpegHandle, storeCapacity) == 32);
static_assert(offsetof(JpegHandle, xResolution) == 36);
static_assert(offsetof(JpegHandle, yResolution) == 40);
// Eleven 32-bit fields and no address come first, so 44 holds in both builds. With 8-byte
// addresses this one is not aligned to 8; natural alignment would move it to 48, so the record has
// to stay packed.
static_assert(offsetof(JpegHandle, comment) == 44);
static_assert(offsetof(JpegHandle, commentLength) == At(1, 11));
static_assert(offsetof(JpegHandle, bufferSize) == At(1, 12));
static_assert(offsetof(JpegHandle, buffer) == At(1, 13));
static_assert(offsetof(JpegHandle, bytesWritten) == At(2, 13));
static_assert(offsetof(JpegHandle, scanDataStart) == At(2, 14));
static_assert(offsetof(JpegHandle, scanDataLength) == At(3, 14));
static_assert(offsetof(JpegHandle, dqtPosition) == At(3, 15));
// Four addresses further than dqtPosition: At(3, 15) = 84 becomes At(7, 15) = 116 in a 64-bit
// build.
static_assert(offsetof(JpegHandle, dcTablePosition) == At(7, 15));
static_assert(offsetof(JpegHandle, acTablePosition) == At(11, 15));
static_assert(offsetof(JpegHandle, lineStore) == At(15, 15));
static_assert(offsetof(JpegHandle, carryBitCount) == At(16, 15));
static_assert(offsetof(JpegHandle, carryByte) == At(16, 15) + 1);
static_assert(offsetof(JpegHandle, carryDc) == At(16, 15) + 2);
// carryDc starts at 126 or 190, which leaves 12 bytes to the end in both builds. Neither total is
// a multiple of 4, so padding at the end would fail here too.
static_assert(sizeof(JpegHandle) == (A == 4 ? 138 : 202));

// The figures callers are given, spelled out.
static_assert(A != 4 || offsetof(JpegHandle, carryDc) == 126);
// These literals do not go through At, so a wrong count there cannot agree with itself unnoticed.
// In a 32-bit build the first operand is true and the check passes without comparing.
static_assert(A != 8 || (offsetof(JpegHandle, bufferSize) == 56 &&
                         offsetof(JpegHandle, buffer) == 60 &&
                         offsetof(JpegHandle, bytesWritten) == 68 &&
                         offsetof(JpegHandle, scanDataStart) == 72 &&
                         offsetof(JpegHandle, scanDataLength) == 80 &&
                         offsetof(JpegHandle, dqtPosition) == 84 &&
                         offsetof(JpegHandle, dcTablePosition) == 116 &&
                         offsetof(JpegHandle, acTablePosition) == 148 &&
                         offsetof(JpegHandle, lineStore) == 180 &&
                         offsetof(JpegHandle, carryBitCount) == 188 &&
                         offsetof(JpegHandle, carryByte) == 189 &&
                         offsetof(JpegHandle, carryDc) == 190));

}  // namespace
