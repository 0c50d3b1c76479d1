"""Pillow images as the command reads the same file: bilevel rows stay
bilevel, a palette of greys stays grey, other palettes become RGB, alpha
and transparency are composited over white, 16-bit samples are cut to
their high byte; the density (a PNG's pHYs in dots per metre, rounded as
the command rounds it) and the ICC profile, EXIF and XMP come along."""

from __future__ import annotations

from typing import Optional, Tuple

from ._library import EncErrBitDepth, PixelFormat, refused
from ._pixels import Pixels, from_array, from_buffer, over_white


def _density(image) -> Optional[Tuple[int, int]]:
    """The image's dots per inch as the command takes them, None when it
    gives none (or none the JPEG header can hold)."""
    dpi = image.info.get("dpi")
    if not dpi or len(dpi) != 2:
        return None
    out = []
    for d in dpi:
        try:
            d = float(d)
        except (TypeError, ValueError):
            return None
        # Pillow gives a density in dots per metre (PNG, BMP) as ppm * 0.0254:
        # the command rounds the ppm itself.
        ppm = round(d / 0.0254)
        if abs(ppm * 0.0254 - d) <= 1e-9 * max(1.0, d):
            n = (ppm * 254 + 5000) // 10000
        else:
            n = int(d + 0.5)
        if not 1 <= n <= 65535:
            return None
        out.append(n)
    return out[0], out[1]


def _metadata(image) -> dict:
    info = image.info
    found = {}
    if info.get("icc_profile"):
        found["icc_profile"] = bytes(info["icc_profile"])
    if info.get("exif"):
        found["exif"] = bytes(info["exif"])
    xmp = info.get("xmp") or info.get("XML:com.adobe.xmp")
    if xmp:
        found["xmp"] = xmp.encode("utf-8") if isinstance(xmp, str) else bytes(xmp)
    return found


def _transparency_alpha(array, key):
    """An alpha plane (0 where a pixel is the transparent colour, else 255)
    for an image with a tRNS colour."""
    import numpy as np
    if array.ndim == 2:
        hit = array == int(key)
    else:
        hit = np.all(array == np.asarray(key, dtype=array.dtype).reshape(1, 1, -1), axis=2)
    return np.where(hit, 0, 255).astype(np.uint8)[:, :, None]


def _sixteen_to_eight(image):
    import numpy as np
    values = np.asarray(image)
    if values.size and (values.min() < 0 or values.max() > 65535):
        raise refused("a Pillow image of mode %s with samples outside 0..65535" % image.mode,
                      EncErrBitDepth)
    return (values.astype(np.uint32) >> 8).astype(np.uint8)


def _rows(image):
    """The image's rows as an array or bilevel bytes, and its pixel format."""
    import numpy as np
    mode = image.mode
    transparency = image.info.get("transparency")
    if mode == "1" and transparency is None:
        return image.tobytes(), PixelFormat.BILEVEL
    if mode == "1":
        image, mode = image.convert("L"), "L"
    if mode == "P" or mode == "PA":
        palette = image.getpalette() or []
        grey = all(palette[i] == palette[i + 1] == palette[i + 2]
                   for i in range(0, len(palette) - 2, 3))
        has_alpha = mode == "PA" or transparency is not None
        rgba = np.asarray(image.convert("RGBA" if has_alpha else "RGB"))
        if has_alpha:
            rgba = over_white(rgba[:, :, :3], rgba[:, :, 3:])
        return (np.ascontiguousarray(rgba[:, :, 0]) if grey else rgba), \
            (PixelFormat.GREY if grey else PixelFormat.RGB)
    if mode in ("I;16", "I;16L", "I;16B", "I;16N", "I"):
        grey = _sixteen_to_eight(image)
        if transparency is not None:
            # The transparent grey is a 16-bit value: compare before the cut.
            alpha = _transparency_alpha(np.asarray(image), transparency)
            grey = over_white(grey, alpha[:, :, 0])
        return grey, PixelFormat.GREY
    if mode in ("L", "RGB") and transparency is not None and not isinstance(transparency, bytes):
        array = np.asarray(image)
        alpha = _transparency_alpha(array, transparency)
        if array.ndim == 2:
            return over_white(array, alpha[:, :, 0]), PixelFormat.GREY
        return over_white(array, alpha), PixelFormat.RGB
    if mode in ("L", "RGB"):
        return np.asarray(image), PixelFormat.GREY if mode == "L" else PixelFormat.RGB
    if mode == "LA":
        la = np.asarray(image)
        return over_white(la[:, :, 0], la[:, :, 1]), PixelFormat.GREY
    if mode in ("RGBA", "RGBa"):
        rgba = np.asarray(image.convert("RGBA") if mode == "RGBa" else image)
        return over_white(rgba[:, :, :3], rgba[:, :, 3:]), PixelFormat.RGB
    # CMYK, YCbCr, LAB, HSV, F and the rest: Pillow's own conversion.
    return np.asarray(image.convert("RGB")), PixelFormat.RGB


def from_pillow(image) -> Pixels:
    rows, fmt = _rows(image)
    if isinstance(rows, bytes):
        width, height = image.size
        pixels = from_buffer(rows, width, height, None, fmt, False)
    else:
        pixels = from_array(rows, fmt)
    pixels.dpi = _density(image)
    pixels.metadata = _metadata(image)
    return pixels
