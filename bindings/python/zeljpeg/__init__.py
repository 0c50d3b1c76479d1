"""ZelJpegEncoder for Python, through ctypes: no compiler needed.

    import numpy as np, zeljpeg
    rgb = np.zeros((480, 640, 3), np.uint8)          # H x W x 3, RGB
    jpeg = zeljpeg.encode(rgb, quality=90)            # bytes: SOI ... EOI
    zeljpeg.encode_to_file("out.jpg", rgb, sampling=444, progressive=True)

encode() takes a NumPy array of uint8 (H x W grey, H x W x 3 RGB, H x W x 4
RGBX, any strides: a view that the library cannot read in place is copied)
or any buffer with its layout given (width, height, stride, pixel_format,
bottom_up). StripEncoder takes an image's rows a strip at a time, in memory
or straight to a file. Every failure raises ZelJpegError, whose code is the
library's result code (EncErrImageLayout, ...).

The library is loaded from the path in the environment variable
ZELJPEG_LIBRARY, else from beside this file (ZelJpegEncoder.dll on Windows,
libZelJpegEncoder.so elsewhere), else by the system's own search.
"""

import ctypes
import ctypes.util
import os
import sys

__all__ = [
    "encode", "encode_to_file", "StripEncoder", "ZelJpegError", "PixelFormat",
    "result_message", "library_path",
    "EncOk", "EncErrStream", "EncErrImageLayout", "EncErrNoPixels", "EncErrBitDepth",
    "EncErrBadParameter", "EncErrUnsupported",
]

# Result codes of the encode calls (bindings/result_codes.txt).
EncOk = 1
EncErrStream = 257
EncErrImageLayout = 513
EncErrNoPixels = 514
EncErrBitDepth = 515
EncErrBadParameter = 12289
EncErrUnsupported = 12290

_MESSAGES = {
    EncOk: "ok",
    EncErrStream: "output buffer too small, out of memory, or the file could not be written",
    EncErrImageLayout: "image layout does not fit the rows (size, stride, format or row order)",
    EncErrNoPixels: "no pixel rows given",
    EncErrBitDepth: "unsupported bits per sample",
    EncErrBadParameter: "bad parameter (sampling, size, or strips of a progressive or bottom-up image)",
    EncErrUnsupported: "unsupported precision, component count or progression",
}


def result_message(code):
    """The readable text of a result code."""
    return _MESSAGES.get(code, "unknown result code")


class ZelJpegError(Exception):
    """A refused or failed call: code is the library's result code."""

    def __init__(self, code, detail=None):
        self.code = code
        self.message = result_message(code) if detail is None else detail
        super().__init__(self.message if detail is None else
                         "%s (result %d: %s)" % (detail, code, result_message(code)))


class PixelFormat:
    """SourceImage.pixelFormat values."""
    BILEVEL = 0           # 1 bit a pixel, MSB first, 1 = white
    BILEVEL_INVERTED = 1  # 1 bit a pixel, MSB first, 0 = white
    GREY = 2
    RGB = 3
    BGR = 4
    PLANAR_RGB = 5        # per row: width R, width G, width B bytes
    PLANAR_BGR = 6
    RGBX = 7              # the fourth byte is ignored
    BGRX = 8
    YCBCR = 9


_SAMPLING = {420: 0x221111, 440: 0x222121, 444: 0x222222}
_MODE_WHOLE_IMAGE = 0
_MODE_STRIPS = 2

# Bytes a row of `width` pixels takes, and samples a pixel, by format.
_LAYOUT = {
    PixelFormat.BILEVEL: (lambda w: (w + 7) // 8, 1, 1),
    PixelFormat.BILEVEL_INVERTED: (lambda w: (w + 7) // 8, 1, 1),
    PixelFormat.GREY: (lambda w: w, 1, 8),
    PixelFormat.RGB: (lambda w: 3 * w, 3, 8),
    PixelFormat.BGR: (lambda w: 3 * w, 3, 8),
    PixelFormat.PLANAR_RGB: (lambda w: 3 * w, 3, 8),
    PixelFormat.PLANAR_BGR: (lambda w: 3 * w, 3, 8),
    PixelFormat.RGBX: (lambda w: 4 * w, 4, 8),
    PixelFormat.BGRX: (lambda w: 4 * w, 4, 8),
    PixelFormat.YCBCR: (lambda w: 3 * w, 3, 8),
}

_U32_MAX = 0xFFFFFFFF


class _SourceImage(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("pixels", ctypes.c_void_p),
        ("samplesPerPixel", ctypes.c_uint32),
        ("bitsPerSample", ctypes.c_uint32),
        ("pixelFormat", ctypes.c_uint32),
        ("topDown", ctypes.c_uint32),
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("lines", ctypes.c_uint32),
        ("rowStride", ctypes.c_uint32),
        ("xResolution", ctypes.c_uint32),
        ("yResolution", ctypes.c_uint32),
    ]


class _JpegHandle(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("samplingCode", ctypes.c_int32),
        ("precision", ctypes.c_uint32),
        ("components", ctypes.c_int32),
        ("quality", ctypes.c_int32),
        ("progression", ctypes.c_int32),
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("linesEncoded", ctypes.c_uint32),
        ("storeCapacity", ctypes.c_uint32),
        ("xResolution", ctypes.c_int32),
        ("yResolution", ctypes.c_int32),
        ("comment", ctypes.c_void_p),
        ("commentLength", ctypes.c_uint32),
        ("bufferSize", ctypes.c_uint32),
        ("buffer", ctypes.c_void_p),
        ("bytesWritten", ctypes.c_int32),
        ("scanDataStart", ctypes.c_void_p),
        ("scanDataLength", ctypes.c_int32),
        ("dqtPosition", ctypes.c_void_p * 4),
        ("dcTablePosition", ctypes.c_void_p * 4),
        ("acTablePosition", ctypes.c_void_p * 4),
        ("lineStore", ctypes.POINTER(_SourceImage)),
        ("carryBitCount", ctypes.c_uint8),
        ("carryByte", ctypes.c_uint8),
        ("carryDc", ctypes.c_int32 * 3),
    ]


# The packed layouts of both word sizes: 44 and 138 bytes with 4-byte
# addresses, 48 and 202 with 8-byte ones.
assert ctypes.sizeof(_SourceImage) == 40 + ctypes.sizeof(ctypes.c_void_p)
assert ctypes.sizeof(_JpegHandle) == 74 + 16 * ctypes.sizeof(ctypes.c_void_p)

_lib = None
library_path = None


def _candidates():
    env = os.environ.get("ZELJPEG_LIBRARY")
    if env:
        return [env], True
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.platform == "win32":
        names = ["ZelJpegEncoder.dll"]
    elif sys.platform == "darwin":
        names = ["libZelJpegEncoder.dylib"]
    else:
        names = ["libZelJpegEncoder.so", "libZelJpegEncoder.so.1"]
    found = [os.path.join(here, n) for n in names if os.path.exists(os.path.join(here, n))]
    system = ctypes.util.find_library("ZelJpegEncoder")
    return found + ([system] if system else names), False


def _load():
    """The library, loaded on first use."""
    global _lib, library_path
    if _lib is not None:
        return _lib
    loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
    paths, from_env = _candidates()
    errors = []
    for path in paths:
        try:
            lib = loader(path)
        except OSError as e:
            errors.append("%s: %s" % (path, e))
            continue
        handle_p = ctypes.POINTER(_JpegHandle)
        image_p = ctypes.POINTER(_SourceImage)
        lib.ZelMallocJpeg.restype = handle_p
        lib.ZelMallocJpeg.argtypes = [ctypes.c_int32, ctypes.c_uint32, ctypes.c_int32,
                                      ctypes.c_int32, ctypes.c_int32, ctypes.c_uint32,
                                      ctypes.c_uint32, ctypes.c_int32, ctypes.c_int32]
        lib.ZelMallocStream.restype = handle_p
        lib.ZelMallocStream.argtypes = [handle_p]
        lib.ZelFreeStream.restype = None
        lib.ZelFreeStream.argtypes = [handle_p]
        lib.ZelFreeJpeg.restype = None
        lib.ZelFreeJpeg.argtypes = [handle_p]
        lib.ZelJpegEncoderToStr.restype = ctypes.c_int32
        lib.ZelJpegEncoderToStr.argtypes = [image_p, handle_p, ctypes.c_int32]
        lib.ZelJpegEncoderToFile.restype = ctypes.c_int32
        lib.ZelJpegEncoderToFile.argtypes = [image_p, ctypes.c_char_p, handle_p, ctypes.c_int32]
        _lib, library_path = lib, path
        return lib
    where = "ZELJPEG_LIBRARY" if from_env else "beside the package or on the system's path"
    raise OSError("cannot load ZelJpegEncoder (%s): %s" % (where, "; ".join(errors)))


def _default_buffer_size(components, width, height):
    """ZelDefaultBufferSize of the C header."""
    size = ((components & 0xFFFFFFFF) + 1) * width * height + 65536
    return min(size, _U32_MAX)


def _sampling_code(sampling):
    if isinstance(sampling, str):
        sampling = sampling.replace(":", "")
        sampling = int(sampling) if sampling.isdigit() else sampling
    if sampling not in _SAMPLING:
        raise ValueError("sampling must be 420, 440 or 444, not %r" % (sampling,))
    return _SAMPLING[sampling]


def _u32(name, value, low=0):
    if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= _U32_MAX:
        raise ValueError("%s must be an integer from %d to %d, not %r" % (name, low, _U32_MAX, value))
    return value


class _Pixels:
    """The address and layout of the caller's rows, kept alive while in use."""

    def __init__(self, keep, address, size, width, height, stride, pixel_format, bottom_up):
        self.keep = keep            # the object that owns the memory
        self.address = address
        self.size = size            # bytes readable from address
        self.width = width
        self.height = height
        self.stride = stride
        self.pixel_format = pixel_format
        self.bottom_up = bottom_up


def _buffer_address(buffer):
    """(owner, address, size) of a contiguous buffer, copied when read-only."""
    if isinstance(buffer, bytes):
        return buffer, ctypes.cast(ctypes.c_char_p(buffer), ctypes.c_void_p).value or 0, len(buffer)
    view = memoryview(buffer)
    if not view.contiguous:
        raise ValueError("the buffer is not contiguous; pass a NumPy array or a copy")
    view = view.cast("B")
    if view.readonly:
        copy = bytearray(view)
        view = memoryview(copy)
    holder = (ctypes.c_char * len(view)).from_buffer(view) if len(view) else None
    return (view, holder), (ctypes.addressof(holder) if holder is not None else 0), len(view)


def _from_array(array, pixel_format):
    import numpy as np
    if array.dtype != np.uint8:
        raise ValueError("the array's samples must be uint8, not %s" % array.dtype)
    if array.ndim == 2:
        formats = (PixelFormat.GREY,)
    elif array.ndim == 3 and array.shape[2] == 3:
        formats = (PixelFormat.RGB, PixelFormat.BGR, PixelFormat.YCBCR)
    elif array.ndim == 3 and array.shape[2] == 4:
        formats = (PixelFormat.RGBX, PixelFormat.BGRX)
    else:
        raise ValueError("the array must be H x W (grey), H x W x 3 or H x W x 4, not %s"
                         % (array.shape,))
    if pixel_format is None:
        pixel_format = formats[0]
    elif pixel_format not in formats:
        raise ValueError("pixel format %r does not fit an array of shape %s" % (pixel_format, array.shape))
    height, width = array.shape[0], array.shape[1]
    pixel_bytes = 1 if array.ndim == 2 else array.shape[2]
    # The library reads each row as contiguous pixels, rows any distance
    # apart: rows in reverse order are bottom-up rows, anything else that is
    # not laid out so is copied.
    in_place = (width <= 1 or array.strides[1] == pixel_bytes) and \
               (array.ndim == 2 or array.strides[2] == 1) and height > 0
    if not in_place:
        array = np.ascontiguousarray(array)
    row_stride = array.strides[0] if height > 1 else width * pixel_bytes
    bottom_up = row_stride < 0
    address = array.ctypes.data
    if bottom_up:
        row_stride = -row_stride
        address -= (height - 1) * row_stride
    size = (height - 1) * row_stride + width * pixel_bytes if height else 0
    return _Pixels(array, address, size, width, height, row_stride, pixel_format, bottom_up)


def _describe(pixels, width, height, stride, pixel_format, bottom_up):
    """The rows of an array, or of a buffer whose layout is given."""
    try:
        import numpy as np
        is_array = isinstance(pixels, np.ndarray)
    except ImportError:
        is_array = False
    if is_array and width is None and height is None and stride is None:
        if bottom_up:
            raise ValueError("bottom_up goes with a buffer; reverse the array's rows instead")
        return _from_array(pixels, pixel_format)
    if width is None or height is None:
        raise ValueError("a buffer needs width and height (and pixel_format, stride)")
    fmt = PixelFormat.RGB if pixel_format is None else pixel_format
    if fmt not in _LAYOUT:
        raise ValueError("unknown pixel format %r" % (fmt,))
    _u32("width", width)
    _u32("height", height)
    row_bytes = _LAYOUT[fmt][0](width)
    stride = row_bytes if stride is None else _u32("stride", stride)
    owner, address, size = _buffer_address(pixels)
    # The library cannot tell how much memory it was given: a buffer short
    # of the rows its layout describes is refused here.
    need = (height - 1) * stride + row_bytes if height > 0 and stride >= row_bytes else 0
    if size < need:
        raise ValueError("the buffer holds %d bytes; %d rows of stride %d need %d"
                         % (size, height, stride, need))
    return _Pixels(owner, address, size, width, height, stride, fmt, bool(bottom_up))


def _source(p, first_row, lines):
    _, samples, bits = _LAYOUT[p.pixel_format]
    image = _SourceImage()
    image.pixels = p.address + first_row * p.stride if p.address else None
    image.samplesPerPixel = samples
    image.bitsPerSample = bits
    image.pixelFormat = p.pixel_format
    image.topDown = 0 if p.bottom_up else 1
    image.width = p.width
    image.height = p.height
    image.lines = lines
    image.rowStride = p.stride
    return image


class _Handle:
    """One library handle, freed with the object or on close()."""

    def __init__(self, width, height, quality, sampling, components, progressive, dpi):
        self.ptr = None
        lib = _load()
        xdpi, ydpi = (dpi, dpi) if isinstance(dpi, int) else dpi
        for name, v in (("x dpi", xdpi), ("y dpi", ydpi)):
            if not isinstance(v, int) or not 1 <= v <= 65535:
                raise ValueError("%s must be 1 to 65535, not %r" % (name, v))
        if not isinstance(quality, int) or isinstance(quality, bool):
            raise ValueError("quality must be an integer, not %r" % (quality,))
        quality = max(-(1 << 31), min(quality, (1 << 31) - 1))
        if components not in (1, 3):
            raise ValueError("components must be 1 (grey) or 3 (colour), not %r" % (components,))
        self.lib = lib
        self.ptr = lib.ZelMallocJpeg(_sampling_code(sampling), 8, components, quality,
                                     1 if progressive else 0, width, height, xdpi, ydpi)
        if not self.ptr:
            raise ZelJpegError(EncErrStream, "out of memory for a handle")

    def attach(self, size):
        self.ptr.contents.bufferSize = size
        if not self.lib.ZelMallocStream(self.ptr):
            raise ZelJpegError(EncErrStream, "out of memory for an output buffer of %d bytes" % size)

    @property
    def record(self):
        return self.ptr.contents

    def stream(self):
        h = self.ptr.contents
        if not h.buffer or h.bytesWritten <= 0:
            return b""
        return ctypes.string_at(h.buffer, h.bytesWritten)

    def close(self):
        if self.ptr:
            self.lib.ZelFreeJpeg(self.ptr)
            self.ptr = None

    def __del__(self):
        self.close()


def _fspath(path):
    """The path as the library takes it: bytes in the system's encoding (the
    ANSI code page on Windows)."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        return path
    if sys.platform == "win32":
        try:
            return path.encode("mbcs", "strict")
        except UnicodeEncodeError:
            raise ValueError("the path %r cannot be written in the ANSI code page" % path)
    return os.fsencode(path)


def _encode_whole(p, quality, sampling, components, progressive, dpi, buffer_size):
    """A handle holding the finished stream; the buffer doubles until the
    stream fits."""
    if components is None:
        components = 1 if p.pixel_format in (PixelFormat.GREY, PixelFormat.BILEVEL,
                                              PixelFormat.BILEVEL_INVERTED) else 3
    size = buffer_size or _default_buffer_size(components, p.width, p.height)
    # Past this, a failure is not a matter of room (every coefficient at its
    # longest code, every byte stuffed).
    worst = p.width * p.height * 24 + (1 << 20)
    image = _source(p, 0, p.height)
    while True:
        handle = _Handle(p.width, p.height, quality, sampling, components, progressive, dpi)
        if p.height > 0:
            handle.attach(size)
        result = handle.lib.ZelJpegEncoderToStr(ctypes.byref(image), handle.ptr, _MODE_WHOLE_IMAGE)
        if result == EncOk:
            return handle
        handle.close()
        if result != EncErrStream or size > worst or size == _U32_MAX:
            raise ZelJpegError(result)
        size = min(size * 2, _U32_MAX)


def encode(pixels, *, width=None, height=None, stride=None, pixel_format=None, bottom_up=False,
           quality=75, sampling=420, progressive=False, components=None, dpi=72, buffer_size=0):
    """Encodes a whole image; gives the JPEG stream as bytes.

    pixels: a NumPy uint8 array (H x W grey, H x W x 3 RGB, H x W x 4 RGBX;
    pixel_format may say BGR, YCBCR or BGRX instead), or any buffer with
    width, height, pixel_format (default RGB), stride (default: the row's
    bytes) and bottom_up (the first row in memory is the bottom row).
    components: 1 codes grey, 3 colour (default: after the pixel format).
    """
    p = _describe(pixels, width, height, stride, pixel_format, bottom_up)
    handle = _encode_whole(p, quality, sampling, components, progressive, dpi, buffer_size)
    try:
        return handle.stream()
    finally:
        handle.close()


def encode_to_file(path, pixels, **options):
    """Encodes like encode() and writes the stream to path, which is
    replaced in one step once complete (nothing is left on failure). Gives
    the file's size."""
    p = _describe(pixels, options.pop("width", None), options.pop("height", None),
                  options.pop("stride", None), options.pop("pixel_format", None),
                  options.pop("bottom_up", False))
    allowed = {"quality", "sampling", "progressive", "components", "dpi", "buffer_size"}
    unknown = set(options) - allowed
    if unknown:
        raise TypeError("unknown option(s): %s" % ", ".join(sorted(unknown)))
    target = _fspath(path)
    handle = _encode_whole(p, options.get("quality", 75), options.get("sampling", 420),
                           options.get("components"), options.get("progressive", False),
                           options.get("dpi", 72), options.get("buffer_size", 0))
    try:
        size = handle.record.bytesWritten
        # The finished stream is in the handle: a call with no rows writes it.
        none = _source(p, 0, 0)
        result = handle.lib.ZelJpegEncoderToFile(ctypes.byref(none), target, handle.ptr,
                                                 _MODE_WHOLE_IMAGE)
        if result != EncOk:
            raise ZelJpegError(result, "cannot write %s" % os.fsdecode(target))
        return size
    finally:
        handle.close()


class StripEncoder:
    """An image's rows a strip at a time, top to bottom (baseline only).

        with zeljpeg.StripEncoder(width, height, zeljpeg.PixelFormat.RGB, path="big.jpg") as enc:
            for strip in strips:            # arrays or buffers of whole rows
                enc.write(strip)
        # the file appears, complete, with the last row

    With path, every strip goes straight to the file (memory of a few
    strips); without, finish() gives the stream.
    """

    def __init__(self, width, height, pixel_format=PixelFormat.RGB, *, stride=None, path=None,
                 quality=75, sampling=420, components=None, dpi=72, rows_per_call=16,
                 buffer_size=0):
        if pixel_format not in _LAYOUT:
            raise ValueError("unknown pixel format %r" % (pixel_format,))
        _u32("width", width)
        _u32("height", height, 1)
        row_bytes = _LAYOUT[pixel_format][0](width)
        self._stride = row_bytes if stride is None else _u32("stride", stride)
        self._row_bytes = row_bytes
        self._width, self._height, self._format = width, height, pixel_format
        if components is None:
            components = 1 if pixel_format in (PixelFormat.GREY, PixelFormat.BILEVEL,
                                                PixelFormat.BILEVEL_INVERTED) else 3
        self._path = None if path is None else _fspath(path)
        self._handle = _Handle(width, height, quality, sampling, components, False, dpi)
        if buffer_size == 0:
            # One call codes its own rows and the 15 at most held back.
            rows = height if path is None else min(rows_per_call + 16, height)
            buffer_size = _default_buffer_size(components, width, rows)
        self._handle.attach(buffer_size)
        self._failed = False

    @property
    def rows_done(self):
        """Rows coded so far (the library codes 16 rows at a time)."""
        return self._handle.record.linesEncoded if self._handle.ptr else 0

    def write(self, rows, lines=None):
        """Passes the next rows: an array of whole rows, or a buffer holding
        `lines` rows `stride` bytes apart."""
        if self._handle.ptr is None:
            raise ZelJpegError(EncErrBadParameter, "the encoder is closed")
        if self._failed:
            raise ZelJpegError(EncErrStream, "an earlier strip failed")
        if _is_array(rows):
            import numpy as np
            # The library takes every strip in the layout of the first: an
            # array strip is passed as contiguous rows.
            if self._stride != self._row_bytes:
                raise ValueError("array strips need the encoder's stride to be the rows' bytes")
            p = _from_array(np.ascontiguousarray(rows), self._format)
            if p.width != self._width or (lines is not None and lines != p.height):
                raise ValueError("the strip must be rows of %d pixels" % self._width)
            lines = p.height
        else:
            if lines is None:
                n = memoryview(rows).nbytes
                lines = (n - self._row_bytes) // self._stride + 1 if n >= self._row_bytes else 0
            p = _describe(rows, self._width, lines, self._stride, self._format, False)
        image = _source(p, 0, lines)
        image.height = self._height
        lib = self._handle.lib
        if self._path is None:
            result = lib.ZelJpegEncoderToStr(ctypes.byref(image), self._handle.ptr, _MODE_STRIPS)
        else:
            result = lib.ZelJpegEncoderToFile(ctypes.byref(image), self._path, self._handle.ptr,
                                              _MODE_STRIPS)
        if result != EncOk:
            self._failed = True
            raise ZelJpegError(result)

    def finish(self):
        """Ends the image: the stream (bytes) in memory, or the file's size.
        Raises unless every row went in."""
        if self._failed:
            raise ZelJpegError(EncErrStream, "an earlier strip failed")
        done = self.rows_done
        if done < self._height:
            raise ZelJpegError(EncErrImageLayout,
                               "image incomplete: %d of %d rows coded" % (done, self._height))
        if self._path is None:
            stream = self._handle.stream()
            self.close()
            return stream
        self.close()
        return os.path.getsize(self._path)

    def close(self):
        """Frees the handle; an unfinished file is not left behind."""
        if self._handle is not None:
            self._handle.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _is_array(obj):
    try:
        import numpy as np
    except ImportError:
        return False
    return isinstance(obj, np.ndarray)
