/*
 * Builds PNG, PNM and BMP files in memory, runs zeljpeg on them and judges the JPEGs that come
 * out. Each image builder derives two things from one picture: the file's bytes and the 8-bit
 * samples a reader should get from them, with losses from depth, maxval, palette and alpha already
 * applied. CompareWithExpected later holds a decoded JPEG against those samples. The program runs
 * either through a shell that is waited for, or as a direct child started by StartZeljpeg and
 * collected by WaitFor. Both ways send output to temporary files named by process id and a
 * counter, and remove them once read.
 */
#include "test_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <png.h>

#include "support/jpeg_decode.h"

namespace clitest {

namespace fs = std::filesystem;

namespace {

// i counts pixels, not bytes; the samples are interleaved, hence the factor 3.
std::uint8_t LumaAt(const zeltest::RgbImage& p, std::size_t i) {
    return zeltest::Luma(p.rgb[3 * i], p.rgb[3 * i + 1], p.rgb[3 * i + 2]);
}

// Blends a sample over a white background; the 127 makes the division round to nearest. For v =
// 100 and a = 128: (12800 + 32385 + 127) / 255 = 177. Alpha 255 returns v itself and alpha 0
// returns 255.
std::uint8_t OverWhite(std::uint32_t v, std::uint32_t a) {
    return static_cast<std::uint8_t>((v * a + 255 * (255 - a) + 127) / 255);
}

// An alpha that varies over the picture: opaque, transparent and between.
std::uint8_t AlphaAt(std::uint32_t x, std::uint32_t y) {
    // 37 is odd, so 256 neighbouring pixels of a row take every alpha value once. The pixel at 0,
    // 0 is fully transparent.
    return static_cast<std::uint8_t>((x * 37 + y * 11) % 256);
}

// Low byte first, as BMP wants it: 0x1234 is stored as 0x34, 0x12. Higher bits are dropped.
void Put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    Put16(v, x & 0xFFFF);
    Put16(v, x >> 16);
}

// libpng hands over its output in pieces of any size; the I/O pointer is the vector given to
// png_set_write_fn.
void PngWriteToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// A vector has nothing to flush, but the function must exist: given null, libpng falls back on its
// stdio flush and would take the vector for a FILE.
void PngFlush(png_structp) {}

}  // namespace

// A xorshift generator, so the same seed gives the same picture on every platform. Seed 0 starts
// the state at 1, since a state of zero would yield nothing but zeros.
zeltest::RgbImage MakeNoise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    zeltest::RgbImage p;
    p.width = width;
    p.height = height;
    p.rgb.resize(std::size_t{width} * height * 3);
    std::uint32_t s = seed * 2654435761u + 1;
    for (auto& b : p.rgb) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<std::uint8_t>(s >> 8);
    }
    return p;
}

// Writes the picture through libpng and works out beside it what a reader should see: 8-bit
// samples, with alpha blended over white. The expected image has 1 or 3 channels and never an
// alpha channel, whatever the file holds. Palette images carry their alpha in tRNS, the others in
// a channel of their own.
ImageFile MakePng(const zeltest::RgbImage& picture, int colorType, int depth, bool alpha,
                  bool interlaced, std::uint32_t ppm) {
    const std::uint32_t w = picture.width, h = picture.height;
    ImageFile file;
    Expected& e = file.expected;
    e.width = w;
    e.height = h;
    // The palette type has the colour bit set too, so it does not count as grey and expects 3
    // channels.
    const bool grey = (colorType & PNG_COLOR_MASK_COLOR) == 0;
    const bool palette = colorType == PNG_COLOR_TYPE_PALETTE;
    e.channels = grey ? 1 : 3;
    e.samples.resize(std::size_t{w} * h * static_cast<std::size_t>(e.channels));
    e.bilevel = grey && depth == 1 && !alpha;

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng write failed");
    png_set_write_fn(png, &file.bytes, PngWriteToVector, PngFlush);
    int type = colorType;
    // Turns RGB into RGBA. Palette and grey are left out here, as each gets its alpha in another
    // way below.
    if (alpha && !palette && colorType != PNG_COLOR_TYPE_GRAY) type |= PNG_COLOR_MASK_ALPHA;
    png_set_IHDR(png, info, w, h, depth, type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (ppm != 0) png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);

    // Palette: a colour cube of 2^depth entries (grey when depth is 1).
    const int entries = 1 << depth;
    std::vector<png_color> colours(static_cast<std::size_t>(palette ? entries : 0));
    std::vector<png_byte> trns;
    // Does nothing unless the image has a palette. Blue falls evenly over the entries; at depth 2
    // it is 255, 170, 85, 0. The divisor is at least 1, since depth 1 already gives two entries.
    for (int i = 0; palette && i < entries; ++i) {
        png_color c;
        c.red = static_cast<png_byte>((i * 97) % 256);
        c.green = static_cast<png_byte>((i * 53 + 40) % 256);
        c.blue = static_cast<png_byte>(255 - (i * 255) / (entries - 1));
        colours[static_cast<std::size_t>(i)] = c;
        if (alpha) trns.push_back(static_cast<png_byte>((i * 71) % 256));
    }
    if (palette) png_set_PLTE(png, info, colours.data(), entries);
    if (palette && alpha) png_set_tRNS(png, info, trns.data(), entries, nullptr);
    // Grey with alpha is written as its own colour type; plain grey keeps
    // any alpha out.
    if (alpha && colorType == PNG_COLOR_TYPE_GRAY) {
        // Replaces the header set above, which is possible until png_write_info. PNG allows grey
        // with alpha at 8 and 16 bits only, so a lower depth is raised to 8. The variable depth
        // must follow, as the packing and the scaling below depend on it.
        png_set_IHDR(png, info, w, h, depth < 8 ? 8 : depth, PNG_COLOR_TYPE_GRAY_ALPHA,
                     interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        depth = depth < 8 ? 8 : depth;
        type = PNG_COLOR_TYPE_GRAY_ALPHA;
    }
    png_write_info(png, info);
    if (depth == 16) png_set_swap(png);  // rows below are little-endian 16-bit
    // The rows hold one byte per sample and libpng packs them, at depth 1 eight to a byte.
    if (depth < 8) png_set_packing(png);

    // Channels as stored in the file, 2 for grey with alpha and 4 for RGBA, so this can exceed the
    // expected image's count.
    const int channels = png_get_channels(png, info);
    const std::size_t sampleBytes = depth == 16 ? 2 : 1;
    std::vector<std::uint8_t> rows(std::size_t{w} * h * static_cast<std::size_t>(channels) * sampleBytes);
    const int maxv = (1 << depth) - 1;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t i = std::size_t{y} * w + x;
            // values holds the samples as stored in the file, seen what a reader should make of
            // them in 8 bits.
            std::uint32_t values[4] = {};
            std::uint8_t seen[3] = {};
            const std::uint8_t a = AlphaAt(x, y);
            // No search by colour takes place. The weights 7, 3 and 1 add up to 11, so the
            // quotient stays within 0 to 255 and the remainder within the table. At depth 4, (200,
            // 100, 50) gives 1750 / 11 = 159 and so entry 15.
            if (palette) {
                // Nearest entry by a simple index from the picture.
                const int index = (picture.rgb[3 * i] * 7 + picture.rgb[3 * i + 1] * 3 +
                                   picture.rgb[3 * i + 2]) / 11 % entries;
                values[0] = static_cast<std::uint32_t>(index);
                const png_color& c = colours[static_cast<std::size_t>(index)];
                // Without tRNS an entry is opaque, and OverWhite then returns its colour
                // unchanged.
                const std::uint32_t ta = alpha ? trns[static_cast<std::size_t>(index)] : 255;
                seen[0] = OverWhite(c.red, ta);
                seen[1] = OverWhite(c.green, ta);
                seen[2] = OverWhite(c.blue, ta);
            } else if (grey) {
                const std::uint32_t l = LumaAt(picture, i);
                // Scaling down loses precision, and the expected sample has to show it. At depth 4
                // a luma of 200 is stored as 200 * 15 / 255 = 11 and read back as 11 * 255 / 15 =
                // 187.
                const std::uint32_t v = static_cast<std::uint32_t>(l * maxv / 255);
                // In odd columns the low byte is made to differ from the high one, so the cut to 8
                // bits matters. Luma 200 is stored as 51400 in even columns and 51500 in odd ones,
                // which cut to 200 and 201. The minimum keeps luma 255 from overflowing 16 bits.
                values[0] = depth == 16 ? std::min<std::uint32_t>(l * 257 + (x & 1) * 100, 65535) : v;
                // What the reader makes of the stored value: expanded to 8
                // bits by bit repetition, or cut from 16 bits.
                std::uint32_t eight = depth == 16 ? values[0] >> 8 : v * 255 / static_cast<std::uint32_t>(maxv);
                seen[0] = static_cast<std::uint8_t>(eight);
                if (alpha) {
                    // Times 257 puts the same byte in both halves, so 255 becomes 65535 and the
                    // cut to 8 bits gives the alpha back exactly.
                    values[1] = depth == 16 ? a * 257u : a;
                    seen[0] = OverWhite(eight, a);
                }
            } else {
                for (int c = 0; c < 3; ++c) {
                    const std::uint32_t v = picture.rgb[3 * i + static_cast<std::size_t>(c)];
                    values[c] = depth == 16 ? v * 257 : v;
                    seen[c] = alpha ? OverWhite(v, a) : static_cast<std::uint8_t>(v);
                }
                if (alpha) values[3] = depth == 16 ? a * 257u : a;
            }
            for (int c = 0; c < channels; ++c) {
                const std::size_t at = (i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * sampleBytes;
                if (depth == 16) {
                    // Low byte first, matching the png_set_swap above.
                    rows[at] = static_cast<std::uint8_t>(values[c]);
                    rows[at + 1] = static_cast<std::uint8_t>(values[c] >> 8);
                } else {
                    rows[at] = static_cast<std::uint8_t>(values[c]);
                }
            }
            for (int c = 0; c < e.channels; ++c) {
                e.samples[i * static_cast<std::size_t>(e.channels) + static_cast<std::size_t>(c)] = seen[c];
            }
        }
    }
    // png_write_image takes a table of all rows and goes through it once for each Adam7 pass, so
    // the whole picture must stay in memory until it returns.
    std::vector<png_bytep> pointers(h);
    for (std::uint32_t y = 0; y < h; ++y) {
        pointers[y] = rows.data() + std::size_t{y} * w * static_cast<std::size_t>(channels) * sampleBytes;
    }
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return file;
}

// Writes binary PNM: type 4 is a bitmap, 5 grey, 6 colour. The header has comment lines between
// its fields, so a reader must cope with them.
ImageFile MakePnm(const zeltest::RgbImage& picture, int type, std::uint32_t maxval) {
    const std::uint32_t w = picture.width, h = picture.height;
    ImageFile file;
    Expected& e = file.expected;
    e.width = w;
    e.height = h;
    e.channels = type == 6 ? 3 : 1;
    e.bilevel = type == 4;
    std::string header = "P" + std::to_string(type) + "\n# written by the zeljpeg tests\n" +
                         std::to_string(w) + " " + std::to_string(h) + "\n";
    // A bitmap has no maxval field; its pixel data follows the size directly.
    if (type != 4) header += "# maxval next\n" + std::to_string(maxval) + "\n";
    file.bytes.assign(header.begin(), header.end());
    for (std::uint32_t y = 0; y < h; ++y) {
        if (type == 4) {
            // Each row starts on a new byte. A width of 10 takes two bytes, the last six bits
            // being zero padding.
            std::vector<std::uint8_t> row((w + 7) / 8, 0);
            for (std::uint32_t x = 0; x < w; ++x) {
                // A set bit means black in a PBM, the reverse of the expected samples, where black
                // is 0. The leftmost pixel goes into the highest bit.
                const bool black = LumaAt(picture, std::size_t{y} * w + x) < 128;
                if (black) row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
                e.samples.push_back(black ? 0 : 255);
            }
            file.bytes.insert(file.bytes.end(), row.begin(), row.end());
            continue;
        }
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t i = std::size_t{y} * w + x;
            std::uint8_t source[3] = {LumaAt(picture, i), 0, 0};
            if (type == 6) {
                for (int c = 0; c < 3; ++c) source[c] = picture.rgb[3 * i + static_cast<std::size_t>(c)];
            }
            for (int c = 0; c < e.channels; ++c) {
                // Rounds to the nearest step of maxval. With maxval 100 a sample of 200 is stored
                // as 20127 / 255 = 78 and read back as 19940 / 100 = 199, so the expected value is
                // computed from v and not from the source.
                const std::uint32_t v = (source[c] * maxval + 127) / 255;
                // Above 255 a sample takes two bytes, high byte first, unlike in the PNG rows
                // above.
                if (maxval > 255) {
                    file.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
                    file.bytes.push_back(static_cast<std::uint8_t>(v));
                } else {
                    file.bytes.push_back(static_cast<std::uint8_t>(v));
                }
                e.samples.push_back(static_cast<std::uint8_t>((v * 255 + maxval / 2) / maxval));
            }
        }
    }
    return file;
}

// Lays out a BMP by hand: file header, info header, optional masks, palette, rows. paletteKind
// picks a palette that rises from black to white (0), falls from white to black (1) or is coloured
// (2), and has no effect at 24 and 32 bits.
ImageFile MakeBmp(const zeltest::RgbImage& picture, int bits, bool topDown, int paletteKind,
                  std::uint32_t headerSize, bool bitfields, std::uint32_t ppm) {
    const std::uint32_t w = picture.width, h = picture.height;
    ImageFile file;
    Expected& e = file.expected;
    e.width = w;
    e.height = h;
    // Palette entries as B, G, R.
    std::vector<std::array<std::uint8_t, 3>> palette;
    if (bits == 1) {
        if (paletteKind == 0) palette = {{0, 0, 0}, {255, 255, 255}};
        if (paletteKind == 1) palette = {{255, 255, 255}, {0, 0, 0}};
        if (paletteKind == 2) palette = {{200, 30, 10}, {20, 220, 250}};
        // A palette of greys alone should be read as a one-channel image, a coloured one as three.
        e.channels = paletteKind == 2 ? 3 : 1;
        e.bilevel = paletteKind != 2;
    } else if (bits == 8) {
        for (int i = 0; i < 256; ++i) {
            const auto v = static_cast<std::uint8_t>(i);
            if (paletteKind == 0) palette.push_back({v, v, v});
            if (paletteKind == 1) {
                const auto g = static_cast<std::uint8_t>(255 - i);
                palette.push_back({g, g, g});
            }
            if (paletteKind == 2) {
                palette.push_back({static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(255 - i),
                                   static_cast<std::uint8_t>(i * 7)});
            }
        }
        e.channels = paletteKind == 2 ? 3 : 1;
    } else {
        e.channels = 3;
    }
    // The 12-byte header goes with 3-byte entries; the others add a fourth byte, written as zero.
    const std::uint32_t entrySize = headerSize == 12 ? 3 : 4;
    // Rows are padded to a multiple of 4 bytes. Ten pixels at 24 bits need 30 bytes and take ((240
    // + 31) / 32) * 4 = 32.
    const std::uint32_t stride = ((w * static_cast<std::uint32_t>(bits) + 31) / 32) * 4;
    // With a 40-byte header the three masks stand between header and palette and move the pixels
    // by 12 bytes. Larger headers contain them already.
    const std::uint32_t masks = bitfields && headerSize == 40 ? 12 : 0;
    // Where the pixels start. An 8-bit image with a 40-byte header has them at 14 + 40 + 256 * 4 =
    // 1078.
    const std::uint32_t offset = 14 + headerSize + masks +
                                 static_cast<std::uint32_t>(palette.size()) * entrySize;
    auto& b = file.bytes;
    b = {'B', 'M'};
    Put32(b, offset + stride * h);
    Put32(b, 0);
    Put32(b, offset);
    Put32(b, headerSize);
    if (headerSize == 12) {
        Put16(b, w);
        Put16(b, h);  // the OS/2 header has no top-down form
        Put16(b, 1);
        Put16(b, static_cast<std::uint32_t>(bits));
    } else {
        Put32(b, w);
        // A negative height says that the rows run from top to bottom.
        Put32(b, topDown ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(h)) : h);
        Put16(b, 1);
        Put16(b, static_cast<std::uint32_t>(bits));
        // 3 stands for explicit channel masks, 0 for plain uncompressed pixels.
        Put32(b, bitfields ? 3 : 0);
        Put32(b, stride * h);
        Put32(b, ppm);
        Put32(b, ppm);
        Put32(b, static_cast<std::uint32_t>(palette.size()));
        Put32(b, 0);
        // The same three writes serve both layouts, as the masks directly follow the first 40
        // header bytes either way. A larger header is then filled up with zeros.
        if (headerSize > 40 || bitfields) {
            Put32(b, 0x00FF0000);
            Put32(b, 0x0000FF00);
            Put32(b, 0x000000FF);
        }
        while (b.size() < 14 + headerSize + masks) b.push_back(0);
    }
    for (const auto& c : palette) {
        b.insert(b.end(), c.begin(), c.end());
        if (entrySize == 4) b.push_back(0);
    }
    e.samples.assign(std::size_t{w} * h * static_cast<std::size_t>(e.channels), 0);
    std::vector<std::uint8_t> rows(std::size_t{stride} * h, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
        // Rows are stored from the bottom up unless topDown is set, so picture row 0 of 30 lands
        // in file row 29. The 12-byte header ignores topDown, just as its height field does.
        const std::uint32_t fileRow = topDown && headerSize != 12 ? y : h - 1 - y;
        std::uint8_t* row = rows.data() + std::size_t{fileRow} * stride;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t i = std::size_t{y} * w + x;
            const std::uint8_t* rgb = &picture.rgb[3 * i];
            std::uint8_t* out = &e.samples[i * static_cast<std::size_t>(e.channels)];
            if (bits == 1) {
                // The index depends on luma alone, so under the falling palette light pixels come
                // out black. The expected sample is looked up in the palette and turns with it.
                const int index = LumaAt(picture, i) >= 128 ? 1 : 0;
                if (index == 1) row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
                const auto& c = palette[static_cast<std::size_t>(index)];
                if (e.channels == 1) {
                    // In a grey entry all three bytes are equal, so the first one will do.
                    out[0] = c[0];
                } else {
                    out[0] = c[2];
                    out[1] = c[1];
                    out[2] = c[0];
                }
            } else if (bits == 8) {
                // (R + 2G) / 3 stays within 0 to 255 and so within the 256 entries.
                const std::uint8_t index = paletteKind == 2 ? static_cast<std::uint8_t>((rgb[0] + rgb[1] * 2) / 3)
                                                            : LumaAt(picture, i);
                row[x] = index;
                const auto& c = palette[index];
                if (e.channels == 1) {
                    out[0] = c[0];
                } else {
                    out[0] = c[2];
                    out[1] = c[1];
                    out[2] = c[0];
                }
            } else {
                // Pixels are stored as B, G, R and expected as R, G, B. The fourth byte at 32 bits
                // is filled with varying values, so a reader that took it for a colour or an alpha
                // would give a different picture.
                const std::size_t px = static_cast<std::size_t>(bits / 8) * x;
                row[px] = rgb[2];
                row[px + 1] = rgb[1];
                row[px + 2] = rgb[0];
                if (bits == 32) row[px + 3] = static_cast<std::uint8_t>(x * 5);  // ignored
                out[0] = rgb[0];
                out[1] = rgb[1];
                out[2] = rgb[2];
            }
        }
    }
    b.insert(b.end(), rows.begin(), rows.end());
    return file;
}

void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in its failed state, so this one check covers the open as
    // well as the write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Accepts ".zt-", exactly eight lower-case hex digits, "-", decimal digits, "-", and then either
// decimal digits or an "s" with hex digits after it. Thus .zt-0123abcd-4711-2 and
// .zt-0123abcd-4711-s1f match, while .zt-0123abcd-4711- does not.
bool IsTemporaryName(const std::string& name) {
    // Returns the index just past the longest run of accepted characters from at, or at itself if
    // there is none.
    auto run = [&](std::size_t at, auto accepts) {
        std::size_t end = at;
        while (end < name.size() && accepts(name[end])) ++end;
        return end;
    };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
    // The hex run must end at index 12 precisely, so seven or nine digits fail. The size is tested
    // before name[12] is read.
    if (name.compare(0, 4, ".zt-") != 0 || run(4, hex) != 12 || name.size() < 13 ||
        name[12] != '-') {
        return false;
    }
    const std::size_t pidEnd = run(13, digit);
    // Wants at least one digit, a dash after the run, and something behind the dash, so that
    // name[tag] below exists.
    if (pidEnd == 13 || pidEnd + 1 >= name.size() || name[pidEnd] != '-') return false;
    const std::size_t tag = pidEnd + 1;
    if (name[tag] == 's') return tag + 1 < name.size() && run(tag + 1, hex) == name.size();
    return run(tag, digit) == name.size();
}

// Searches subdirectories too and returns bare names, in whatever order the file system lists
// them.
std::vector<std::string> Temporaries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (IsTemporaryName(name)) names.push_back(name);
    }
    return names;
}

ScratchDir::ScratchDir(const std::string& name) {
    // The process id keeps test programs that run at the same time apart. Within one process the
    // name must differ between live objects, since the constructor empties the directory first.
    path_ = fs::temp_directory_path() / ("cli-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The form with an error code does not throw on a file system error, which a destructor must
    // not let out.
    fs::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to be comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Inside single quotes the shell takes everything literally except the quote itself. That one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty
// argument stays an argument, ''.
std::string Quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

std::string ZeljpegPath() { return ZELJPEG_PATH; }

// command is shell text and is not quoted here, so callers quote their own arguments.
RunResult RunShell(const std::string& command, const fs::path& cwd) {
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const fs::path out = fs::temp_directory_path() / ("cli-run-" + tag + ".out");
    const fs::path err = fs::temp_directory_path() / ("cli-run-" + tag + ".err");
    // The parentheses make the redirections cover the whole command, even a list or a pipeline.
    // Input comes from /dev/null, so a program that reads stdin meets the end at once and does not
    // hang.
    const std::string line = "cd " + Quote(cwd.string()) + " && (" + command + ") >" +
                             Quote(out.string()) + " 2>" + Quote(err.string()) + " </dev/null";
    const int raw = std::system(line.c_str());
    RunResult r;
    // Reports a death by signal as shells do, 128 plus the number: SIGKILL, 9, gives 137.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    const auto o = ReadFile(out), e = ReadFile(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    std::error_code ec;
    fs::remove(out, ec);
    fs::remove(err, ec);
    return r;
}

// Forks and executes the program with no shell between, so the pid is the program's own and a
// signal sent to it reaches zeljpeg itself. The caller hands the result to WaitFor, which reaps
// the child and removes its output files.
Child StartZeljpeg(const std::vector<std::string>& args, const fs::path& cwd) {
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-c" + std::to_string(++counter);
    Child child;
    child.out = fs::temp_directory_path() / ("cli-run-" + tag + ".out");
    child.err = fs::temp_directory_path() / ("cli-run-" + tag + ".err");
    const std::string program = ZeljpegPath();
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into words, which must not change from here on. The list is built before
    // the fork, so the child need not allocate memory.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The directory changes before execv, so a relative program path would be looked up from
        // cwd. _exit leaves without running the parent's exit handlers or writing out its buffered
        // output a second time.
        if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // As a shell's foreground job starts, whatever the test runner
        // ignores (a run in the background ignores SIGINT, nohup SIGHUP).
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // A failed fork leaves -1 here, which WaitFor takes as nothing to wait for.
    child.pid = pid;
    return child;
}

// Blocks until the child ends. wait4 reports the resources of this one child, and peakKb, which
// may be null, receives its peak resident size, counted in kilobytes on Linux.
RunResult WaitFor(Child& child, long* peakKb) {
    RunResult r;
    int raw = 0;
    rusage usage{};
    if (child.pid <= 0 || ::wait4(child.pid, &raw, 0, &usage) != child.pid) return r;
    // The pid is spent once reaped and may be given to another process. A second call then returns
    // a default result at once.
    child.pid = -1;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    if (peakKb != nullptr) *peakKb = usage.ru_maxrss;
    const auto o = ReadFile(child.out), e = ReadFile(child.err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    std::error_code ec;
    fs::remove(child.out, ec);
    fs::remove(child.err, ec);
    return r;
}

// Makes a PNG whose header may claim any size while its data holds a single pixel. Chunk lengths
// and CRCs are right, so a reader gets past the framing and meets the contradiction only in the
// size or the pixel data.
std::vector<std::uint8_t> MakeLyingPng(std::uint32_t width, std::uint32_t height, bool interlaced) {
    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        const auto size = static_cast<std::uint32_t>(data.size());
        for (int i = 3; i >= 0; --i) file.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        // Type and data are put together first because the CRC covers both, but not the length
        // before them.
        std::vector<std::uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        file.insert(file.end(), body.begin(), body.end());
        const auto crc = static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size())));
        for (int i = 3; i >= 0; --i) file.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    };
    std::vector<std::uint8_t> header;
    for (const std::uint32_t v : {width, height}) {
        for (int i = 3; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // 8 bits a sample, RGB, the standard compression and filter methods, then the interlace flag.
    header.insert(header.end(), {8, 2, 0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)});
    chunk("IHDR", header);
    // A zlib stream of four zero bytes: the filter byte and one pixel.
    std::vector<std::uint8_t> pixels(4, 0);
    std::vector<std::uint8_t> packed(64);
    uLongf packedSize = static_cast<uLongf>(packed.size());
    ::compress(packed.data(), &packedSize, pixels.data(), static_cast<uLong>(pixels.size()));
    packed.resize(packedSize);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return file;
}

// Quotes each argument, so spaces and shell characters reach the program unchanged.
RunResult RunZeljpeg(const std::vector<std::string>& args, const fs::path& cwd) {
    std::string command = Quote(ZeljpegPath());
    for (const auto& a : args) command += " " + Quote(a);
    return RunShell(command, cwd);
}

// Returns the PSNR against the expected samples, or -1 with a reason in why, which may be null and
// is left alone on success. Size and channels are checked first, so that the two sample arrays
// have the same layout when they are compared.
double CompareWithExpected(const std::vector<std::uint8_t>& jpeg, const Expected& expected,
                           std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why != nullptr) *why = text;
        return -1.0;
    };
    if (jpeg.empty()) return fail("no stream");
    const zeltest::DecodedImage d = zeltest::DecodeJpeg(jpeg.data(), jpeg.size());
    if (!d.ok) return fail("does not decode: " + d.error);
    // libjpeg recovers from some damage with just a warning, so a stream that decodes with
    // warnings counts as a failure too.
    if (d.warnings != 0) return fail("decoder warnings: " + std::to_string(d.warnings));
    if (d.width != expected.width || d.height != expected.height) {
        return fail("size " + std::to_string(d.width) + "x" + std::to_string(d.height));
    }
    if (d.components != expected.channels) {
        return fail("components " + std::to_string(d.components));
    }
    return zeltest::Psnr(d.pixels, expected.samples);
}

// Reads fixed offsets, so it finds a JFIF segment only directly after the start marker; otherwise
// the default Density comes back. Units stand at byte 13, and the two densities follow high byte
// first: 1, 44 means 300.
Density JfifDensity(const std::vector<std::uint8_t>& j) {
    Density d;
    if (j.size() < 18 || j[2] != 0xFF || j[3] != 0xE0 || std::string(j.begin() + 6, j.begin() + 10) != "JFIF") {
        return d;
    }
    d.units = j[13];
    d.x = j[14] * 256 + j[15];
    d.y = j[16] * 256 + j[17];
    return d;
}

// Steps from segment to segment until a baseline (0xC0) or progressive (0xC2) frame header. If
// there is none, or it is cut short, the default Frame is returned.
Frame FrameOf(const std::vector<std::uint8_t>& j) {
    Frame f;
    std::size_t at = 2;
    while (at + 4 <= j.size() && j[at] == 0xFF) {
        const int marker = j[at + 1];
        const std::size_t length = std::size_t{j[at + 2]} * 256 + j[at + 3];
        if (marker == 0xC0 || marker == 0xC2) {
            if (at + 2 + length > j.size() || length < 11) return f;
            f.marker = marker;
            f.components = j[at + 9];
            // Three bytes describe each component: id, sampling, table. The first sampling byte is
            // therefore at 11 and the second at 14, which the length check must allow for. The
            // high half is the horizontal factor and the low half the vertical, so 0x22 means 2 by
            // 2.
            f.lumaSampling = j[at + 11];
            if (f.components == 3 && length >= 14) f.chromaSampling = j[at + 14];
            return f;
        }
        // A segment's length counts its own two bytes but not the marker's two.
        at += 2 + length;
    }
    return f;
}

}  // namespace clitest
