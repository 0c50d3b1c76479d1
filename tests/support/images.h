// Test support: source images in every pixel format, built from one RGB
// picture so that every format describes the same content, plus PSNR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"

namespace zeltest {

// An RGB picture, 3 bytes per pixel, top-down.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
};

// Smooth gradients with some edges: compresses well and shows a swapped
// channel or a shifted row at once.
RgbImage MakeTestPicture(std::uint32_t width, std::uint32_t height);

// Loads a PNG (grey or RGB, 8-bit, with or without alpha) as RGB.
RgbImage LoadPng(const std::string& path);

// The corpus folder, from the build (ZEL_CORPUS_DIR).
std::string CorpusPath(const std::string& name);

// Raw rows of one pixel format holding the picture: what a caller passes.
struct PixelRows {
    std::vector<std::uint8_t> bytes;
    std::uint32_t rowStride = 0;
    std::uint32_t samplesPerPixel = 0;
    std::uint32_t bitsPerSample = 0;
};

// The picture in format `pixelFormat`, rows in memory top-down or bottom-up,
// each row padded by `padding` bytes. Bilevel formats threshold the
// luminance at 128; grey takes the luminance.
PixelRows MakeRows(const RgbImage& picture, std::uint32_t pixelFormat, bool topDown,
                   std::uint32_t padding = 0);

// What a decoder should give back, near enough, for the picture passed in
// `pixelFormat` and coded with `components` components: grey samples for
// one component, RGB for three, and for format 9 with three components the
// raw Y, Cb, Cr bytes (decode with DecodeJpegYcc).
std::vector<std::uint8_t> ExpectedSamples(const RgbImage& picture, std::uint32_t pixelFormat,
                                          int components);

// Luminance as the encoder computes it (16-bit fixed point, cut).
std::uint8_t Luma(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Peak signal-to-noise ratio in dB of two equally sized sample arrays.
double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// A SourceImage over rows, all of the image's rows in one call.
SourceImage WholeImage(const PixelRows& rows, std::uint32_t pixelFormat, std::uint32_t width,
                       std::uint32_t height, bool topDown);

}  // namespace zeltest
