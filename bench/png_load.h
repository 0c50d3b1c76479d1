// The PNG load the comparison benchmarks share: the file as top-down RGB
// (or grey), transparency composed over white, and the file's name without its folder.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

namespace zel_bench {

// The file in libpng's simplified `format` (PNG_FORMAT_RGB, PNG_FORMAT_GRAY).
inline bool LoadPng(const std::string& path, std::uint32_t format, std::uint32_t& width,
                    std::uint32_t& height, std::vector<std::uint8_t>& pixels) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
    png.format = format;
    pixels.resize(PNG_IMAGE_SIZE(png));
    png_color white = {255, 255, 255};
    if (!png_image_finish_read(&png, &white, pixels.data(), 0, nullptr)) return false;
    width = png.width;
    height = png.height;
    return true;
}

inline bool LoadPngRgb(const std::string& path, std::uint32_t& width, std::uint32_t& height,
                       std::vector<std::uint8_t>& rgb) {
    return LoadPng(path, PNG_FORMAT_RGB, width, height, rgb);
}

inline std::string FileName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace zel_bench
