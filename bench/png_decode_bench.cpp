// PNG decoding with libpng against libspng, the two candidates for zeljpeg's
// PNG reader: each file of the command line decoded from memory to its own
// sample layout (no conversion), row by row as zeljpeg reads it, the two
// libraries in turn for a number of rounds; prints the median time of each
// and whether their pixels are the same. Built and run by bench/cli_bench.sh:
//
//   g++ -O2 -std=c++20 bench/png_decode_bench.cpp $(pkg-config --cflags --libs libpng spng)
//   ./png_decode_bench [--rounds N] FILE.png...
#include <png.h>
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Load(const char* path) {
    std::vector<unsigned char> bytes;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return bytes;
    unsigned char chunk[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

struct Source {
    const unsigned char* data;
    std::size_t size;
    std::size_t at;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    if (length > s->size - s->at) png_error(png, "truncated");
    std::memcpy(out, s->data + s->at, length);
    s->at += length;
}

void Quiet(png_structp, png_const_charp) {}

// libpng: rows as stored (16-bit samples in the machine's order, as libspng
// gives them), the passes of an interlaced image combined by libpng.
bool DecodeLibpng(const std::vector<unsigned char>& file, std::vector<unsigned char>& out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, Quiet);
    png_infop info = png_create_info_struct(png);
    Source source{file.data(), file.size(), 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, ReadFromMemory);
    png_read_info(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    out.assign(rowBytes * height, 0);
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, out.data() + y * rowBytes, nullptr);
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// libspng: the same layout (SPNG_FMT_PNG), row by row; an interlaced image
// whole, libspng putting its passes together.
bool DecodeLibspng(const std::vector<unsigned char>& file, std::vector<unsigned char>& out) {
    spng_ctx* ctx = spng_ctx_new(0);
    if (ctx == nullptr) return false;
    bool ok = spng_set_png_buffer(ctx, file.data(), file.size()) == 0;
    spng_ihdr ihdr{};
    std::size_t size = 0;
    ok = ok && spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) == 0;
    if (ok) out.assign(size, 0);
    if (ok && ihdr.interlace_method != 0) {
        ok = spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_PNG, 0) == 0;
    } else if (ok) {
        const std::size_t rowBytes = size / ihdr.height;
        ok = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) == 0;
        for (std::uint32_t y = 0; ok && y < ihdr.height; ++y) {
            const int status = spng_decode_row(ctx, out.data() + y * rowBytes, rowBytes);
            ok = status == 0 || (status == SPNG_EOI && y + 1 == ihdr.height);
        }
    }
    spng_ctx_free(ctx);
    return ok;
}

double Milliseconds(bool (*decode)(const std::vector<unsigned char>&, std::vector<unsigned char>&),
                    const std::vector<unsigned char>& file, std::vector<unsigned char>& out) {
    const auto start = std::chrono::steady_clock::now();
    if (!decode(file, out)) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            files.push_back(argv[i]);
        }
    }
    std::printf("| image | libpng ms | libspng ms | libspng / libpng | same pixels |\n|---|---|---|---|---|\n");
    double totalPng = 0, totalSpng = 0;
    for (const char* path : files) {
        const std::vector<unsigned char> file = Load(path);
        std::vector<unsigned char> a, b;
        std::vector<double> tPng, tSpng;
        bool failed = false;
        for (int r = 0; r < rounds + 1 && !failed; ++r) {
            // Alternating which goes first, so that neither always finds a warm cache.
            const double x = r % 2 == 0 ? Milliseconds(DecodeLibpng, file, a) : -2;
            const double y = Milliseconds(DecodeLibspng, file, b);
            const double x2 = r % 2 == 1 ? Milliseconds(DecodeLibpng, file, a) : x;
            failed = x2 < 0 || y < 0;
            if (r == 0) continue;  // warm-up
            tPng.push_back(x2);
            tSpng.push_back(y);
        }
        const char* name = std::strrchr(path, '/') != nullptr ? std::strrchr(path, '/') + 1 : path;
        if (failed) {
            std::printf("| %s | failed | | | |\n", name);
            continue;
        }
        const double mp = Median(tPng), ms = Median(tSpng);
        totalPng += mp;
        totalSpng += ms;
        std::printf("| %s | %.2f | %.2f | %.2f | %s |\n", name, mp, ms, ms / mp, a == b ? "yes" : "no");
    }
    std::printf("| all | %.2f | %.2f | %.2f | |\n", totalPng, totalSpng, totalPng > 0 ? totalSpng / totalPng : 0);
    return 0;
}
