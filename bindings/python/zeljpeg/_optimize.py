"""The optimizer library (ZelJpegOptimize): a finished stream coded again
with Huffman tables made from its own symbol counts, for optimize=True; a
whole image coded straight to that stream where the library has the call
(ZelJpegOptimizeEncode)."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import List, Optional

from ._library import EncErrStream, PACKAGE_DIR, ZelJpegError, library_names, library_path
from ._library import load as load_encoder

# Result codes of ZelJpegOptimizeStream (ZelJpegOptimize.h).
OPTIMIZE_OK = 1
OPTIMIZE_ERR_ARGUMENT = 2
OPTIMIZE_ERR_STREAM = 3
OPTIMIZE_ERR_BUFFER_SIZE = 4
OPTIMIZE_ERR_MEMORY = 5

_OPTIMIZE_MESSAGES = {
    OPTIMIZE_ERR_ARGUMENT: "no stream given",
    OPTIMIZE_ERR_STREAM: "not a stream the optimizer takes (damaged, truncated or another coding)",
    OPTIMIZE_ERR_BUFFER_SIZE: "the output buffer is too small",
    OPTIMIZE_ERR_MEMORY: "out of memory",
}

OPTIMIZER_NAMES = library_names("ZelJpegOptimize")

_lib = None
_loading = threading.Lock()


def _candidates() -> List[str]:
    """ZELJPEG_OPTIMIZE_LIBRARY alone when set; else the package's own, the
    one beside the encoder library loaded, then the system's."""
    env = os.environ.get("ZELJPEG_OPTIMIZE_LIBRARY")
    if env:
        return [env]
    folders = [PACKAGE_DIR]
    load_encoder()
    loaded = library_path()
    if loaded and os.path.dirname(loaded):
        folders.append(os.path.dirname(os.path.abspath(loaded)))
    paths = [os.path.join(f, n) for f in folders for n in OPTIMIZER_NAMES]
    system = ctypes.util.find_library("ZelJpegOptimize")
    return [p for p in paths if os.path.exists(p)] + [system or OPTIMIZER_NAMES[0]]


def load():
    """The optimizer library, loaded on first use; OSError naming what was
    tried where it is missing."""
    global _lib
    if _lib is not None:
        return _lib
    with _loading:
        if _lib is not None:
            return _lib
        loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
        errors = []
        for path in _candidates():
            try:
                lib = loader(path)
            except OSError as e:
                errors.append("%s (%s)" % (path, e))
                continue
            u8_p = ctypes.POINTER(ctypes.c_uint8)
            lib.ZelJpegOptimizeStream.restype = ctypes.c_int32
            lib.ZelJpegOptimizeStream.argtypes = [ctypes.c_char_p, ctypes.c_size_t,
                                                  ctypes.POINTER(u8_p),
                                                  ctypes.POINTER(ctypes.c_size_t)]
            lib.ZelJpegOptimizeFree.restype = None
            lib.ZelJpegOptimizeFree.argtypes = [u8_p]
            if hasattr(lib, "ZelJpegOptimizeEncode"):
                lib.ZelJpegOptimizeEncode.restype = ctypes.c_int32
                lib.ZelJpegOptimizeEncode.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                                      ctypes.POINTER(u8_p),
                                                      ctypes.POINTER(ctypes.c_size_t)]
            _lib = lib
            return lib
    raise OSError("optimize=True needs the optimizer library %s, which cannot be loaded: tried %s; "
                  "it comes in the wheel beside the encoder library (CMake builds it as the "
                  "target ZelJpegOptimize), or set ZELJPEG_OPTIMIZE_LIBRARY to its path"
                  % (OPTIMIZER_NAMES[0], "; ".join(errors)))


def call(stream: bytes, capacity: Optional[int] = None):
    """ZelJpegOptimizeStream on `stream`: (result code, bytes or None, size).
    capacity None lets the library allocate the output; a number passes a
    buffer of that many bytes."""
    lib = load()
    u8_p = ctypes.POINTER(ctypes.c_uint8)
    if capacity is None:
        out = u8_p()
        size = ctypes.c_size_t(0)
        code = lib.ZelJpegOptimizeStream(stream, len(stream), ctypes.byref(out), ctypes.byref(size))
        if code != OPTIMIZE_OK:
            return code, None, size.value
        try:
            return code, ctypes.string_at(out, size.value), size.value
        finally:
            lib.ZelJpegOptimizeFree(out)
    buffer = (ctypes.c_uint8 * max(capacity, 1))()
    out = ctypes.cast(buffer, u8_p)
    size = ctypes.c_size_t(capacity)
    code = lib.ZelJpegOptimizeStream(stream, len(stream), ctypes.byref(out), ctypes.byref(size))
    if code != OPTIMIZE_OK:
        return code, None, size.value
    return code, ctypes.string_at(buffer, size.value), size.value


def optimized(stream: bytes) -> bytes:
    """The stream coded again with its own Huffman tables."""
    code, data, _ = call(stream)
    if code == OPTIMIZE_OK and data is not None:
        return data
    detail = "cannot optimize the stream: " + _OPTIMIZE_MESSAGES.get(code, "result %d" % code)
    raise ZelJpegError(EncErrStream, detail)


def can_encode() -> bool:
    """The library loaded has ZelJpegOptimizeEncode (an older one only
    re-codes streams)."""
    return hasattr(load(), "ZelJpegOptimizeEncode")


def encode(image, handle_ptr):
    """ZelJpegOptimizeEncode on a SourceImage with every row
    and a handle read for its parameters: (result code, bytes or None). The
    code is OPTIMIZE_OK, OPTIMIZE_ERR_MEMORY, or the EncErr... code the
    encoder gives the same records."""
    lib = load()
    u8_p = ctypes.POINTER(ctypes.c_uint8)
    out = u8_p()
    size = ctypes.c_size_t(0)
    code = lib.ZelJpegOptimizeEncode(ctypes.addressof(image),
                                     ctypes.cast(handle_ptr, ctypes.c_void_p),
                                     ctypes.byref(out), ctypes.byref(size))
    if code != OPTIMIZE_OK:
        return code, None
    try:
        return code, ctypes.string_at(out, size.value)
    finally:
        lib.ZelJpegOptimizeFree(out)
