"""ZelJpegEncoder for Python, through ctypes: no compiler needed.

    import numpy as np, zeljpeg
    rgb = np.zeros((480, 640, 3), np.uint8)          # H x W x 3, RGB
    jpeg = zeljpeg.encode(rgb, quality=90)            # bytes: SOI ... EOI
    zeljpeg.encode_to_file("out.jpg", rgb, sampling=444, progressive=True)
    zeljpeg.encode_to_file("out.jpg", PIL.Image.open("in.png"))  # as the command does

encode() takes a NumPy array of uint8 (any strides: a view that the library
cannot read in place is copied), a Pillow image, or any buffer with its
layout given. StripEncoder takes an image's rows a strip at a time, in
memory or straight to a file; convert_many() converts many files. Refusals
raise ZelJpegValueError (a ValueError and a ZelJpegError with the library's
result code), file failures OSError subclasses with errno and the path.

The library is the one inside the package (a wheel, or an install from the
source tree, carries it), else the file ZELJPEG_LIBRARY names, which
overrides it, else the system's own search.
"""

from ._batch import convert_file, convert_many
from ._encode import encode, encode_to_file
from ._library import (EncErrBadParameter, EncErrBitDepth, EncErrImageLayout, EncErrNoPixels,
                       EncErrStream, EncErrUnsupported, EncOk, PixelFormat, ZelJpegError,
                       ZelJpegValueError, default_buffer_size as _default_buffer_size,
                       library_path, result_message)  # noqa: F401 (_default_buffer_size)
from ._strips import StripEncoder

__version__ = "1.0.0"

__all__ = [
    "encode", "encode_to_file", "StripEncoder", "convert_many", "convert_file", "ZelJpegError",
    "ZelJpegValueError", "PixelFormat", "result_message", "library_path", "__version__",
    "EncOk", "EncErrStream", "EncErrImageLayout", "EncErrNoPixels", "EncErrBitDepth",
    "EncErrBadParameter", "EncErrUnsupported",
]
