#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_read_image: tiny PNG, PNM and BMP files of
each kind the readers handle."""
import os
import struct
import sys
import zlib

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "read_image")
os.makedirs(out, exist_ok=True)


def png(width, height, depth, colour, rows, palette=None, trns=None, interlace=0):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    body = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))
    if palette:
        body += chunk(b"PLTE", palette)
    if trns:
        body += chunk(b"tRNS", trns)
    body += chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1))
    raw = b"".join(b"\0" + r for r in rows)
    body += chunk(b"IDAT", zlib.compress(raw))
    return b"\x89PNG\r\n\x1a\n" + body + chunk(b"IEND", b"")


def bmp(width, height, bits, rows, palette=b"", top_down=False):
    stride = (width * bits + 31) // 32 * 4
    data = b"".join(r.ljust(stride, b"\0") for r in rows)
    colours = len(palette) // 4
    offset = 14 + 40 + len(palette)
    header = b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, bits, 0,
                       len(data), 2835, 2835, colours, 0)
    return header + info + palette + data


w, h = 5, 3
seeds = {
    "grey8.png": png(w, h, 8, 0, [bytes(range(i * 5, i * 5 + w)) for i in range(h)]),
    "grey1.png": png(9, 2, 1, 0, [b"\xaa\x80", b"\x55\x00"]),
    "grey16.png": png(2, 2, 16, 0, [b"\x12\x34\xff\xff", b"\x00\x00\x80\x00"]),
    "rgb8.png": png(w, h, 8, 2, [bytes((i * 40 + j) % 256 for j in range(3 * w)) for i in range(h)]),
    "rgba8.png": png(2, 2, 8, 6, [b"\xff\0\0\x80\0\xff\0\xff", b"\0\0\xff\0\x10\x20\x30\xff"]),
    "palette4_trns.png": png(4, 2, 4, 3, [b"\x01\x23", b"\x32\x10"],
                             palette=b"\0\0\0\xff\0\0\0\xff\0\0\0\xff", trns=b"\xff\x80"),
    "interlaced.png": png(9, 9, 8, 2, [bytes((i + j) % 256 for j in range(27)) for i in range(9)], interlace=1),
    "p4.pbm": b"P4\n# bits\n9 2\n" + b"\xaa\x80\x55\x00",
    "p5.pgm": b"P5 4 2 255\n" + bytes(range(8)),
    "p5_16.pgm": b"P5\n2 2\n1000\n" + b"\x00\x01\x03\xe8\x01\xf4\x00\x00",
    "p6.ppm": b"P6\n3 2\n15\n" + bytes(range(18)),
    "bgr24.bmp": bmp(w, h, 24, [bytes((i * 30 + j) % 256 for j in range(3 * w)) for i in range(h)]),
    "bgrx32_topdown.bmp": bmp(2, 2, 32, [b"\1\2\3\0\4\5\6\0", b"\7\x08\x09\0\x0a\x0b\x0c\0"], top_down=True),
    "grey8.bmp": bmp(3, 2, 8, [b"\0\x80\xff", b"\x10\x20\x30"],
                     palette=b"".join(bytes((i, i, i, 0)) for i in range(256))),
    "colour8.bmp": bmp(3, 2, 8, [b"\0\1\2", b"\2\1\0"], palette=b"\xff\0\0\0\0\xff\0\0\0\0\xff\0"),
    "mono1.bmp": bmp(9, 2, 1, [b"\xaa\x80", b"\x55\x00"], palette=b"\0\0\0\0\xff\xff\xff\0"),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)

# TIFF, JPEG and WebP seeds through Pillow (python3-pil), which writes them
# with libtiff, libjpeg-turbo and libwebp: each TIFF layout and compression
# the reader has a path for, a progressive and a grey JPEG with metadata, a
# lossy, a lossless and an alpha WebP.
try:
    from PIL import Image
except ImportError:
    Image = None
    print("Pillow missing: no TIFF, JPEG or WebP seeds written")
if Image is not None:
    import io

    rgb = Image.new("RGB", (9, 7))
    rgb.putdata([((x * 40) % 256, (y * 50) % 256, (x * y * 9) % 256) for y in range(7) for x in range(9)])
    rgba = rgb.convert("RGBA")
    rgba.putalpha(Image.linear_gradient("L").resize((9, 7)))

    def save(image, **options):
        out = io.BytesIO()
        image.save(out, **options)
        return out.getvalue()

    more = {
        "rgb_lzw.tif": save(rgb, format="TIFF", compression="tiff_lzw"),
        "rgb_tiles.tif": save(rgb, format="TIFF", compression="tiff_adobe_deflate", tile=(16, 16)),
        "grey_packbits.tif": save(rgb.convert("L"), format="TIFF", compression="packbits"),
        "bilevel_g4.tif": save(rgb.convert("1"), format="TIFF", compression="group4"),
        "bilevel_g3.tif": save(rgb.convert("1"), format="TIFF", compression="group3"),
        "palette.tif": save(rgb.convert("P", palette=Image.ADAPTIVE, colors=8), format="TIFF"),
        "rgba.tif": save(rgba, format="TIFF", compression="tiff_deflate"),
        "grey16.tif": save(rgb.convert("L").convert("I;16"), format="TIFF"),
        "rgb_jpeg.tif": save(rgb, format="TIFF", compression="jpeg"),
        "two_pages.tif": save(rgb, format="TIFF", save_all=True, append_images=[rgb.convert("L")]),
        "baseline.jpg": save(rgb, format="JPEG", quality=80, icc_profile=b"icc" * 10,
                             exif=b"Exif\0\0MM\0*\0\0\0\x08\0\0"),
        "progressive.jpg": save(rgb, format="JPEG", progressive=True),
        "grey.jpg": save(rgb.convert("L"), format="JPEG"),
        "lossy.webp": save(rgb, format="WEBP", quality=50, icc_profile=b"icc" * 10),
        "lossless_alpha.webp": save(rgba, format="WEBP", lossless=True),
    }
    for name, data in more.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
