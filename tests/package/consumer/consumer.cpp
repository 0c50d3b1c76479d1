// A C++ program using the installed library through zel/jpeg_encoder.hpp:
// encodes to memory, to a file and in strips, and checks they agree.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <zel/jpeg_encoder.hpp>

// Exits with 2 unless given exactly one argument, 1 at the first failed or differing encode and 0
// when all three agree.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::uint32_t w = 64, h = 48;
    std::vector<std::uint8_t> grey(w * h);
    // Each row climbs by 4 per pixel and starts one above the previous row; the cast wraps values
    // past 255, so the last pixel, 63 * 4 + 47 = 299, is stored as 43.
    for (std::uint32_t i = 0; i < w * h; ++i) grey[i] = static_cast<std::uint8_t>(i % w * 4 + i / w);
    zel::ImageView view{grey.data(), w, h, w, zel::PixelFormat::grey};
    zel::EncodeOptions options;
    options.components = 1;
    auto memory = zel::encode(view, options);
    if (!memory) {
        std::fprintf(stderr, "encode: %s\n", memory.error().message.c_str());
        return 1;
    }
    auto file = zel::encode_to_file(view, options, argv[1]);
    if (!file || file.value() != memory.value().size()) {
        std::fprintf(stderr, "encode_to_file failed\n");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes != memory.value()) {
        std::fprintf(stderr, "file differs from memory stream\n");
        return 1;
    }
    auto strips = zel::StripEncoder::to_memory(w, h, w, zel::PixelFormat::grey, options);
    if (!strips) return 1;
    // Six calls of 8 rows make up the 48.
    for (std::uint32_t y = 0; y < h; y += 8) {
        if (!strips.value().write(grey.data() + y * w, 8)) return 1;
    }
    if (!strips.value().finished() || strips.value().stream() != memory.value()) {
        std::fprintf(stderr, "strip stream differs\n");
        return 1;
    }
    std::printf("%s: %zu bytes\n", argv[1], bytes.size());
    return 0;
}
