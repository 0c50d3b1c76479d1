"""Whole images: to bytes, to a file by path, to a binary file object."""

from __future__ import annotations

import ctypes
import errno as errno_codes
import os
import sys
from typing import IO, Any, Optional, Union

from . import _metadata, _optimize, _options, _threads
from ._library import (EncErrStream, EncOk, GREY_FORMATS, Handle, MODE_WHOLE_IMAGE,
                       U32_MAX, ZelJpegError, clear_errno, default_buffer_size, error,
                       give_back, last_errno, refused, whole_image_handle)
from ._pixels import Pixels, describe

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def fspath(path) -> bytes:
    """The path as the library takes it: bytes in the system's encoding (the
    ANSI code page on Windows)."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        return path
    if sys.platform == "win32":
        try:
            return path.encode("mbcs", "strict")
        except UnicodeEncodeError:
            raise refused("the path %r cannot be written in the ANSI code page" % path) from None
    return os.fsencode(path)


class Settings:
    """The checked options of one call."""

    def __init__(self, pixels: Pixels, quality, sampling, grey, components, progressive, dpi,
                 threads, metadata: dict, keep_metadata: bool, optimize: bool = False) -> None:
        self.quality = _options.quality(quality)
        self.sampling = _options.sampling_code(sampling)
        if components is None:
            components = 1 if grey or pixels.pixel_format in GREY_FORMATS else 3
        elif components not in (1, 3) or (grey and components != 1):
            raise refused("components must be 1 (grey) or 3 (colour), not %r" % (components,))
        self.components = components
        self.progressive = bool(progressive)
        if dpi is None:
            dpi = pixels.dpi or (72, 72)
        self.dpi = _options.dpi(dpi)
        self.threads = _options.threads(threads)
        if keep_metadata:
            metadata = dict(_metadata.carried(pixels.metadata, metadata, "the image"), **{
                k: v for k, v in metadata.items() if v is not None})
        self.segments = _metadata.segments(**metadata)
        self.optimize = bool(optimize)
        if self.optimize:
            _optimize.load()  # a missing optimizer library is said before any work


def encode_whole(p: Pixels, s: Settings, buffer_size: int) -> Handle:
    """A handle holding the finished stream (this thread's kept one: give it
    back with give_back); the buffer doubles until the stream fits."""
    size = buffer_size or default_buffer_size(s.components, p.width, p.height)
    # Past this, a failure is not a matter of room (every coefficient at its
    # longest code, every byte stuffed).
    worst = p.width * p.height * 24 + (1 << 20)
    image = p.source(0, p.height)
    handle = whole_image_handle(p.width, p.height, s.quality, s.sampling, s.components,
                                s.progressive, s.dpi, size)
    try:
        while True:
            with _threads.holding(s.threads):
                result = handle.lib.ZelJpegEncoderToStr(ctypes.byref(image), handle.ptr,
                                                        MODE_WHOLE_IMAGE)
            if result == EncOk:
                return handle
            if result != EncErrStream or size > worst or size == U32_MAX:
                raise error(result)
            # The failed call kept no buffer: the next one makes it this size.
            size = min(size * 2, U32_MAX)
            handle.record.bufferSize = size
    except BaseException:
        give_back(handle)
        raise


def _finished(stream: bytes, s: Settings, optimized: bool = False) -> bytes:
    """The library's stream with its tables optimized when asked (unless it
    is `optimized` already), then the metadata segments after APP0 (as the
    C++ wrapper does it)."""
    if s.optimize and not optimized:
        stream = _optimize.optimized(stream)
    if s.segments:
        at = _metadata.position(stream)
        stream = stream[:at] + s.segments + stream[at:]
    return stream


def _encode_optimized(p: Pixels, s: Settings) -> Optional[bytes]:
    """The optimized stream coded straight from the image's coefficients
    (the bytes of the library's stream coded again), or None where the
    optimizer library has no such call."""
    if not _optimize.can_encode():
        return None
    handle = Handle(p.width, p.height, s.quality, s.sampling, s.components, s.progressive,
                    s.dpi)
    try:
        image = p.source(0, p.height)
        with _threads.holding(s.threads):
            code, data = _optimize.encode(image, handle.ptr)
    finally:
        handle.close()
    if code == _optimize.OPTIMIZE_ERR_MEMORY:
        raise ZelJpegError(EncErrStream, "out of memory while encoding")
    if code != EncOk or data is None:
        raise error(code)
    return data


def _stream(p: Pixels, s: Settings, buffer_size: int) -> bytes:
    if s.optimize:
        direct = _encode_optimized(p, s)
        if direct is not None:
            return _finished(direct, s, optimized=True)
    handle = encode_whole(p, s, buffer_size)
    try:
        stream = handle.stream()
    finally:
        give_back(handle)
    return _finished(stream, s)


def encode(pixels: Any, *, width: Optional[int] = None, height: Optional[int] = None,
           stride: Optional[int] = None, pixel_format: Optional[int] = None,
           bottom_up: bool = False, quality: int = 75, sampling: _options.Sampling = 420,
           grey: bool = False, progressive: bool = False, dpi: Optional[_options.Dpi] = None,
           threads: _options.Threads = None, icc_profile: Optional[bytes] = None,
           exif: Optional[bytes] = None, xmp: Optional[Union[bytes, str]] = None,
           comment: Optional[Union[bytes, str]] = None, keep_metadata: bool = True,
           components: Optional[int] = None, buffer_size: int = 0,
           optimize: bool = False) -> bytes:
    """Encodes a whole image; gives the JPEG stream as bytes.

    pixels: a NumPy uint8 array (H x W grey, H x W x 3 RGB, H x W x 4 RGBA
    and H x W x 2 grey and alpha, their alpha composited over white;
    pixel_format may say BGR, YCBCR, or RGBX/BGRX to ignore the fourth
    byte), a Pillow image (modes 1, L, LA, P, RGB, RGBA, I;16 and the rest
    through Pillow's RGB conversion), or any buffer with width, height,
    pixel_format (default RGB), stride (default: the row's bytes) and
    bottom_up (the first row in memory is the bottom row).

    quality 1..100; sampling 420, 440 or 444 (or "4:2:0", ...); grey codes
    one component; dpi a number or a pair (None: a Pillow image's own
    density, else 72); threads the most threads the call may use (None:
    ZELJPEG_THREADS as the environment has it; a number 1..256; "auto").
    icc_profile, exif, xmp and comment go into segments after APP0; a
    Pillow image's own ICC profile, EXIF and XMP are carried unless
    keep_metadata is False (given ones take their place).
    optimize codes the image with Huffman tables made for it (the optimizer
    library, ZelJpegOptimize, beside the encoder's, straight from the
    image's coefficients, coded again on one thread): the same pixels, a smaller file,
    the same bytes as the C++ wrapper's optimize_coding and `zeljpeg -O`.
    """
    p = describe(pixels, width, height, stride, pixel_format, bottom_up)
    s = Settings(p, quality, sampling, grey, components, progressive, dpi, threads,
                 dict(icc_profile=icc_profile, exif=exif, xmp=xmp, comment=comment), keep_metadata,
                 optimize)
    return _stream(p, s, buffer_size)


def file_error(code: int, path) -> OSError:
    """The OSError (FileNotFoundError, PermissionError, ...) of a failed
    write, with errno and the path."""
    if not code:
        code = errno_codes.EIO
    return OSError(code, os.strerror(code), os.fsdecode(path) if isinstance(path, bytes) else path)


def _write_new(path: bytes, data: bytes) -> None:
    """Writes data to a file that must not exist yet: made unnamed in its
    directory and given its name only once complete (where the system has
    unnamed files), so that nothing is left on failure and an existing file
    is never replaced (FileExistsError)."""
    directory = os.path.dirname(path) or b"."
    fd = -1
    tmpfile = getattr(os, "O_TMPFILE", 0)
    if tmpfile:
        try:
            fd = os.open(directory, tmpfile | os.O_WRONLY | getattr(os, "O_CLOEXEC", 0), 0o666)
        except OSError as e:
            if e.errno not in (errno_codes.EOPNOTSUPP, errno_codes.EISDIR, errno_codes.EINVAL):
                raise file_error(e.errno, path) from None
    named = fd < 0
    if named:
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
        try:
            fd = os.open(path, flags, 0o666)
        except OSError as e:
            raise file_error(e.errno, path) from None
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
        if not named:
            # linkat(AT_SYMLINK_FOLLOW) through /proc names the unnamed file
            # (os.link without a directory descriptor would call link()).
            proc = os.open("/proc/self/fd", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
            try:
                os.link(str(fd), path, src_dir_fd=proc, follow_symlinks=True)
            finally:
                os.close(proc)
    except OSError as e:
        os.close(fd)
        fd = -1
        if named:
            os.unlink(path)
        raise file_error(e.errno, path) from None
    finally:
        if fd >= 0:
            os.close(fd)


def _write_replacing(handle: Handle, p: Pixels, target: bytes) -> None:
    """The finished stream in the handle written to target by the library:
    replaced in one step once complete, nothing left on failure."""
    none = p.source(0, 0)
    clear_errno()
    result = handle.lib.ZelJpegEncoderToFile(ctypes.byref(none), target, handle.ptr,
                                             MODE_WHOLE_IMAGE)
    if result == EncErrStream:
        raise file_error(last_errno(), target)
    if result != EncOk:
        raise error(result, "cannot write %s" % os.fsdecode(target))


def encode_to_file(path: Union[PathLike, IO[bytes]], pixels: Any, *,
                   width: Optional[int] = None, height: Optional[int] = None,
                   stride: Optional[int] = None, pixel_format: Optional[int] = None,
                   bottom_up: bool = False, quality: int = 75,
                   sampling: _options.Sampling = 420, grey: bool = False,
                   progressive: bool = False, dpi: Optional[_options.Dpi] = None,
                   threads: _options.Threads = None, icc_profile: Optional[bytes] = None,
                   exif: Optional[bytes] = None, xmp: Optional[Union[bytes, str]] = None,
                   comment: Optional[Union[bytes, str]] = None, keep_metadata: bool = True,
                   overwrite: bool = True, components: Optional[int] = None,
                   buffer_size: int = 0, optimize: bool = False) -> int:
    """Encodes like encode() and writes the stream; gives its size.

    path: a path (str, bytes, path-like) or a writable binary file object.
    A path is written whole or not at all: the file appears (or replaces
    the one there) in one step once complete, and nothing is left on
    failure; with overwrite=False an existing file is never replaced
    (FileExistsError). File failures raise OSError subclasses
    (FileNotFoundError, PermissionError, ...) with errno and the path.
    """
    p = describe(pixels, width, height, stride, pixel_format, bottom_up)
    s = Settings(p, quality, sampling, grey, components, progressive, dpi, threads,
                 dict(icc_profile=icc_profile, exif=exif, xmp=xmp, comment=comment), keep_metadata,
                 optimize)
    if hasattr(path, "write") and not isinstance(path, (str, bytes, os.PathLike)):
        stream = _stream(p, s, buffer_size)
        path.write(stream)  # type: ignore[union-attr]
        return len(stream)
    target = fspath(path)
    if not overwrite:
        stream = _stream(p, s, buffer_size)
        _write_new(target, stream)
        return len(stream)
    direct = _encode_optimized(p, s) if s.optimize else None
    if direct is not None:
        # Held by a handle of its own for the library's file call.
        handle = Handle(p.width, p.height, s.quality, s.sampling, s.components, s.progressive,
                        s.dpi)
    else:
        handle = encode_whole(p, s, buffer_size)
    try:
        if direct is not None:
            handle.hold(_finished(direct, s, optimized=True))
        elif s.segments or s.optimize:
            handle.hold(_finished(handle.stream(), s))
        size = handle.record.bytesWritten
        _write_replacing(handle, p, target)
        return size
    finally:
        give_back(handle)
