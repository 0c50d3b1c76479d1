#!/usr/bin/python3
"""zeljpeg on TIFF, JPEG and WebP files and on standard input.

Every fixture is made here: TIFF pages written by a small writer of this
file (each photometric, bit depth, alpha and plane layout), recompressed and
retiled by tiffcp; JPEG and WebP files by Pillow, cwebp and webpmux. The
oracle is Pillow: each file is decoded by Pillow, turned into the PNM file
that holds the same samples after zeljpeg's documented conversions (16 bits
cut to the high byte, alpha over white, a grey palette kept grey), and that
PNM must give zeljpeg the same JPEG byte for byte.

    zeljpeg_inputs_test.py ZELJPEG

Exit 0 when every case passes, 1 when one fails, 77 when a tool is missing.
"""
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

try:
    from PIL import Image
except ImportError:
    print("skipped: Pillow (python3-pil) is not installed")
    sys.exit(77)
for tool in ("tiffcp", "tiff2rgba", "tiffset", "cwebp", "webpmux"):
    if shutil.which(tool) is None:
        print(f"skipped: {tool} is not installed (libtiff-tools, webp)")
        sys.exit(77)

ZELJPEG = os.path.abspath(sys.argv[1])
_reads = subprocess.run([ZELJPEG, "--help"], capture_output=True, text=True).stdout
if "TIFF, JPEG or WebP" not in _reads:
    print("skipped: this zeljpeg is built without libtiff or libwebp")
    sys.exit(77)
failures = []
passed = 0


def check(condition, label, detail=""):
    global passed
    if condition:
        passed += 1
    else:
        failures.append(f"{label}: {detail}")
        print(f"FAILED {label}: {detail}")


def run(args, cwd, stdin=None):
    p = subprocess.run([ZELJPEG] + args, cwd=cwd, input=stdin, capture_output=True, timeout=120)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


# ---------------------------------------------------------------- TIFF writer

def sample(x, y, s, top):
    """A picture with edges and gradients: sample s of pixel (x, y), 0..top."""
    v = (x * 37 + y * 91 + s * 53 + ((x // 5 + y // 3) % 2) * 97 + (x * y) % 29) % 256
    if top == 65535:  # a low byte unlike the high one, to tell which is kept
        return (v << 8) | ((x * 7 + y * 3 + s * 11) & 0xFF)
    return v * top // 255


def stored_row(width, y, bits, samples, extra):
    """The samples of row y as the writer stores them, pixel by pixel."""
    top = (1 << bits) - 1
    vals = [sample(x, y, s, top) for x in range(width) for s in range(samples)]
    if extra is not None:
        for x in range(width):  # alpha: clear, opaque and between
            vals[x * samples + samples - 1] = (x * 255 // max(1, width - 1)) * top // 255
        if extra == 1:  # associated: colours premultiplied
            for x in range(width):
                a = vals[x * samples + samples - 1]
                for s in range(samples - 1):
                    vals[x * samples + s] = vals[x * samples + s] * a // top
    return vals


def expected_from_writer(width, height, photometric, bits, samples, extra, palette):
    """The PNM zeljpeg should hand the encoder for a page of the writer,
    from the samples stored: an oracle that needs no decoder."""
    top = (1 << bits) - 1
    colour = 3 if photometric == 2 else 1
    if bits == 1 and samples == 1 and photometric in (0, 1):
        rows = b""
        for y in range(height):
            v = stored_row(width, y, bits, samples, extra)
            rows += pack_row([b if photometric == 0 else 1 - b for b in v], 1)  # P4: 1 is black
        return b"P4\n%d %d\n" % (width, height) + rows
    out = bytearray()
    grey_palette = palette is not None and all(
        palette[i] == palette[16 + i] == palette[32 + i] for i in range(16))
    for y in range(height):
        v = stored_row(width, y, bits, samples, extra)
        for x in range(width):
            px = v[x * samples: (x + 1) * samples]
            if photometric == 3:
                c = [palette[k * 16 + px[0]] >> 8 for k in range(3)]
            else:
                c = [(p >> 8) if bits == 16 else p * 255 // top for p in px[:colour]]
                if photometric == 0:
                    c = [255 - c[0]]
            if extra is not None:
                a = px[-1] >> 8 if bits == 16 else px[-1] * 255 // top
                c = [min(255, k + 255 - a) if extra == 1 else (k * a + 255 * (255 - a) + 127) // 255 for k in c]
            out += bytes(c[:1] if (colour == 1 and (photometric != 3 or grey_palette)) else c)
    grey = colour == 1 and (photometric != 3 or grey_palette)
    return b"P%d\n%d %d\n255\n" % (5 if grey else 6, width, height) + bytes(out)


def pack_row(values, bits):
    """Samples of one row packed MSB first, the row padded to a byte."""
    if bits == 8:
        return bytes(values)
    if bits == 16:
        return struct.pack("<%dH" % len(values), *values)
    out, acc, n = bytearray(), 0, 0
    for v in values:
        acc = (acc << bits) | v
        n += bits
        if n == 8:
            out.append(acc)
            acc, n = 0, 0
    if n:
        out.append(acc << (8 - n))
    return bytes(out)


def ycbcr_strip(width, y0, rows, subsampling):
    """Rows [y0, y0 + rows) of the test picture as 8-bit YCbCr data units:
    for each block of h x v pixels its lumas, then one Cb and one Cr, the
    blocks past the right and bottom edges filled from the edge pixels."""
    h, v = subsampling
    out = bytearray()
    for by in range(y0, y0 + rows, v):
        for bx in range(0, width, h):
            out += bytes(sample(min(bx + i, width - 1), min(by + j, y0 + rows - 1), 0, 255)
                         for j in range(v) for i in range(h))
            out += bytes((sample(bx, by, 1, 255), sample(bx, by, 2, 255)))
    return bytes(out)


def write_tiff(path, width, height, photometric, bits, samples, extra=None, planar=1, palette=None,
               rows_per_strip=8, pages=1, declared=None, subsampling=None):
    """An uncompressed little-endian TIFF of `pages` pages of the test picture.

    extra: the ExtraSamples value of the last sample (1 associated, 2
    unassociated alpha). declared: (width, height) the header states instead
    of the size written (a file that lies). subsampling: (h, v) of an 8-bit
    YCbCr page (photometric 6, 3 samples), written as YCbCrSubSampling;
    "default" writes the data 2x2 and leaves the tag out."""
    top = (1 << bits) - 1
    ifds = []
    data = bytearray(b"II*\0\0\0\0\0")
    for page in range(pages):
        planes = samples if planar == 2 else 1
        strips = []
        for plane in range(planes):
            for y0 in range(0, height, rows_per_strip):
                if subsampling is not None:
                    strips.append(ycbcr_strip(width, y0, min(rows_per_strip, height - y0),
                                              (2, 2) if subsampling == "default" else subsampling))
                    continue
                strip = bytearray()
                for y in range(y0, min(height, y0 + rows_per_strip)):
                    vals = stored_row(width, y + page, bits, samples, extra)
                    if planar == 2:
                        vals = vals[plane::samples]
                    strip += pack_row(vals, bits)
                strips.append(bytes(strip))
        offsets = []
        for strip in strips:
            offsets.append(len(data))
            data += strip
            if len(data) % 2:
                data += b"\0"
        tags = []
        w, h = declared or (width, height)
        tags.append((256, 4, [w]))
        tags.append((257, 4, [h]))
        tags.append((258, 3, [bits] * samples))
        tags.append((259, 3, [1]))
        tags.append((262, 3, [photometric]))
        tags.append((273, 4, offsets))
        tags.append((277, 3, [samples]))
        tags.append((278, 4, [rows_per_strip]))
        tags.append((279, 4, [len(s) for s in strips]))
        tags.append((284, 3, [planar]))
        if palette is not None:
            tags.append((320, 3, palette))
        if extra is not None:
            tags.append((338, 3, [extra]))
        if subsampling not in (None, "default"):
            tags.append((530, 3, list(subsampling)))
        ifds.append(tags)
    # The directories after the data, chained.
    positions = []
    for tags in ifds:
        extra_data = bytearray()
        base = len(data) + 2 + 12 * len(tags) + 4
        entries = bytearray()
        for tag, kind, values in sorted(tags):
            fmt = "H" if kind == 3 else "I"
            payload = struct.pack("<%d%s" % (len(values), fmt), *values)
            if len(payload) <= 4:
                entries += struct.pack("<HHI", tag, kind, len(values)) + payload.ljust(4, b"\0")
            else:
                entries += struct.pack("<HHII", tag, kind, len(values), base + len(extra_data))
                extra_data += payload
                if len(extra_data) % 2:
                    extra_data += b"\0"
        positions.append(len(data))
        data += struct.pack("<H", len(tags)) + entries + b"\0\0\0\0" + extra_data
    struct.pack_into("<I", data, 4, positions[0])
    for a, b in zip(positions, positions[1:]):
        count = struct.unpack_from("<H", data, a)[0]
        struct.pack_into("<I", data, a + 2 + 12 * count, b)
    with open(path, "wb") as f:
        f.write(data)


GREY_PALETTE = [v * 257 for v in range(16)] * 3          # 16 greys (not spread: values 0..15)
COLOUR_PALETTE = ([(i * 17) * 257 for i in range(16)] + [(255 - i * 13) * 257 for i in range(16)] +
                  [((i * 71) % 256) * 257 for i in range(16)])

# name, photometric, bits, samples, extra, planar, palette; tiffcp variants
TIFF_KINDS = [
    ("bilevel min-is-white", 0, 1, 1, None, 1, None, [[], ["-c", "g4"], ["-c", "g3"], ["-c", "packbits"],
                                                       ["-t", "-w", "16", "-l", "16", "-c", "g4"]]),
    ("bilevel min-is-black", 1, 1, 1, None, 1, None, [[], ["-c", "g4"], ["-c", "lzw"]]),
    ("grey 2-bit", 1, 2, 1, None, 1, None, [[], ["-c", "zip"]]),
    ("grey 4-bit min-is-white", 0, 4, 1, None, 1, None, [[], ["-c", "lzw"]]),
    ("grey 8-bit", 1, 8, 1, None, 1, None, [[], ["-c", "lzw"], ["-c", "zip"], ["-c", "packbits"],
                                            ["-c", "jpeg", "-r", "16"], ["-t", "-w", "16", "-l", "16"]]),
    ("grey 8-bit min-is-white", 0, 8, 1, None, 1, None, [[], ["-c", "lzw"]]),
    ("grey 16-bit", 1, 16, 1, None, 1, None, [[], ["-c", "zip"], ["-t", "-w", "32", "-l", "16"]]),
    ("grey+alpha 8-bit", 1, 8, 2, 2, 1, None, [[], ["-c", "lzw"]]),
    ("rgb 8-bit", 2, 8, 3, None, 1, None, [[], ["-c", "lzw"], ["-c", "zip"], ["-c", "packbits"],
                                           ["-c", "jpeg", "-r", "16"], ["-p", "separate"],
                                           ["-p", "separate", "-c", "lzw"], ["-t", "-w", "16", "-l", "16"],
                                           ["-t", "-w", "16", "-l", "32", "-p", "separate", "-c", "zip"]]),
    ("rgb 16-bit", 2, 16, 3, None, 1, None, [[], ["-c", "lzw"]]),
    ("rgb 16-bit separate planes", 2, 16, 3, None, 2, None, [[], ["-c", "zip"]]),
    ("rgba unassociated", 2, 8, 4, 2, 1, None, [[], ["-c", "zip"], ["-t", "-w", "16", "-l", "16"]]),
    ("rgba associated", 2, 8, 4, 1, 1, None, [[], ["-c", "lzw"]]),
    ("rgb 8-bit separate planes", 2, 8, 3, None, 2, None, [[], ["-c", "lzw"]]),
    ("palette 4-bit grey", 3, 4, 1, None, 1, GREY_PALETTE, [[], ["-c", "lzw"]]),
    ("palette 4-bit colour", 3, 4, 1, None, 1, COLOUR_PALETTE, [[], ["-c", "packbits"]]),
]


def expected_pnm(path):
    """The PNM of what zeljpeg should hand the encoder for the file, from
    Pillow's decode of it."""
    im = Image.open(path)
    im.load()
    mode = im.mode
    raw = im.tobytes()
    w, h = im.size
    if mode == "1":
        out = io.BytesIO()
        im.save(out, format="PPM")  # Pillow writes mode 1 as P4
        return out.getvalue()
    if mode in ("I;16", "I;16B", "I;16L", "I"):
        values = im.getdata()
        grey = bytes(v >> 8 for v in values)
        return b"P5\n%d %d\n255\n" % (w, h) + grey
    if mode == "L":
        return b"P5\n%d %d\n255\n" % (w, h) + raw
    if mode == "LA":
        g = bytes((raw[i] * raw[i + 1] + 255 * (255 - raw[i + 1]) + 127) // 255 for i in range(0, len(raw), 2))
        return b"P5\n%d %d\n255\n" % (w, h) + g
    if mode == "P":
        pal = im.getpalette()[: 3 * 256]
        entries = [tuple(pal[3 * i: 3 * i + 3]) for i in range(len(pal) // 3)]
        used = set(raw)
        if all(entries[i][0] == entries[i][1] == entries[i][2] for i in used):
            return b"P5\n%d %d\n255\n" % (w, h) + bytes(entries[i][0] for i in raw)
        return b"P6\n%d %d\n255\n" % (w, h) + b"".join(bytes(entries[i]) for i in raw)
    if mode == "RGB":
        return b"P6\n%d %d\n255\n" % (w, h) + raw
    if mode in ("RGBA", "RGBa"):
        out = bytearray()
        for i in range(0, len(raw), 4):
            a = raw[i + 3]
            for k in range(3):
                c = raw[i + k]
                out.append(min(255, c + 255 - a) if mode == "RGBa" else (c * a + 255 * (255 - a) + 127) // 255)
        return b"P6\n%d %d\n255\n" % (w, h) + bytes(out)
    raise ValueError("Pillow mode " + mode)


def same_as_pnm(label, image, d, options=(), pnm=None):
    """zeljpeg gives the file the JPEG it gives the PNM of Pillow's decode
    (or the PNM given)."""
    if pnm is None:
        try:
            pnm = expected_pnm(os.path.join(d, image))
        except Exception as e:  # Pillow cannot decode this kind: no oracle
            check(False, label, f"Pillow cannot decode {image}: {e}")
            return
    with open(os.path.join(d, "expected.pnm"), "wb") as f:
        f.write(pnm)
    opts = ["-f", "--strip-metadata", "-s", "444", "-q", "90"] + list(options)
    s1, _, e1 = run(opts + [image, "-o", "got.jpg"], d)
    s2, _, e2 = run(opts + ["expected.pnm", "-o", "want.jpg"], d)
    if s1 != 0 or s2 != 0:
        check(False, label, f"exit {s1}/{s2}: {e1}{e2}")
        return
    got = open(os.path.join(d, "got.jpg"), "rb").read()
    want = open(os.path.join(d, "want.jpg"), "rb").read()
    check(got == want, label, f"{len(got)} bytes against {len(want)} from the PNM")


# Kinds Pillow 9 decodes otherwise than libtiff: 16-bit separate planes
# (samples misplaced) and associated alpha (colours un-premultiplied, so
# rounded once more); for them the writer's samples are the only oracle.
PILLOW_MISREADS = ("rgb 16-bit separate planes", "rgba associated")


def tiff_kinds(d):
    width, height = 37, 29
    for name, photometric, bits, samples, extra, planar, palette, variants in TIFF_KINDS:
        base = os.path.join(d, "base.tif")
        write_tiff(base, width, height, photometric, bits, samples, extra, planar, palette)
        stored = expected_from_writer(width, height, photometric, bits, samples, extra, palette)
        for variant in variants:
            image = "in.tif"
            if variant:
                subprocess.run(["tiffcp"] + variant + [base, os.path.join(d, image)], check=True,
                               capture_output=True)
            else:
                shutil.copy(base, os.path.join(d, image))
            label = f"TIFF {name} {' '.join(variant) or 'uncompressed'}"
            if name not in PILLOW_MISREADS:
                same_as_pnm(label + " (Pillow)", image, d)
            if "jpeg" not in variant:  # lossless: the samples written come back
                same_as_pnm(label + " (samples written)", image, d, pnm=stored)
            if not variant:
                # Whole (progressive) and in strips of 5 rows: the same pixels.
                same_as_pnm(label + " progressive", image, d, ["-p"], pnm=stored)
                same_as_pnm(label + " strips of 5", image, d, ["--strips", "5"], pnm=stored)


def tiff_ycbcr(d):
    """Uncompressed YCbCr pages, which libtiff converts to RGB a strip at a
    time: the oracle is libtiff's own whole-page conversion (tiff2rgba), and
    the rows zeljpeg reads in strips of any height must be the same."""
    width, height = 37, 29
    for subsampling in ((1, 1), (2, 1), (2, 2), (4, 2), "default"):
        for rows_per_strip in (4, 8, 32):  # many strips, and one
            base = os.path.join(d, "ycbcr.tif")
            write_tiff(base, width, height, 6, 8, 3, rows_per_strip=rows_per_strip, subsampling=subsampling)
            rgb = os.path.join(d, "rgb.tif")
            subprocess.run(["tiff2rgba", "-n", "-c", "none", base, rgb], check=True, capture_output=True)
            pnm = expected_pnm(rgb)
            label = f"TIFF YCbCr {subsampling} subsampling, {rows_per_strip} rows a strip"
            same_as_pnm(label, "ycbcr.tif", d, pnm=pnm)
            for strip in ("1", "3", "5"):
                same_as_pnm(f"{label}, strips of {strip}", "ycbcr.tif", d, ["--strips", strip], pnm=pnm)
    # One strip whose RGB rows exceed the command's 64 MiB block: read in
    # blocks of whole rows of 2x2 data units, it must still be libtiff's
    # page. The data units are noise (any bytes are YCbCr samples).
    width, height = 4096, 4099
    units = random.Random(7).randbytes((width // 2) * ((height + 1) // 2) * 6)
    tags = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 1), (262, 3, 6), (273, 4, 8),
            (277, 3, 3), (278, 4, height), (279, 4, len(units)), (284, 3, 1)]
    ifd = struct.pack("<H", len(tags)) + b"".join(struct.pack("<HHI" + ("I" if k == 4 else "Hxx"), t, k, 1, v)
                                                  for t, k, v in tags) + b"\0\0\0\0"
    with open(os.path.join(d, "large.tif"), "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", 8 + len(units)) + units + ifd)
    subprocess.run(["tiff2rgba", "-n", "-c", "none", os.path.join(d, "large.tif"), rgb], check=True,
                   capture_output=True)
    large = expected_pnm(rgb)
    for options in ([], ["--strips", "7"]):
        same_as_pnm(f"TIFF YCbCr one strip of 4099 rows {' '.join(options) or 'whole'}", "large.tif", d,
                    options, pnm=large)
    # An Orientation tag changes no row, as on every other page: the rows
    # come as the file stores them, whole or in strips.
    subprocess.run(["tiffset", "-s", "274", "4", base], check=True, capture_output=True)
    for options in ([], ["--strips", "3"]):
        same_as_pnm(f"TIFF YCbCr bottom-up {' '.join(options) or 'whole'}", "ycbcr.tif", d, options, pnm=pnm)


def tiff_pages(d):
    write_tiff(os.path.join(d, "scan.tif"), 40, 24, 1, 8, 1, pages=3)
    status, out, err = run(["-f", "scan.tif"], d)
    check(status == 0, "3 pages", err)
    for page in (1, 2, 3):
        name = os.path.join(d, f"scan-{page}.jpg")
        check(os.path.exists(name), f"page {page} has its file", out.decode())
    check(not os.path.exists(os.path.join(d, "scan.jpg")), "a multi-page file writes no scan.jpg")
    # Each page is the picture of that page.
    for page in (1, 2, 3):
        shutil.copy(os.path.join(d, f"scan-{page}.jpg"), os.path.join(d, f"page-{page}.jpg"))
        im = Image.open(os.path.join(d, "scan.tif"))
        im.seek(page - 1)
        im.save(os.path.join(d, "page.pgm"))
        run(["-f", "page.pgm", "-o", "page.jpg"], d)
        check(open(os.path.join(d, "page.jpg"), "rb").read() == open(os.path.join(d, f"page-{page}.jpg"), "rb").read(),
              f"page {page} is the page's picture")
    for f in ("scan-1.jpg", "scan-2.jpg", "scan-3.jpg"):
        os.remove(os.path.join(d, f))
    status, out, err = run(["--page", "2", "scan.tif"], d)
    check(status == 0 and os.path.exists(os.path.join(d, "scan-2.jpg")) and
          not os.path.exists(os.path.join(d, "scan-1.jpg")), "--page 2 writes page 2 alone", err)
    status, out, err = run(["-f", "--page", "1,4", "scan.tif", "-o", "out.jpg"], d)
    check(status == 1 and "scan.tif: no page 4 (the file has 3)" in err and
          os.path.exists(os.path.join(d, "out-1.jpg")), "a page past the last fails alone", err)
    status, _, err = run(["--page", "2", "scan.tif", "-o", "-"], d)
    check(status == 0, "one page to standard output", err)
    status, _, err = run(["scan.tif", "-o", "-"], d)
    check(status == 2 and "has 3 pages (pick one with --page)" in err, "three pages to standard output", err)
    # --max-pixels applies to each page: a large second page fails alone.
    write_tiff(os.path.join(d, "one.tif"), 20, 10, 1, 8, 1)
    write_tiff(os.path.join(d, "two.tif"), 60, 50, 1, 8, 1)
    subprocess.run(["tiffcp", os.path.join(d, "one.tif"), os.path.join(d, "two.tif"), os.path.join(d, "mixed.tif")],
                   check=True)
    status, out, err = run(["-f", "--max-pixels", "1000", "mixed.tif"], d)
    check(status == 1 and os.path.exists(os.path.join(d, "mixed-1.jpg")) and
          not os.path.exists(os.path.join(d, "mixed-2.jpg")) and "--max-pixels" in err,
          "--max-pixels refuses the large page only", err)


def damaged_files(d):
    picture = Image.new("RGB", (64, 48))
    picture.putdata([(sample(x, y, 0, 255), sample(x, y, 1, 255), sample(x, y, 2, 255))
                     for y in range(48) for x in range(64)])
    picture.save(os.path.join(d, "good.jpg"), quality=90)
    picture.save(os.path.join(d, "good.webp"), quality=90)
    write_tiff(os.path.join(d, "raw.tif"), 64, 48, 2, 8, 3)
    subprocess.run(["tiffcp", "-c", "lzw", os.path.join(d, "raw.tif"), os.path.join(d, "good.tif")], check=True)
    # A header that declares 2^31 pixels over a few bytes of data.
    write_tiff(os.path.join(d, "huge.tif"), 8, 8, 1, 8, 1, declared=(46341, 46341))
    cases = []
    for name in ("good.jpg", "good.webp", "good.tif"):
        data = open(os.path.join(d, name), "rb").read()
        cases.append((f"{name} cut in half", name.replace("good", "cut"), data[: len(data) // 2]))
        # The headers damaged: tables, frame header, directory.
        corrupt = bytearray(data)
        for i in range(20, 60):
            corrupt[i] ^= 0x5A
        if name.endswith(".tif"):
            corrupt = bytearray(data)
            for i in range(len(data) // 2, len(data) - 16, 7):
                corrupt[i] ^= 0x5A
        cases.append((f"{name} corrupt", name.replace("good", "corrupt"), bytes(corrupt)))
    cases.append(("TIFF declaring 2^31 pixels", "huge.tif", open(os.path.join(d, "huge.tif"), "rb").read()))
    for label, name, data in cases:
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
        output = os.path.join(d, "damaged.jpg")
        if os.path.exists(output):
            os.remove(output)
        start = time.monotonic()
        status, out, err = run([name, "-o", "damaged.jpg"], d)
        lines = err.strip().splitlines()
        check(status == 1 and len(lines) == 1 and lines[0].startswith(f"zeljpeg: {name}: ") and
              not os.path.exists(output) and time.monotonic() - start < 10, label, f"exit {status}: {err}")
    status, _, err = run(["huge.tif", "-o", "damaged.jpg"], d)
    check("46341x46341 is 2147488281 pixels, more than the limit of 1073741824 (--max-pixels)" in err,
          "2^31 pixels named", err)


def jpeg_segments(data):
    """APP1 and APP2 payloads of a JPEG file, before its first scan."""
    found, at = [], 2
    while at + 4 <= len(data) and data[at] == 0xFF and data[at + 1] != 0xDA:
        length = struct.unpack(">H", data[at + 2: at + 4])[0]
        found.append((data[at + 1], data[at + 4: at + 2 + length]))
        at += 2 + length
    return found


def metadata_of(data):
    icc, exif, xmp = b"", b"", b""
    for marker, body in jpeg_segments(data):
        if marker == 0xE2 and body.startswith(b"ICC_PROFILE\0"):
            icc += body[14:]
        elif marker == 0xE1 and body.startswith(b"Exif\0\0"):
            exif = body[6:]
        elif marker == 0xE1 and body.startswith(b"http://ns.adobe.com/xap/1.0/\0"):
            xmp = body[29:]
    return icc, exif, xmp


def with_xmp_segment(jpeg, xmp):
    body = b"http://ns.adobe.com/xap/1.0/\0" + xmp
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + jpeg[2:]


ICC = bytes((i * 7) % 256 for i in range(70000))  # three APP2 segments
EXIF = b"MM\0*\0\0\0\x08\0\0\0\0\0\0"
XMP = b'<x:xmpmeta xmlns:x="adobe:ns:meta/"/>'


def metadata_carried(d):
    picture = Image.new("RGB", (48, 32), (200, 100, 50))
    # JPEG: ICC and EXIF by Pillow, XMP put in by hand.
    out = io.BytesIO()
    picture.save(out, format="JPEG", icc_profile=ICC, exif=b"Exif\0\0" + EXIF)
    with open(os.path.join(d, "meta.jpg"), "wb") as f:
        f.write(with_xmp_segment(out.getvalue(), XMP))
    # WebP: the three chunks by webpmux.
    picture.save(os.path.join(d, "plain.webp"), lossless=True)
    for name, data in (("icc.bin", ICC), ("exif.bin", b"Exif\0\0" + EXIF), ("xmp.bin", XMP)):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    step = "plain.webp"
    for kind, name in (("icc", "icc.bin"), ("exif", "exif.bin"), ("xmp", "xmp.bin")):
        subprocess.run(["webpmux", "-set", kind, name, step, "-o", f"with-{kind}.webp"], cwd=d, check=True,
                       capture_output=True)
        step = f"with-{kind}.webp"
    # TIFF: ICC and XMP tags by Pillow.
    picture.save(os.path.join(d, "meta.tif"), icc_profile=ICC, tiffinfo={700: XMP})
    for name, want in (("meta.jpg", (ICC, EXIF, XMP)), (step, (ICC, EXIF, XMP)), ("meta.tif", (ICC, b"", XMP))):
        status, _, err = run(["-f", name, "-o", "meta-out.jpg"], d)
        got = metadata_of(open(os.path.join(d, "meta-out.jpg"), "rb").read()) if status == 0 else None
        check(got == want, f"{name}: ICC, EXIF and XMP carried", f"exit {status} {err}")
        status, _, err = run(["-f", "--strip-metadata", name, "-o", "meta-out.jpg"], d)
        got = metadata_of(open(os.path.join(d, "meta-out.jpg"), "rb").read())
        check(got == (b"", b"", b""), f"{name}: --strip-metadata writes none", err)


def jpeg_and_webp(d):
    picture = Image.new("RGBA", (53, 41))
    picture.putdata([(sample(x, y, 0, 255), sample(x, y, 1, 255), sample(x, y, 2, 255), (x * 255) // 52)
                     for y in range(41) for x in range(53)])
    rgb = picture.convert("RGB")
    rgb.save(os.path.join(d, "baseline.jpg"), quality=85)
    rgb.save(os.path.join(d, "progressive.jpg"), quality=85, progressive=True)
    rgb.convert("L").save(os.path.join(d, "grey.jpg"), quality=85)
    for name in ("baseline.jpg", "progressive.jpg", "grey.jpg"):
        same_as_pnm(f"JPEG {name}", name, d)
        same_as_pnm(f"JPEG {name} strips of 3", name, d, ["--strips", "3"])
    picture.save(os.path.join(d, "alpha.webp"), lossless=True)
    rgb.save(os.path.join(d, "lossy.webp"), quality=80)
    picture.save(os.path.join(d, "picture.png"))
    subprocess.run(["cwebp", "-quiet", "-q", "75", "picture.png", "-o", "cwebp.webp"], cwd=d, check=True)
    for name in ("alpha.webp", "lossy.webp", "cwebp.webp"):
        same_as_pnm(f"WebP {name}", name, d)
    # Kinds refused with their name.
    rgb.convert("CMYK").save(os.path.join(d, "cmyk.jpg"))
    rgb.convert("CMYK").save(os.path.join(d, "cmyk.tif"))
    picture.save(os.path.join(d, "anim.gif"))
    for name, message in (("cmyk.jpg", "a CMYK JPEG: not supported"), ("cmyk.tif", "a CMYK TIFF: not supported"),
                          ("anim.gif", "a GIF image: not supported")):
        status, _, err = run([name, "-o", "refused.jpg"], d)
        check(status == 1 and f"zeljpeg: {name}: {message}" in err and
              not os.path.exists(os.path.join(d, "refused.jpg")), f"{name} refused", err)


def standard_input(d):
    write_tiff(os.path.join(d, "stdin.tif"), 30, 20, 2, 8, 3)
    Image.open(os.path.join(d, "stdin.tif")).save(os.path.join(d, "stdin.png"))
    Image.open(os.path.join(d, "stdin.tif")).save(os.path.join(d, "stdin.jpg"))
    Image.open(os.path.join(d, "stdin.tif")).save(os.path.join(d, "stdin.webp"))
    for name in ("stdin.tif", "stdin.png", "stdin.jpg", "stdin.webp"):
        data = open(os.path.join(d, name), "rb").read()
        run(["-f", name, "-o", "from-file.jpg"], d)
        want = open(os.path.join(d, "from-file.jpg"), "rb").read()
        status, out, err = run(["-f", "-", "-o", "from-stdin.jpg"], d, stdin=data)
        check(status == 0 and open(os.path.join(d, "from-stdin.jpg"), "rb").read() == want,
              f"{name} on standard input gives the file's bytes", err)
        status, out, err = run(["-", "-o", "-"], d, stdin=data)
        check(status == 0 and out == want, f"{name} from standard input to standard output", err)
    # A multi-page file on standard input: every page, named from -o.
    write_tiff(os.path.join(d, "pages.tif"), 30, 20, 1, 8, 1, pages=2)
    status, out, err = run(["-f", "-", "-o", "piped.jpg"], d, stdin=open(os.path.join(d, "pages.tif"), "rb").read())
    run(["-f", "pages.tif", "-o", "named.jpg"], d)
    check(status == 0 and all(open(os.path.join(d, f"piped-{p}.jpg"), "rb").read() ==
                              open(os.path.join(d, f"named-{p}.jpg"), "rb").read() for p in (1, 2)),
          "a 2-page TIFF on standard input gives the file's pages", err)
    status, _, err = run(["-"], d, stdin=b"")
    check(status == 2 and "needs an output name" in err, "- without -o is a usage error", err)
    status, _, err = run(["-", "-o", "x.jpg"], d, stdin=b"")
    check(status == 1 and "-: empty file" in err, "empty standard input", err)
    # --files-from: a list on standard input (CR LF and empty lines too), and
    # one in a file.
    for i, name in enumerate(("stdin.tif", "stdin.png", "stdin.webp")):
        shutil.copy(os.path.join(d, name), os.path.join(d, f"listed{i}{os.path.splitext(name)[1]}"))
    listing = b"listed0.tif\r\nlisted1.png\n\nlisted2.webp"
    status, out, err = run(["-f", "--files-from", "-", "-o", "by-stdin/"], d, stdin=listing)
    check(status == 0 and sorted(os.listdir(os.path.join(d, "by-stdin"))) == ["listed0.jpg", "listed1.jpg", "listed2.jpg"],
          "--files-from -", err)
    with open(os.path.join(d, "list.txt"), "wb") as f:
        f.write(listing + b"\nmissing.png\n")
    status, out, err = run(["-f", "--files-from", "list.txt", "-o", "by-file/"], d)
    check(status == 1 and b"4 files: 3 encoded, 1 failed" in out and "missing.png: no such file" in err,
          "--files-from FILE", err)


def collisions_and_sampling(d):
    write_tiff(os.path.join(d, "a.tif"), 30, 20, 2, 8, 3)
    os.makedirs(os.path.join(d, "other"), exist_ok=True)
    with open(os.path.join(d, "other", "a.tif"), "wb") as f:
        f.write(b"GIF89a not really")
    with open(os.path.join(d, "b.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n\0\0")
    os.makedirs(os.path.join(d, "again"), exist_ok=True)
    shutil.copy(os.path.join(d, "a.tif"), os.path.join(d, "again", "b.png"))
    status, _, err = run(["-f", "b.png", "again/b.png", "-o", "clash"], d)
    check(status == 1 and "again/b.png: output clash/b.jpg is also the output of an earlier input, b.png, "
          "which failed: truncated PNG file" in err, "a clash names the earlier failure", err)
    status, _, err = run(["-f", "a.tif", "other/a.tif", "-o", "clash"], d)
    check(status == 1 and "other/a.tif: output clash/a.jpg is also the output of an earlier input, a.tif\n" in err,
          "a clash names the earlier input", err)
    results = {}
    for name in ("420", "4:2:0", "2x2", "440", "4:4:0", "1x2", "444", "4:4:4", "1x1"):
        status, _, err = run(["-f", "-s", name, "a.tif", "-o", "s.jpg"], d)
        check(status == 0, f"-s {name}", err)
        results[name] = open(os.path.join(d, "s.jpg"), "rb").read()
    for group in (("420", "4:2:0", "2x2"), ("440", "4:4:0", "1x2"), ("444", "4:4:4", "1x1")):
        check(all(results[g] == results[group[0]] for g in group), f"-s {' '.join(group)} agree")
    check(len({results["420"], results["440"], results["444"]}) == 3, "the three samplings differ")


def main():
    with tempfile.TemporaryDirectory(prefix="zeljpeg-inputs-") as d:
        for part in (tiff_kinds, tiff_ycbcr, tiff_pages, damaged_files, metadata_carried, jpeg_and_webp, standard_input,
                     collisions_and_sampling):
            sub = os.path.join(d, part.__name__)
            os.makedirs(sub)
            part(sub)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
