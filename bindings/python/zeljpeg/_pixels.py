"""What the caller gives, as rows the library reads: NumPy arrays (read in
place when their layout allows, copied when not), buffers with their
layout given, and Pillow images (in the command's way: alpha over white,
16 bits cut to their high byte, palettes expanded)."""

from __future__ import annotations

import ctypes
from typing import Any, Optional, Tuple

from ._library import (EncErrBitDepth, EncErrImageLayout, LAYOUT, PixelFormat, SourceImage,
                       U32_MAX, refused)


class Pixels:
    """The address and layout of the rows, kept alive while in use, with
    what a Pillow image brings besides (density, metadata)."""

    def __init__(self, keep: Any, address: int, size: int, width: int, height: int,
                 stride: int, pixel_format: int, bottom_up: bool) -> None:
        self.keep = keep            # the object that owns the memory
        self.address = address
        self.size = size            # bytes readable from address
        self.width = width
        self.height = height
        self.stride = stride
        self.pixel_format = pixel_format
        self.bottom_up = bottom_up
        self.dpi: Optional[Tuple[int, int]] = None      # the image's own density
        self.metadata: dict = {}    # icc_profile, exif, xmp of a Pillow image

    def source(self, first_row: int, lines: int) -> SourceImage:
        _, samples, bits = LAYOUT[self.pixel_format]
        image = SourceImage()
        image.pixels = self.address + first_row * self.stride if self.address else None
        image.samplesPerPixel = samples
        image.bitsPerSample = bits
        image.pixelFormat = self.pixel_format
        image.topDown = 0 if self.bottom_up else 1
        image.width = self.width
        image.height = self.height
        image.lines = lines
        image.rowStride = self.stride
        return image


def over_white(colour, alpha):
    """Colour samples (uint8, ... x C) composited over white by their alpha
    (uint8, ... x 1), rounded as the command rounds."""
    import numpy as np
    a = alpha.astype(np.uint32)
    out = (colour.astype(np.uint32) * a + 255 * (255 - a) + 127) // 255
    return out.astype(np.uint8)


def u32(name: str, value, low: int = 0) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= U32_MAX:
        raise refused("%s must be an integer from %d to %d, not %r" % (name, low, U32_MAX, value))
    return value


def _buffer_address(buffer) -> Tuple[Any, int, int]:
    """(owner, address, size) of a contiguous buffer, copied when read-only."""
    if isinstance(buffer, bytes):
        return buffer, ctypes.cast(ctypes.c_char_p(buffer), ctypes.c_void_p).value or 0, len(buffer)
    view = memoryview(buffer)
    if not view.contiguous:
        raise refused("the buffer is not contiguous; pass a NumPy array or a copy",
                      EncErrImageLayout)
    view = view.cast("B")
    if view.readonly:
        view = memoryview(bytearray(view))
    holder = (ctypes.c_char * len(view)).from_buffer(view) if len(view) else None
    return (view, holder), (ctypes.addressof(holder) if holder is not None else 0), len(view)


# Formats an array of each last dimension may be given, the first being
# what it is taken as by default; None composites the alpha over white.
_ARRAY_FORMATS = {
    None: (PixelFormat.GREY,),   # H x W
    1: (PixelFormat.GREY,),
    2: (PixelFormat.GREY,),      # grey and alpha, composited
    3: (PixelFormat.RGB, PixelFormat.BGR, PixelFormat.YCBCR),
    4: (None, PixelFormat.RGBX, PixelFormat.BGRX),
}


def _readable_in_place(array, pixel_bytes: int) -> bool:
    """True when the library can read the array where it is: each row's
    pixels side by side, the rows a whole row or more apart (up or down) at
    a distance the record's 32-bit stride holds."""
    height, width = array.shape[0], array.shape[1]
    if height == 0:
        return False
    if width > 1 and array.strides[1] != pixel_bytes:
        return False
    if array.ndim == 3 and array.shape[2] > 1 and array.strides[2] != 1:
        return False
    if height == 1:
        return True
    row = abs(array.strides[0])
    # A stride of zero (broadcast rows) or shorter than a row (a sliding
    # window) makes rows overlap; the library refuses both.
    return width * pixel_bytes <= row <= U32_MAX


def from_array(array, pixel_format: Optional[int]) -> Pixels:
    import numpy as np
    if array.dtype != np.uint8:
        raise refused("the array's samples must be uint8, not %s" % array.dtype, EncErrBitDepth)
    channels = array.shape[2] if array.ndim == 3 else None
    formats = _ARRAY_FORMATS.get(channels) if array.ndim in (2, 3) else None
    if formats is None:
        raise refused("the array must be H x W (grey), H x W x 1, H x W x 2 (grey and alpha), "
                      "H x W x 3 or H x W x 4 (RGBA), not %s" % (array.shape,), EncErrImageLayout)
    if pixel_format is None:
        pixel_format = formats[0]
    elif pixel_format not in formats:
        raise refused("pixel format %r does not fit an array of shape %s"
                      % (pixel_format, array.shape), EncErrImageLayout)
    if array.ndim == 3 and array.shape[2] == 2:
        array = over_white(array[:, :, 0], array[:, :, 1])
    elif array.ndim == 3 and array.shape[2] == 1:
        array = array[:, :, 0]
    elif pixel_format is None:
        array = over_white(array[:, :, :3], array[:, :, 3:])
        pixel_format = PixelFormat.RGB
    height, width = array.shape[0], array.shape[1]
    pixel_bytes = 1 if array.ndim == 2 else array.shape[2]
    if not _readable_in_place(array, pixel_bytes):
        array = np.ascontiguousarray(array)
    row_stride = array.strides[0] if height > 1 else width * pixel_bytes
    bottom_up = row_stride < 0
    address = array.ctypes.data
    if bottom_up:
        row_stride = -row_stride
        address -= (height - 1) * row_stride
    size = (height - 1) * row_stride + width * pixel_bytes if height else 0
    assert pixel_format is not None
    return Pixels(array, address, size, width, height, row_stride, pixel_format, bottom_up)


def from_buffer(pixels, width, height, stride, pixel_format, bottom_up) -> Pixels:
    if width is None or height is None:
        raise refused("a buffer needs width and height (and pixel_format, stride)",
                      EncErrImageLayout)
    fmt = PixelFormat.RGB if pixel_format is None else pixel_format
    if fmt not in LAYOUT:
        raise refused("unknown pixel format %r" % (fmt,), EncErrImageLayout)
    u32("width", width)
    u32("height", height)
    row_bytes = LAYOUT[fmt][0](width)
    stride = row_bytes if stride is None else u32("stride", stride)
    owner, address, size = _buffer_address(pixels)
    # The library cannot tell how much memory it was given: a buffer short
    # of the rows its layout describes is refused here.
    need = (height - 1) * stride + row_bytes if height > 0 and stride >= row_bytes else 0
    if size < need:
        raise refused("the buffer holds %d bytes; %d rows of stride %d need %d"
                      % (size, height, stride, need), EncErrImageLayout)
    return Pixels(owner, address, size, width, height, stride, fmt, bool(bottom_up))


def _is_pillow_image(obj) -> bool:
    module = type(obj).__module__ or ""
    return module.startswith("PIL.") and hasattr(obj, "mode") and hasattr(obj, "tobytes")


def is_array(obj) -> bool:
    try:
        import numpy as np
    except ImportError:
        return False
    return isinstance(obj, np.ndarray)


def describe(pixels, width=None, height=None, stride=None, pixel_format=None,
             bottom_up=False) -> Pixels:
    """The rows of an array, a Pillow image, or a buffer whose layout is given."""
    layout_given = width is not None or height is not None or stride is not None
    if not layout_given and (is_array(pixels) or _is_pillow_image(pixels)):
        if bottom_up:
            raise refused("bottom_up goes with a buffer; reverse the array's rows instead")
        if is_array(pixels):
            return from_array(pixels, pixel_format)
        if pixel_format is not None:
            raise refused("a Pillow image's format is its mode; pixel_format goes with arrays "
                          "and buffers")
        from ._pillow import from_pillow
        return from_pillow(pixels)
    return from_buffer(pixels, width, height, stride, pixel_format, bottom_up)
