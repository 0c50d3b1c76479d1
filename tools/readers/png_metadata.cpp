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

// How an inflate ended.
enum class Inflated { whole, corrupt, pastLimit };

// Inflates a zlib stream of `size` bytes into out, giving at most `limit`
// bytes: it stops at the limit and never inflates past it; out is empty
// unless the whole stream was inflated.
Inflated Inflate(const std::uint8_t* data, std::size_t size, std::size_t limit, std::vector<std::uint8_t>& out) {
    out.clear();
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return Inflated::corrupt;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(size, 0xFFFFFFFFu));
    std::uint8_t chunk[16384];
    int status = Z_OK;
    Inflated result = Inflated::corrupt;
    while (status == Z_OK) {
        // One byte past the limit is room enough to tell a larger stream.
        const std::size_t room = std::min(sizeof chunk, limit + 1 - out.size());
        z.next_out = chunk;
        z.avail_out = static_cast<uInt>(room);
        status = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = room - z.avail_out;
        if (out.size() + got > limit) {
            result = Inflated::pastLimit;
            break;
        }
        out.insert(out.end(), chunk, chunk + got);
        if (status == Z_STREAM_END) result = Inflated::whole;
        if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // cut short
    }
    inflateEnd(&z);
    if (result != Inflated::whole) out.clear();
    return result;
}

// The length of the text at p that ends with a zero within n bytes, or n
// when there is no zero.
std::size_t TextLength(const std::uint8_t* p, std::size_t n) {
    const void* zero = std::memchr(p, 0, n);
    return zero == nullptr ? n : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - p);
}

// Inflates a part into `to`, or says in m.dropped why it is left out.
void InflateInto(const char* what, const std::uint8_t* data, std::size_t size, std::size_t limit,
                 std::vector<std::uint8_t>& to, Metadata& m) {
    switch (Inflate(data, size, limit, to)) {
        case Inflated::whole: return;
        case Inflated::corrupt:
            m.dropped.push_back(std::string(what) + " left out: its compressed data is corrupt or cut short");
            return;
        case Inflated::pastLimit:
            m.dropped.push_back(std::string(what) + " left out: it inflates past its limit of " +
                                std::to_string(limit) + " bytes");
            return;
    }
}

void ReadIccp(const std::uint8_t* p, std::size_t n, Metadata& m) {
    // name (1..79 bytes), zero, compression method 0, zlib data
    const std::size_t name = TextLength(p, n);
    if (name == 0 || name > 79 || name + 2 > n || p[name + 1] != 0) {
        m.dropped.push_back("iCCP profile left out: a damaged chunk");
        return;
    }
    InflateInto("iCCP profile", p + name + 2, n - name - 2, kMaxIccProfileBytes, m.iccProfile, m);
}

// True when the iTXt chunk is keyed XML:com.adobe.xmp; its packet, when it
// can be had, goes into m.xmp.
bool ReadItxt(const std::uint8_t* p, std::size_t n, Metadata& m) {
    static const char kXmpKey[] = "XML:com.adobe.xmp";
    const std::size_t key = TextLength(p, n);
    if (key != sizeof kXmpKey - 1 || std::memcmp(p, kXmpKey, key) != 0) return false;
    auto damaged = [&] {
        m.dropped.push_back("iTXt XMP packet left out: a damaged chunk");
        return true;
    };
    if (key + 3 > n) return damaged();
    const bool compressed = p[key + 1] != 0;
    if (compressed && p[key + 2] != 0) return damaged();  // an unknown compression method
    std::size_t at = key + 3;
    at += TextLength(p + at, n - at) + 1;  // language tag
    if (at > n) return damaged();
    at += TextLength(p + at, n - at) + 1;  // translated keyword
    if (at > n) return damaged();
    if (compressed) {
        InflateInto("iTXt XMP packet", p + at, n - at, kMaxXmpBytes, m.xmp, m);
    } else if (n - at <= kMaxXmpBytes) {
        m.xmp.assign(p + at, p + n);
    } else {
        m.dropped.push_back(detail::LeftOutForSize("iTXt XMP packet", n - at, kMaxXmpBytes));
    }
    return true;
}

}  // namespace

Metadata ReadPngMetadata(const std::uint8_t* data, std::size_t size) {
    Metadata m;
    if (!detail::HasPngSignature(data, size)) return m;
    // A JPEG takes one of each: the first chunk of a kind is read, the
    // others are counted and named in one line each.
    std::size_t icc = 0, exif = 0, xmp = 0;
    for (std::size_t at = 8; size - at >= 12;) {
        const std::uint32_t length = Be32(data + at);
        const std::uint8_t* type = data + at + 4;
        if (length > size - at - 12) break;  // a chunk past the end of the file
        const std::uint8_t* body = data + at + 8;
        if (std::memcmp(type, "IEND", 4) == 0) break;
        if (std::memcmp(type, "iCCP", 4) == 0) {
            if (icc++ == 0) ReadIccp(body, length, m);
        } else if (std::memcmp(type, "eXIf", 4) == 0 && exif++ == 0) {
            if (length <= kMaxExifBytes) {
                m.exif.assign(body, body + length);
            } else {
                m.dropped.push_back(detail::LeftOutForSize("eXIf data", length, kMaxExifBytes));
            }
        } else if (std::memcmp(type, "iTXt", 4) == 0) {
            if (xmp > 0) {
                static const char kXmpKey[] = "XML:com.adobe.xmp";  // with its zero
                if (length >= sizeof kXmpKey && std::memcmp(body, kXmpKey, sizeof kXmpKey) == 0) ++xmp;
            } else if (ReadItxt(body, length, m)) {
                ++xmp;
            }
        }
        at += std::size_t{length} + 12;
    }
    auto more = [&](std::size_t count, const char* what) {
        if (count < 2) return;
        m.dropped.push_back(std::to_string(count - 1) + " more " + what + " left out: a JPEG takes the first only");
    };
    more(icc, "iCCP chunk(s)");
    more(exif, "eXIf chunk(s)");
    more(xmp, "iTXt XMP packet(s)");
    return m;
}

}  // namespace zeltools
