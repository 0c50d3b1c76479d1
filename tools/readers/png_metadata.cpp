// The metadata of a PNG file: the ICC profile of iCCP (inflated), the EXIF
// of eXIf and the XMP packet of the iTXt chunk keyed XML:com.adobe.xmp
// (inflated when compressed). A walk over the chunk list of its own, so
// that the PNG readers of every platform (libpng here, stb_image for
// Windows) give the same metadata; zlib inflates.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common.h"

namespace zeltools {

namespace {

std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Inflates a zlib stream of `size` bytes, giving at most `limit` bytes;
// empty when the data is corrupt, cut short or larger than the limit.
std::vector<std::uint8_t> Inflate(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    std::vector<std::uint8_t> out;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return out;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(size, 0xFFFFFFFFu));
    std::uint8_t chunk[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = sizeof chunk - z.avail_out;
        if (out.size() + got > limit) {
            status = Z_MEM_ERROR;
            break;
        }
        out.insert(out.end(), chunk, chunk + got);
        if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // cut short
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END) out.clear();
    return out;
}

// The length of the text at p that ends with a zero within n bytes, or n
// when there is no zero.
std::size_t TextLength(const std::uint8_t* p, std::size_t n) {
    const void* zero = std::memchr(p, 0, n);
    return zero == nullptr ? n : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - p);
}

void ReadIccp(const std::uint8_t* p, std::size_t n, Metadata& m) {
    // name (1..79 bytes), zero, compression method 0, zlib data
    const std::size_t name = TextLength(p, n);
    if (name == 0 || name > 79 || name + 2 > n || p[name + 1] != 0) return;
    m.iccProfile = Inflate(p + name + 2, n - name - 2, kMaxIccProfileBytes);
}

void ReadItxt(const std::uint8_t* p, std::size_t n, Metadata& m) {
    static const char kXmpKey[] = "XML:com.adobe.xmp";
    const std::size_t key = TextLength(p, n);
    if (key != sizeof kXmpKey - 1 || std::memcmp(p, kXmpKey, key) != 0 || key + 3 > n) return;
    const bool compressed = p[key + 1] != 0;
    if (compressed && p[key + 2] != 0) return;  // an unknown compression method
    std::size_t at = key + 3;
    at += TextLength(p + at, n - at) + 1;  // language tag
    if (at > n) return;
    at += TextLength(p + at, n - at) + 1;  // translated keyword
    if (at > n) return;
    if (compressed) {
        m.xmp = Inflate(p + at, n - at, kMaxXmpBytes);
    } else if (n - at <= kMaxXmpBytes) {
        m.xmp.assign(p + at, p + n);
    }
}

}  // namespace

Metadata ReadPngMetadata(const std::uint8_t* data, std::size_t size) {
    Metadata m;
    if (!detail::HasPngSignature(data, size)) return m;
    bool icc = false, exif = false, xmp = false;
    for (std::size_t at = 8; size - at >= 12;) {
        const std::uint32_t length = Be32(data + at);
        const std::uint8_t* type = data + at + 4;
        if (length > size - at - 12) break;  // a chunk past the end of the file
        const std::uint8_t* body = data + at + 8;
        if (std::memcmp(type, "IEND", 4) == 0) break;
        if (!icc && std::memcmp(type, "iCCP", 4) == 0) {
            icc = true;
            ReadIccp(body, length, m);
        } else if (!exif && std::memcmp(type, "eXIf", 4) == 0) {
            exif = true;
            if (length <= kMaxExifBytes) m.exif.assign(body, body + length);
        } else if (!xmp && std::memcmp(type, "iTXt", 4) == 0) {
            const std::size_t before = m.xmp.size();
            ReadItxt(body, length, m);
            xmp = m.xmp.size() != before;
        }
        at += std::size_t{length} + 12;
    }
    return m;
}

}  // namespace zeltools
