// The metadata of a JPEG file: the ICC profile of its APP2 ICC_PROFILE
// segments (joined in their numbered order), the EXIF of APP1 "Exif" and
// the XMP packet of APP1 "http://ns.adobe.com/xap/1.0/". A walk over the
// segments before the first scan of its own, so that the JPEG readers of
// every platform (libjpeg-turbo here, stb_image for Windows) give the same.
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace zeltools {

namespace detail {

Metadata ReadJpegMetadata(const std::uint8_t* data, std::size_t size) {
    Metadata m;
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return m;
    static const char kExif[] = "Exif\0";                            // and a second zero
    static const char kXmp[] = "http://ns.adobe.com/xap/1.0/";       // with its zero
    static const char kXmpExtension[] = "http://ns.adobe.com/xmp/extension/";
    static const char kIcc[] = "ICC_PROFILE";                        // with its zero
    std::vector<std::vector<std::uint8_t>> icc;  // chunks by their number
    std::size_t iccCount = 0;
    bool iccBad = false, exifSeen = false, xmpSeen = false, extensionSeen = false;
    for (std::size_t at = 2; at + 4 <= size;) {
        if (data[at] != 0xFF) break;  // not a marker: the walk ends
        const std::uint8_t marker = data[at + 1];
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;  // the first scan, or the end
        const std::size_t length = (std::size_t{data[at + 2]} << 8) | data[at + 3];
        if (length < 2 || length > size - at - 2) break;
        const std::uint8_t* body = data + at + 4;
        const std::size_t n = length - 2;
        if (marker == 0xE1 && n >= 6 && std::memcmp(body, kExif, 6) == 0) {
            if (exifSeen) {
                m.dropped.push_back("a further APP1 EXIF segment left out: a JPEG takes the first only");
            } else {
                m.exif.assign(body, body + n);  // with its "Exif\0\0" header
            }
            exifSeen = true;
        } else if (marker == 0xE1 && n >= sizeof kXmp && std::memcmp(body, kXmp, sizeof kXmp) == 0) {
            if (xmpSeen) {
                m.dropped.push_back("a further APP1 XMP packet left out: a JPEG takes the first only");
            } else {
                m.xmp.assign(body + sizeof kXmp, body + n);
            }
            xmpSeen = true;
        } else if (marker == 0xE1 && n >= sizeof kXmpExtension &&
                   std::memcmp(body, kXmpExtension, sizeof kXmpExtension) == 0) {
            if (!extensionSeen) m.dropped.push_back("extended XMP (APP1 xmp/extension) left out: not carried");
            extensionSeen = true;
        } else if (marker == 0xE2 && n >= sizeof kIcc + 2 && std::memcmp(body, kIcc, sizeof kIcc) == 0) {
            const std::size_t number = body[sizeof kIcc];
            const std::size_t count = body[sizeof kIcc + 1];
            if (iccCount == 0) iccCount = count;
            if (number == 0 || number > count || count != iccCount) {
                iccBad = true;
            } else {
                icc.resize(count);
                if (!icc[number - 1].empty()) iccBad = true;
                icc[number - 1].assign(body + sizeof kIcc + 2, body + n);
            }
        }
        at += 2 + length;
    }
    if (iccCount > 0) {
        std::size_t total = 0;
        for (const auto& chunk : icc) {
            if (chunk.empty()) iccBad = true;
            total += chunk.size();
        }
        if (iccBad) {
            m.dropped.push_back("ICC profile left out: its APP2 segments are damaged or missing");
        } else if (total > kMaxIccProfileBytes) {
            m.dropped.push_back(LeftOutForSize("ICC profile", total, kMaxIccProfileBytes));
        } else {
            for (const auto& chunk : icc) m.iccProfile.insert(m.iccProfile.end(), chunk.begin(), chunk.end());
        }
    }
    return m;
}

}  // namespace detail

}  // namespace zeltools
