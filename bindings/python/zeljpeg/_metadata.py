"""Metadata as segments after APP0 of the finished stream, in the C++
wrapper's order and form: APP1 Exif, APP1 XMP, APP2 ICC_PROFILE (in
numbered chunks), COM."""

from __future__ import annotations

import warnings
from typing import Optional

from ._library import refused

ICC_CHUNK_BYTES = 65519   # 65533 - "ICC_PROFILE\0", sequence, count
ICC_MAX_CHUNKS = 255
EXIF_MAX_BYTES = 65527    # 65533 - "Exif\0\0"
XMP_MAX_BYTES = 65504     # 65533 - the namespace and its zero
COMMENT_MAX_BYTES = 65533

_EXIF = b"Exif\0\0"
_XMP = b"http://ns.adobe.com/xap/1.0/\0"
_ICC = b"ICC_PROFILE\0"

# The most each part holds, by name.
LIMITS = {"icc_profile": ICC_CHUNK_BYTES * ICC_MAX_CHUNKS, "exif": EXIF_MAX_BYTES,
          "xmp": XMP_MAX_BYTES, "comment": COMMENT_MAX_BYTES}


def _segment(marker: int, ident: bytes, data: bytes) -> bytes:
    length = 2 + len(ident) + len(data)
    return bytes((0xFF, marker, length >> 8, length & 0xFF)) + ident + data


def _as_bytes(name: str, value) -> bytes:
    if isinstance(value, str):
        return value.encode("utf-8")
    try:
        return bytes(memoryview(value))
    except TypeError:
        raise refused("%s must be bytes or str, not %s" % (name, type(value).__name__)) from None


def _body(name: str, data: bytes) -> bytes:
    """The bytes of a part that go into its segments (EXIF without the
    header a caller may have given)."""
    return data[len(_EXIF):] if name == "exif" and data.startswith(_EXIF) else data


def carried(found: dict, given: dict, where: str) -> dict:
    """The parts of an image's own metadata (`found`) that are not given
    explicitly; a part larger than its segments hold is left out with a
    warning naming it, as the command does."""
    out = {}
    for name, data in found.items():
        if given.get(name) is not None:
            continue
        if len(_body(name, data)) > LIMITS[name]:
            warnings.warn("%s: the %s of %d bytes is left out (a JPEG holds %d)"
                          % (where, name.replace("_", " "), len(data), LIMITS[name]),
                          stacklevel=4)
            continue
        out[name] = data
    return out


def segments(icc_profile: Optional[bytes] = None, exif: Optional[bytes] = None,
             xmp: Optional[bytes] = None, comment: Optional[bytes] = None) -> bytes:
    """The segments of the parts given, in their order; a part larger than
    its segments hold is refused."""
    parts = {"icc_profile": icc_profile, "exif": exif, "xmp": xmp, "comment": comment}
    data = {k: _body(k, _as_bytes(k, v)) for k, v in parts.items() if v is not None}
    for name, value in data.items():
        if len(value) > LIMITS[name]:
            raise refused("the %s of %d bytes is larger than %d bytes"
                          % (name.replace("_", " "), len(value), LIMITS[name]))
    out = []
    if data.get("exif"):
        out.append(_segment(0xE1, _EXIF, data["exif"]))
    if data.get("xmp"):
        out.append(_segment(0xE1, _XMP, data["xmp"]))
    icc = data.get("icc_profile")
    if icc:
        chunks = (len(icc) + ICC_CHUNK_BYTES - 1) // ICC_CHUNK_BYTES
        for i in range(chunks):
            # Chunks are numbered from 1, each with the count.
            piece = icc[i * ICC_CHUNK_BYTES:(i + 1) * ICC_CHUNK_BYTES]
            out.append(_segment(0xE2, _ICC + bytes((i + 1, chunks)), piece))
    if data.get("comment"):
        out.append(_segment(0xFE, b"", data["comment"]))
    return b"".join(out)


def position(stream) -> int:
    """Where the segments go: after SOI and the APP0 segment that follows
    it (after SOI alone when no APP0 follows)."""
    size = len(stream)
    if size < 2 or stream[0] != 0xFF or stream[1] != 0xD8:
        return 0
    if size >= 6 and stream[2] == 0xFF and stream[3] == 0xE0:
        end = 4 + ((stream[4] << 8) | stream[5])
        if end <= size:
            return end
    return 2
