"""optimize=True: the stream the optimizer library (ZelJpegOptimize) codes
again is the C++ wrapper's, byte for byte (`zeljpeg -O` on the same PNG,
ZELJPEG_COMMAND names it), smaller, and decodes to the default stream's
pixels; its C function answers bad input with its result codes."""

import io
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import zeljpeg
from zeljpeg import _optimize

COMMAND = os.environ.get("ZELJPEG_COMMAND", "")


def photo(h, w):
    """Smooth shapes with some noise: the symbol counts of a photograph, not
    of the fixed tables' examples."""
    rng = np.random.default_rng(24)
    y, x = np.mgrid[0:h, 0:w]
    base = np.stack([(x * 255) // (w - 1), (y * 255) // (h - 1),
                     128 + 100 * np.sin(x / 7.0) * np.cos(y / 11.0)], axis=-1)
    return np.clip(base + rng.normal(0, 12, base.shape), 0, 255).astype(np.uint8)


def command(png, out, *args):
    if not COMMAND or not os.path.exists(COMMAND):
        pytest.fail("ZELJPEG_COMMAND does not name the zeljpeg command")
    subprocess.run([COMMAND, "-f", *args, str(png), "-o", str(out)], check=True,
                   capture_output=True)
    return out.read_bytes()


def pixels(jpeg):
    return np.asarray(Image.open(io.BytesIO(jpeg)))


# Odd sizes: the last MCUs reach past the picture in both directions.
LAYOUTS = [
    ("grey", dict(grey=True), ["-g"]),
    ("420", dict(sampling=420), ["-s", "420"]),
    ("444", dict(sampling=444, quality=90), ["-s", "444", "-q", "90"]),
    ("440", dict(sampling=440), ["-s", "440"]),
    ("progressive-420", dict(progressive=True), ["-p"]),
    ("progressive-444", dict(progressive=True, sampling=444), ["-p", "-s", "444"]),
    ("progressive-grey", dict(progressive=True, grey=True), ["-p", "-g"]),
]


@pytest.mark.parametrize("name,options,args", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_the_optimized_stream_is_the_commands_and_keeps_the_pixels(tmp_path, name, options, args):
    rgb = photo(75, 109)
    png = tmp_path / "in.png"
    Image.fromarray(rgb, "RGB").save(png)
    expected = command(png, tmp_path / "command.jpg", "-O", *args)
    plain = zeljpeg.encode(rgb, **options)
    optimized = zeljpeg.encode(rgb, optimize=True, **options)
    assert optimized == expected
    # Coded straight from the coefficients where the library has the call:
    # the bytes of the default stream coded again.
    assert _optimize.can_encode()
    assert optimized == _optimize.optimized(plain)
    assert len(optimized) < len(plain)
    assert np.array_equal(pixels(optimized), pixels(plain))
    # Both ways to a file give the same bytes.
    path = tmp_path / "out.jpg"
    assert zeljpeg.encode_to_file(path, rgb, optimize=True, **options) == len(expected)
    assert path.read_bytes() == expected
    target = io.BytesIO()
    zeljpeg.encode_to_file(target, rgb, optimize=True, overwrite=False, **options)
    assert target.getvalue() == expected


def test_metadata_is_kept_as_the_command_keeps_it(tmp_path):
    rgb = photo(40, 56)
    image = Image.fromarray(rgb, "RGB")
    exif = Image.Exif()
    exif[0x010E] = "optimized"
    image.info["icc_profile"] = b"\0\0\2\0profile" + bytes(range(200))
    png = tmp_path / "meta.png"
    image.save(png, icc_profile=image.info["icc_profile"], exif=exif.tobytes())
    expected = command(png, tmp_path / "meta.jpg", "-O")
    optimized = zeljpeg.encode(Image.open(png), optimize=True)
    assert optimized == expected
    for segment in (b"\xff\xe1", b"\xff\xe2", b"ICC_PROFILE\0", b"Exif\0\0"):
        assert segment in optimized
    assert optimized.count(b"\xff\xc4") >= 1


@pytest.fixture(scope="module")
def stream():
    return zeljpeg.encode(photo(48, 64))


def test_the_c_function_allocates_or_fills_the_callers_buffer(stream):
    code, allocated, size = _optimize.call(stream)
    assert code == _optimize.OPTIMIZE_OK and size == len(allocated) < len(stream)
    code, exact, size = _optimize.call(stream, capacity=len(allocated))
    assert code == _optimize.OPTIMIZE_OK and exact == allocated and size == len(allocated)
    code, roomy, size = _optimize.call(stream, capacity=len(stream) * 2)
    assert code == _optimize.OPTIMIZE_OK and roomy == allocated


@pytest.mark.parametrize("name,given,capacity,code", [
    ("empty", lambda s: b"", None, _optimize.OPTIMIZE_ERR_ARGUMENT),
    ("truncated-in-the-scan", lambda s: s[:len(s) // 2], None, _optimize.OPTIMIZE_ERR_STREAM),
    ("truncated-in-the-headers", lambda s: s[:40], None, _optimize.OPTIMIZE_ERR_STREAM),
    ("no-end-of-image", lambda s: s[:-2], None, _optimize.OPTIMIZE_ERR_STREAM),
    ("garbage", lambda s: bytes(np.random.default_rng(1).integers(0, 256, 4000, np.uint8)), None,
     _optimize.OPTIMIZE_ERR_STREAM),
    ("garbage-after-soi", lambda s: b"\xff\xd8" + bytes(range(256)) * 8, None,
     _optimize.OPTIMIZE_ERR_STREAM),
    ("buffer-one-byte-short", lambda s: s, -1, _optimize.OPTIMIZE_ERR_BUFFER_SIZE),
    ("buffer-of-no-bytes", lambda s: s, 0, _optimize.OPTIMIZE_ERR_BUFFER_SIZE),
], ids=lambda c: c if isinstance(c, str) else "")
def test_the_c_function_refuses_bad_input_with_its_code(stream, name, given, capacity, code):
    needed = len(_optimize.call(stream)[1])
    if capacity is not None and capacity < 0:
        capacity = needed + capacity
    got, data, size = _optimize.call(given(stream), capacity)
    assert got == code and data is None
    if code == _optimize.OPTIMIZE_ERR_BUFFER_SIZE:
        assert size == needed  # the size to ask for next


def test_a_refused_stream_raises_zeljpeg_error(stream):
    with pytest.raises(zeljpeg.ZelJpegError, match="cannot optimize the stream: not a stream"):
        _optimize.optimized(stream[:100])


def test_a_missing_optimizer_library_is_named_and_plain_encodes_still_work(tmp_path):
    missing = str(tmp_path / "nowhere" / "libZelJpegOptimize.so")
    code = ("import numpy, zeljpeg\n"
            "a = numpy.zeros((8, 8), numpy.uint8)\n"
            "assert zeljpeg.encode(a)[:2] == b'\\xff\\xd8'\n"
            "zeljpeg.encode(a, optimize=True)\n")
    env = dict(os.environ, ZELJPEG_OPTIMIZE_LIBRARY=missing)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         cwd=str(tmp_path))
    assert out.returncode != 0
    message = out.stderr.strip().splitlines()[-1]
    assert message.startswith("OSError: optimize=True needs the optimizer library")
    assert missing in message and "ZELJPEG_OPTIMIZE_LIBRARY" in message
