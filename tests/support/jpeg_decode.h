// Test support: decoding our streams with libjpeg-turbo, the reference
// decoder, with every warning it raises counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

struct DecodedImage {
    bool ok = false;            // the decoder read the stream to its end
    std::string error;          // its message when it gave up
    int warnings = 0;           // corrupt-data warnings raised on the way
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;         // as stored in the frame
    bool progressive = false;
    std::vector<std::uint8_t> pixels;  // width * height * components, top-down
};

// Decodes to the frame's own colour space: grey for one component, RGB for
// three (libjpeg's YCbCr to RGB conversion).
DecodedImage DecodeJpeg(const std::uint8_t* data, std::size_t size);

// Decodes a three-component stream to its raw Y, Cb, Cr samples.
DecodedImage DecodeJpegYcc(const std::uint8_t* data, std::size_t size);

}  // namespace zeltest
