"""The library itself: its records, its six functions through ctypes, its
result codes, and where it is found."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Any, List, Optional, Tuple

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

# The codes that refuse what the caller gave, as against a failure of the
# run (memory, room, a file).
_PARAMETER_CODES = (EncErrImageLayout, EncErrNoPixels, EncErrBitDepth, EncErrBadParameter,
                    EncErrUnsupported)


def result_message(code: int) -> str:
    """The readable text of a result code."""
    return _MESSAGES.get(code, "unknown result code")


class ZelJpegError(Exception):
    """A refused or failed call: code is the library's result code."""

    code: int
    message: str

    def __init__(self, code: int, detail: Optional[str] = None) -> None:
        self.code = code
        self.message = result_message(code) if detail is None else detail
        super().__init__(self.message if detail is None else
                         "%s (result %d: %s)" % (detail, code, result_message(code)))


class ZelJpegValueError(ZelJpegError, ValueError):
    """A parameter or a layout refused, by the library or before it: both a
    ZelJpegError with the library's code and a ValueError."""


def error(code: int, detail: Optional[str] = None) -> ZelJpegError:
    """The exception of a result code: a ZelJpegValueError for a refusal."""
    cls = ZelJpegValueError if code in _PARAMETER_CODES else ZelJpegError
    return cls(code, detail)


def refused(detail: str, code: int = EncErrBadParameter) -> ZelJpegValueError:
    """A parameter the binding refuses before calling the library."""
    return ZelJpegValueError(code, detail)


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


MODE_WHOLE_IMAGE = 0
MODE_STRIPS = 2
U32_MAX = 0xFFFFFFFF

# Bytes a row of `width` pixels takes, and samples a pixel, by format.
LAYOUT = {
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

GREY_FORMATS = (PixelFormat.GREY, PixelFormat.BILEVEL, PixelFormat.BILEVEL_INVERTED)


class SourceImage(ctypes.Structure):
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


class JpegHandle(ctypes.Structure):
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
        ("lineStore", ctypes.POINTER(SourceImage)),
        ("carryBitCount", ctypes.c_uint8),
        ("carryByte", ctypes.c_uint8),
        ("carryDc", ctypes.c_int32 * 3),
    ]


# The packed layouts of both word sizes: 44 and 138 bytes with 4-byte
# addresses, 48 and 202 with 8-byte ones.
assert ctypes.sizeof(SourceImage) == 40 + ctypes.sizeof(ctypes.c_void_p)
assert ctypes.sizeof(JpegHandle) == 74 + 16 * ctypes.sizeof(ctypes.c_void_p)

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def library_names(base: str) -> List[str]:
    """The file names of the shared library `base` on this platform, the
    first the one to name in messages."""
    if sys.platform == "win32":
        return [base + ".dll"]
    if sys.platform == "darwin":
        return ["lib%s.dylib" % base]
    return ["lib%s.so" % base, "lib%s.so.1" % base]


LIBRARY_NAMES = library_names("ZelJpegEncoder")

_lib = None
_lib_path: Optional[str] = None
_loading = threading.Lock()


def _candidates() -> Tuple[List[str], bool]:
    """The paths to try in order, and whether they come from ZELJPEG_LIBRARY."""
    env = os.environ.get("ZELJPEG_LIBRARY")
    if env:
        return [env], True
    inside = [os.path.join(PACKAGE_DIR, n) for n in LIBRARY_NAMES]
    system = ctypes.util.find_library("ZelJpegEncoder")
    return [p for p in inside if os.path.exists(p)] + [system or LIBRARY_NAMES[0]], False


def _declare(lib) -> None:
    handle_p = ctypes.POINTER(JpegHandle)
    image_p = ctypes.POINTER(SourceImage)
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


def _platform_tag() -> str:
    if sys.platform == "win32":
        return "win_amd64" if ctypes.sizeof(ctypes.c_void_p) == 8 else "win32"
    import sysconfig
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def load():
    """The library, loaded on first use (once, whichever thread asks first)."""
    global _lib, _lib_path
    if _lib is not None:
        return _lib
    with _loading:
        if _lib is not None:
            return _lib
        # stdcall on 32-bit Windows (the DLL's exports), the C convention
        # everywhere else; errno kept for the file calls.
        loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
        paths, from_env = _candidates()
        errors = []
        for path in paths:
            try:
                lib = loader(path, use_errno=True)
            except OSError as e:
                errors.append("%s (%s)" % (path, e))
                continue
            _declare(lib)
            _lib, _lib_path = lib, path
            return lib
    if from_env:
        fix = "ZELJPEG_LIBRARY names a file that cannot be loaded: point it at the library " \
              "(%s) or unset it to use the one inside the package" % LIBRARY_NAMES[0]
    else:
        fix = ("the package holds no library for this platform (%s looked in %s): install a wheel "
               "for %s (scripts/build-python-wheels.sh writes them), or install from the source "
               "tree (pip install --no-build-isolation ./bindings/python builds it with CMake), "
               "or set ZELJPEG_LIBRARY to the library's path"
               % (" or ".join(LIBRARY_NAMES), PACKAGE_DIR, _platform_tag()))
    raise OSError("cannot load ZelJpegEncoder: tried %s; %s" % ("; ".join(errors), fix))


def _c_runtime_errno():
    """errno of the C runtime the library uses, where it is not Python's:
    the Windows DLLs link msvcrt.dll, whose errno ctypes does not see."""
    if sys.platform != "win32":
        return None
    try:
        get = ctypes.cdll.msvcrt._errno
    except (OSError, AttributeError):
        return None
    get.restype = ctypes.POINTER(ctypes.c_int)
    return get


_runtime_errno = _c_runtime_errno()


def clear_errno() -> None:
    """errno set to 0 before a library call on this thread."""
    if _runtime_errno is not None:
        _runtime_errno().contents.value = 0
    ctypes.set_errno(0)


def last_errno() -> int:
    """errno as the library's last call on this thread left it."""
    if _runtime_errno is not None:
        return _runtime_errno().contents.value or ctypes.get_errno()
    return ctypes.get_errno()


def library_path() -> Optional[str]:
    """The path the library was loaded from (None before the first call)."""
    return _lib_path


def default_buffer_size(components: int, width: int, height: int) -> int:
    """ZelDefaultBufferSize of the C header."""
    size = ((components & 0xFFFFFFFF) + 1) * width * height + 65536
    return min(size, U32_MAX)


class Handle:
    """One library handle, freed with the object or on close()."""

    def __init__(self, width: int, height: int, quality: int, sampling_code: int,
                 components: int, progressive: bool, dpi: Tuple[int, int]) -> None:
        self.ptr: Any = None
        # ZELJPEG_SIMD as the library read it when it made the handle.
        self.simd: Optional[str] = os.environ.get("ZELJPEG_SIMD")
        # The buffer holds a stream of hold()'s, not one the library finished.
        self.held = False
        lib = load()
        self.lib = lib
        self.ptr = lib.ZelMallocJpeg(sampling_code, 8, components, quality,
                                     1 if progressive else 0, width, height, dpi[0], dpi[1])
        if not self.ptr:
            raise ZelJpegError(EncErrStream, "out of memory for a handle")

    def renew(self, width: int, height: int, quality: int, sampling_code: int,
              components: int, progressive: bool, dpi: Tuple[int, int], size: int) -> None:
        """Sets the handle up for its next image, which a whole-image call
        then codes in the memory the handle kept from its last one."""
        h = self.ptr.contents
        if self.held and h.buffer:
            # The file call that was to take hold()'s stream did not: the
            # library would go on after those bytes instead of starting anew.
            self.lib.ZelFreeStream(self.ptr)
        self.held = False
        h.samplingCode = sampling_code
        h.components = components
        h.quality = quality
        h.progression = 1 if progressive else 0
        h.width = width
        h.height = height
        h.xResolution = dpi[0]
        h.yResolution = dpi[1]
        h.linesEncoded = 0
        h.bufferSize = size

    def attach(self, size: int) -> None:
        self.ptr.contents.bufferSize = size
        if not self.lib.ZelMallocStream(self.ptr):
            raise ZelJpegError(EncErrStream,
                               "out of memory for an output buffer of %d bytes" % size)

    @property
    def record(self) -> JpegHandle:
        return self.ptr.contents

    def stream(self) -> bytes:
        h = self.ptr.contents
        if not h.buffer or h.bytesWritten <= 0:
            return b""
        return ctypes.string_at(h.buffer, h.bytesWritten)

    def hold(self, stream: bytes) -> None:
        """Makes `stream` the finished stream the handle holds, in a buffer
        of its own exactly that size: a file call with no further rows then
        writes it (the image is ended, so no pass follows it)."""
        if len(stream) > 0x7FFFFFFF:
            raise ZelJpegError(EncErrStream, "a stream of %d bytes is too long" % len(stream))
        self.attach(len(stream))
        ctypes.memmove(self.ptr.contents.buffer, stream, len(stream))
        self.ptr.contents.bytesWritten = len(stream)
        self.held = True

    def close(self) -> None:
        if self.ptr:
            self.lib.ZelFreeJpeg(self.ptr)
            self.ptr = None

    def __del__(self) -> None:
        self.close()


class _Kept(threading.local):
    handle: Optional[Handle] = None


_kept = _Kept()


def whole_image_handle(width: int, height: int, quality: int, sampling_code: int,
                       components: int, progressive: bool, dpi: Tuple[int, int],
                       size: int) -> Handle:
    """A handle for one whole image with a buffer of `size` bytes: the one
    this thread kept from its last call, so that its output buffer and
    working memory are not allocated and faulted in again, or a new one.
    Until give_back() the caller has it to itself (a call made meanwhile on
    the same thread, from a signal handler say, gets a handle of its own).
    The library picks the backend when a handle is made: a changed
    ZELJPEG_SIMD makes a new one."""
    handle, _kept.handle = _kept.handle, None
    if handle is not None and handle.simd != os.environ.get("ZELJPEG_SIMD"):
        handle.close()
        handle = None
    if handle is None:
        handle = Handle(width, height, quality, sampling_code, components, progressive, dpi)
    handle.renew(width, height, quality, sampling_code, components, progressive, dpi, size)
    return handle


def give_back(handle: Handle) -> None:
    """Keeps the handle for this thread's next call (its stream stays in it
    until then), or frees it when the thread keeps one already."""
    if _kept.handle is None and handle.ptr:
        _kept.handle = handle
    else:
        handle.close()
