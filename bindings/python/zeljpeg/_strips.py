"""An image's rows a strip at a time, in memory or straight to a file."""

from __future__ import annotations

import ctypes
import os
from typing import Any, Optional

from . import _options, _threads
from ._encode import file_error, fspath
from ._library import (EncErrBadParameter, EncErrImageLayout, EncErrStream, EncOk, GREY_FORMATS,
                       Handle, LAYOUT, MODE_STRIPS, PixelFormat, ZelJpegError, clear_errno,
                       default_buffer_size, error, last_errno, refused)
from ._pixels import describe, from_array, is_array, u32


class StripEncoder:
    """An image's rows a strip at a time, top to bottom (baseline only).

        with zeljpeg.StripEncoder(width, height, zeljpeg.PixelFormat.RGB, path="big.jpg") as enc:
            for strip in strips:            # arrays or buffers of whole rows
                enc.write(strip)
        # the file appears, complete, with the last row

    With path, every strip goes straight to the file (memory of a few
    strips); without, finish() gives the stream. threads as in encode(),
    for every strip.
    """

    def __init__(self, width: int, height: int, pixel_format: int = PixelFormat.RGB, *,
                 stride: Optional[int] = None, path=None, quality: int = 75,
                 sampling: _options.Sampling = 420, grey: bool = False,
                 components: Optional[int] = None, dpi: _options.Dpi = 72,
                 threads: _options.Threads = None, rows_per_call: int = 16,
                 buffer_size: int = 0) -> None:
        self._handle: Optional[Handle] = None
        if pixel_format not in LAYOUT:
            raise refused("unknown pixel format %r" % (pixel_format,), EncErrImageLayout)
        u32("width", width)
        u32("height", height, 1)
        row_bytes = LAYOUT[pixel_format][0](width)
        self._stride = row_bytes if stride is None else u32("stride", stride)
        self._row_bytes = row_bytes
        self._width, self._height, self._format = width, height, pixel_format
        if components is None:
            components = 1 if grey or pixel_format in GREY_FORMATS else 3
        elif components not in (1, 3):
            raise refused("components must be 1 (grey) or 3 (colour), not %r" % (components,))
        self._threads = _options.threads(threads)
        self._path = None if path is None else fspath(path)
        self._handle = Handle(width, height, _options.quality(quality),
                              _options.sampling_code(sampling), components, False,
                              _options.dpi(dpi))
        if buffer_size == 0:
            # One call codes its own rows and the 15 at most held back.
            rows = height if path is None else min(rows_per_call + 16, height)
            buffer_size = default_buffer_size(components, width, rows)
        self._handle.attach(buffer_size)
        self._failed = False

    @property
    def rows_done(self) -> int:
        """Rows coded so far (the library codes 16 rows at a time)."""
        return self._handle.record.linesEncoded if self._handle and self._handle.ptr else 0

    def write(self, rows: Any, lines: Optional[int] = None) -> None:
        """Passes the next rows: an array of whole rows, or a buffer holding
        `lines` rows `stride` bytes apart."""
        if self._handle is None or self._handle.ptr is None:
            raise ZelJpegError(EncErrBadParameter, "the encoder is closed")
        if self._failed:
            raise ZelJpegError(EncErrStream, "an earlier strip failed")
        if is_array(rows):
            import numpy as np
            # The library takes every strip in the layout of the first: an
            # array strip is passed as contiguous rows.
            if self._stride != self._row_bytes:
                raise refused("array strips need the encoder's stride to be the rows' bytes",
                              EncErrImageLayout)
            p = from_array(np.ascontiguousarray(rows), self._format)
            if p.width != self._width or (lines is not None and lines != p.height):
                raise refused("the strip must be rows of %d pixels" % self._width,
                              EncErrImageLayout)
            lines = p.height
        else:
            if lines is None:
                n = memoryview(rows).nbytes
                lines = (n - self._row_bytes) // self._stride + 1 if n >= self._row_bytes else 0
            p = describe(rows, self._width, lines, self._stride, self._format, False)
        image = p.source(0, lines)
        image.height = self._height
        lib = self._handle.lib
        with _threads.holding(self._threads):
            clear_errno()
            if self._path is None:
                result = lib.ZelJpegEncoderToStr(ctypes.byref(image), self._handle.ptr,
                                                 MODE_STRIPS)
            else:
                result = lib.ZelJpegEncoderToFile(ctypes.byref(image), self._path,
                                                  self._handle.ptr, MODE_STRIPS)
            code = last_errno()
        if result != EncOk:
            self._failed = True
            if result == EncErrStream and self._path is not None and code:
                raise file_error(code, self._path)
            raise error(result)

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
            stream = self._handle.stream()  # type: ignore[union-attr]
            self.close()
            return stream
        self.close()
        return os.path.getsize(self._path)

    def close(self) -> None:
        """Frees the handle; an unfinished file is not left behind."""
        if self._handle is not None:
            self._handle.close()

    def __enter__(self) -> "StripEncoder":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
