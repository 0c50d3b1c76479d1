"""Tests of the Python binding against the 64-bit Linux build.

ZELJPEG_CASES names the folder the C end-to-end program wrote with its case
list (cases.txt, NAME.rows, NAME.jpg): every case is encoded again here
through the binding and must give the same bytes. Pillow decodes what the
binding writes.
"""

import errno
import io
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest
from PIL import Image

import zeljpeg
from zeljpeg import PixelFormat

CASES = os.environ.get("ZELJPEG_CASES", "")
SAMPLING_OF_CODE = {0x221111: 420, 0x222121: 440, 0x222222: 444}


def load_cases():
    path = os.path.join(CASES, "cases.txt")
    if not CASES or not os.path.exists(path):
        pytest.fail("ZELJPEG_CASES does not name a case folder of the end-to-end program")
    cases = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            v = line.split()
            (name, fmt, spp, bits, top_down, width, height, stride, components, sampling,
             progression, quality, xdpi, ydpi, rows_per_call) = [v[0]] + [int(x) for x in v[1:]]
            cases.append(dict(name=name, format=fmt, top_down=top_down, width=width,
                              height=height, stride=stride, components=components,
                              sampling=SAMPLING_OF_CODE[sampling], progressive=progression == 1,
                              quality=quality, dpi=(xdpi, ydpi), rows_per_call=rows_per_call))
    assert len(cases) > 0, "the case list is empty"
    return cases


@pytest.fixture(scope="module")
def cases():
    return load_cases()


def read_case(case):
    with open(os.path.join(CASES, case["name"] + ".rows"), "rb") as f:
        rows = f.read()
    with open(os.path.join(CASES, case["name"] + ".jpg"), "rb") as f:
        stream = f.read()
    return rows, stream


def options(case):
    return dict(quality=case["quality"], sampling=case["sampling"],
                progressive=case["progressive"], components=case["components"], dpi=case["dpi"])


def accepted(case):
    """The binding takes the command's quality range; the library's table
    also has qualities outside it, which the binding refuses."""
    return 1 <= case["quality"] <= 100


def mismatches(results):
    bad = [name for name, ok in results if not ok]
    return "%d of %d cases differ: %s" % (len(bad), len(results), ", ".join(bad[:10]))


def test_every_case_gives_the_c_programs_bytes(cases):
    """Buffers with their layout given, whole images and strips."""
    results = []
    for case in cases:
        rows, expected = read_case(case)
        if not accepted(case):
            with pytest.raises(ValueError) as refused:
                zeljpeg.encode(rows, width=case["width"], height=case["height"],
                               stride=case["stride"], pixel_format=case["format"],
                               bottom_up=not case["top_down"], **options(case))
            results.append((case["name"], refused.value.code == zeljpeg.EncErrBadParameter))
            continue
        if case["rows_per_call"] == 0:
            got = zeljpeg.encode(rows, width=case["width"], height=case["height"],
                                 stride=case["stride"], pixel_format=case["format"],
                                 bottom_up=not case["top_down"], **options(case))
        else:
            o = options(case)
            del o["progressive"]
            enc = zeljpeg.StripEncoder(case["width"], case["height"], case["format"],
                                       stride=case["stride"], **o)
            step = case["rows_per_call"]
            for y in range(0, case["height"], step):
                n = min(step, case["height"] - y)
                enc.write(memoryview(rows)[y * case["stride"]:(y + n) * case["stride"]], n)
            got = enc.finish()
        results.append((case["name"], got == expected))
    assert all(ok for _, ok in results), mismatches(results)


CHANNELS = {PixelFormat.GREY: 1, PixelFormat.RGB: 3, PixelFormat.BGR: 3, PixelFormat.YCBCR: 3,
            PixelFormat.RGBX: 4, PixelFormat.BGRX: 4}


def as_array(case, rows):
    """The case's rows as a NumPy view over its padded rows (not contiguous),
    in picture order: bottom-up rows become a view with a negative stride."""
    channels = CHANNELS[case["format"]]
    h, w, stride = case["height"], case["width"], case["stride"]
    table = np.frombuffer(rows, np.uint8).reshape(h, stride)[:, :w * channels]
    view = table.reshape(h, w) if channels == 1 else table.reshape(h, w, channels)
    return view if case["top_down"] else view[::-1]


def test_arrays_with_padded_and_reversed_rows_give_the_same_bytes(cases):
    results = []
    for case in cases:
        if case["format"] not in CHANNELS or case["rows_per_call"] != 0 or case["height"] < 2 \
                or not accepted(case):
            continue
        rows, expected = read_case(case)
        array = as_array(case, rows)
        assert not array.flags.c_contiguous
        got = zeljpeg.encode(array, pixel_format=case["format"], **options(case))
        results.append((case["name"], got == expected))
    assert len(results) > 100
    assert all(ok for _, ok in results), mismatches(results)


def picture(h, w):
    y, x = np.mgrid[0:h, 0:w]
    rgb = np.stack([x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1),
                    (x + y) * 127 // max(w + h - 2, 1)], axis=-1)
    return rgb.astype(np.uint8)


@pytest.mark.parametrize("make", [
    pytest.param(lambda a: np.asfortranarray(a), id="fortran order"),
    pytest.param(lambda a: np.ascontiguousarray(a[:, ::-1]), id="mirrored copy"),
    pytest.param(lambda a: np.concatenate([a, a], axis=1)[:, ::2], id="every other column"),
    pytest.param(lambda a: np.ascontiguousarray(np.transpose(a, (1, 0, 2))).transpose(1, 0, 2),
                 id="transposed storage"),
])
def test_arrays_the_library_cannot_read_in_place_are_copied(make):
    rgb = picture(23, 31)
    view = make(rgb)
    assert zeljpeg.encode(view) == zeljpeg.encode(np.ascontiguousarray(view))


@pytest.mark.parametrize("shape,fmt,mode", [
    ((40, 56), None, "L"),
    ((40, 56, 3), None, "RGB"),
    ((40, 56, 4), PixelFormat.RGBX, "RGB"),
    ((40, 56, 3), PixelFormat.BGR, "RGB"),
])
def test_pillow_decodes_what_was_given(shape, fmt, mode):
    rgb = picture(shape[0], shape[1])
    if len(shape) == 2:
        source = rgb[:, :, 0].copy()
        expected = source
    elif shape[2] == 4:
        source = np.dstack([rgb, np.full(shape[:2], 99, np.uint8)])
        expected = rgb
    else:
        source = rgb[:, :, ::-1].copy() if fmt == PixelFormat.BGR else rgb
        expected = rgb
    jpeg = zeljpeg.encode(source, pixel_format=fmt, quality=95, sampling=444)
    decoded = Image.open(io.BytesIO(jpeg))
    assert decoded.mode == mode and decoded.size == (shape[1], shape[0])
    error = np.abs(np.asarray(decoded).astype(int) - expected.astype(int))
    assert error.mean() < 2.0 and error.max() < 24


def test_progressive_and_grey_options_reach_the_stream():
    rgb = picture(32, 48)
    progressive = Image.open(io.BytesIO(zeljpeg.encode(rgb, progressive=True)))
    assert progressive.info.get("progressive") == 1
    grey = Image.open(io.BytesIO(zeljpeg.encode(rgb, components=1, dpi=(300, 150))))
    assert grey.mode == "L" and grey.info["dpi"] == (300, 150)


def test_noise_at_quality_100_gets_a_larger_buffer():
    noise = np.random.default_rng(7).integers(0, 256, (64, 64, 3), dtype=np.uint8)
    jpeg = zeljpeg.encode(noise, quality=100, sampling=444)
    assert len(jpeg) > zeljpeg._default_buffer_size(3, 64, 64) - 65536
    assert Image.open(io.BytesIO(jpeg)).size == (64, 64)


GOOD = np.zeros((8, 8, 3), np.uint8)


@pytest.mark.parametrize("call,code", [
    (lambda: zeljpeg.encode(np.zeros((8, 8, 3), np.uint16)), zeljpeg.EncErrBitDepth),
    (lambda: zeljpeg.encode(np.zeros((8, 8, 5), np.uint8)), zeljpeg.EncErrImageLayout),
    (lambda: zeljpeg.encode(GOOD, pixel_format=PixelFormat.GREY), zeljpeg.EncErrImageLayout),
    (lambda: zeljpeg.encode(b"\0" * 47, width=4, height=4, pixel_format=PixelFormat.RGB),
     zeljpeg.EncErrImageLayout),
    (lambda: zeljpeg.encode(b"\0" * 64, width=4, height=4, stride=20), zeljpeg.EncErrImageLayout),
    (lambda: zeljpeg.encode(b"\0" * 48, width=4, height=4, pixel_format=10),
     zeljpeg.EncErrImageLayout),
    (lambda: zeljpeg.encode(b"", width=-1, height=4), zeljpeg.EncErrBadParameter),
    # The options, checked as the command checks them.
    (lambda: zeljpeg.encode(GOOD, quality=0), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, quality=101), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, quality=75.5), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, quality=True), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, sampling=411), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, sampling="4:1:1"), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, components=2), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, dpi=0), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, dpi=(72, 65536)), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, dpi=(72, 72, 72)), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, threads=0), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, threads=257), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, threads="all"), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, comment=b"x" * 65534), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, exif=b"Exif\0\0" + b"x" * 65528), zeljpeg.EncErrBadParameter),
    (lambda: zeljpeg.encode(GOOD, icc_profile=b"x" * (65519 * 255 + 1)),
     zeljpeg.EncErrBadParameter),
])
def test_bad_arguments_are_refused_before_the_library(call, code):
    with pytest.raises(ValueError) as caught:
        call()
    assert isinstance(caught.value, zeljpeg.ZelJpegError) and caught.value.code == code


@pytest.mark.parametrize("given,same_as", [
    (dict(quality=np.int64(90), sampling=np.int32(444), dpi=np.uint16(300)),
     dict(quality=90, sampling=444, dpi=(300, 300))),
    (dict(sampling="4:4:0", dpi=(np.int8(96), 150.0)), dict(sampling=440, dpi=(96, 150))),
    (dict(sampling="420"), dict(sampling=420)),
    (dict(grey=True), dict(components=1)),
])
def test_options_in_other_spellings_give_the_same_stream(given, same_as):
    rgb = picture(24, 40)
    assert zeljpeg.encode(rgb, **given) == zeljpeg.encode(rgb, **same_as)


@pytest.mark.parametrize("call,code", [
    # A row of more pixels than a frame holds.
    (lambda: zeljpeg.encode(bytes(70000), width=70000, height=1, pixel_format=PixelFormat.GREY),
     zeljpeg.EncErrImageLayout),
    # The stride is shorter than a row: the library's check, not the binding's.
    (lambda: zeljpeg.encode(bytes(48), width=4, height=4, stride=11), zeljpeg.EncErrImageLayout),
    (lambda: zeljpeg.encode(np.zeros((0, 8, 3), np.uint8)), zeljpeg.EncErrImageLayout),
])
def test_refusals_raise_the_result_code(call, code):
    with pytest.raises(zeljpeg.ZelJpegValueError) as caught:
        call()
    assert caught.value.code == code
    assert zeljpeg.result_message(code) in str(caught.value)


def test_file_output(tmp_path):
    rgb = picture(45, 61)
    target = tmp_path / "whole.jpg"
    size = zeljpeg.encode_to_file(target, rgb, quality=88)
    assert target.read_bytes() == zeljpeg.encode(rgb, quality=88) and size == target.stat().st_size
    # Strips straight to a file give the same bytes.
    strips = tmp_path / "strips.jpg"
    with zeljpeg.StripEncoder(61, 45, PixelFormat.RGB, path=strips, quality=88) as enc:
        for y in range(0, 45, 10):
            enc.write(rgb[y:y + 10])
        assert enc.finish() == strips.stat().st_size
    assert strips.read_bytes() == target.read_bytes()


def test_file_objects_and_path_likes_get_the_same_stream(tmp_path):
    rgb = picture(30, 50)
    expected = zeljpeg.encode(rgb, comment="made here")
    sink = io.BytesIO()
    assert zeljpeg.encode_to_file(sink, rgb, comment="made here") == len(expected)
    assert sink.getvalue() == expected
    for target in (tmp_path / "p.jpg", str(tmp_path / "s.jpg"), os.fsencode(tmp_path / "b.jpg")):
        assert zeljpeg.encode_to_file(target, rgb, comment="made here") == len(expected)
        assert open(target, "rb").read() == expected


def test_overwrite_false_keeps_an_existing_file_and_writes_a_new_one(tmp_path):
    rgb = picture(20, 20)
    there = tmp_path / "there.jpg"
    there.write_bytes(b"keep me")
    with pytest.raises(FileExistsError) as caught:
        zeljpeg.encode_to_file(there, rgb, overwrite=False)
    assert caught.value.errno == errno.EEXIST and caught.value.filename == str(there)
    assert there.read_bytes() == b"keep me"
    new = tmp_path / "new.jpg"
    zeljpeg.encode_to_file(new, rgb, overwrite=False, exif=b"II*\0" + bytes(10))
    assert new.read_bytes() == zeljpeg.encode(rgb, exif=b"II*\0" + bytes(10))
    assert sorted(os.listdir(tmp_path)) == ["new.jpg", "there.jpg"]


@pytest.mark.parametrize("overwrite", [True, False])
def test_a_missing_directory_gives_file_not_found_and_leaves_nothing(tmp_path, overwrite):
    rgb = picture(20, 20)
    missing = tmp_path / "missing" / "x.jpg"
    with pytest.raises(FileNotFoundError) as caught:
        zeljpeg.encode_to_file(missing, rgb, overwrite=overwrite)
    assert caught.value.errno == errno.ENOENT and caught.value.filename == str(missing)
    assert os.listdir(tmp_path) == []


WRITE_AS_CALLER = """
import sys, numpy, zeljpeg
try:
    zeljpeg.encode_to_file(sys.argv[1], numpy.zeros((8, 8), numpy.uint8),
                           overwrite=sys.argv[2] == "1", comment="c")
except PermissionError as e:
    print(e.errno, e.filename)
"""


@pytest.mark.parametrize("overwrite", [True, False])
def test_a_directory_not_writable_gives_permission_error(overwrite):
    """As a user who may not write there (root runs the child as nobody)."""
    locked = tempfile.mkdtemp()
    try:
        os.chmod(locked, 0o755 if os.geteuid() == 0 else 0o500)
        target = os.path.join(locked, "x.jpg")

        def drop():
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
        try:
            out = subprocess.run([sys.executable, "-c", WRITE_AS_CALLER, target,
                                  "1" if overwrite else "0"], preexec_fn=drop,
                                 capture_output=True, text=True, timeout=60)
        except subprocess.SubprocessError as e:
            pytest.skip("cannot run a child as another user: %s" % e)
        assert out.stdout.split() == [str(errno.EACCES), target], out.stderr
        assert os.listdir(locked) == []
    finally:
        os.chmod(locked, 0o700)
        shutil.rmtree(locked)


def test_a_dropped_strip_encoder_leaves_no_file(tmp_path):
    rgb = picture(20, 20)
    enc = zeljpeg.StripEncoder(20, 20, PixelFormat.RGB, path=tmp_path / "dropped.jpg")
    enc.write(rgb[:16])
    enc.close()
    assert os.listdir(tmp_path) == []


def test_strip_encoder_call_order():
    rgb = picture(20, 20)
    enc = zeljpeg.StripEncoder(20, 20, PixelFormat.RGB)
    enc.write(rgb[:10])
    with pytest.raises(zeljpeg.ZelJpegError) as early:
        enc.finish()
    assert early.value.code == zeljpeg.EncErrImageLayout
    with pytest.raises(ValueError):
        enc.write(rgb[10:, :19])
    enc.write(rgb[10:])
    assert enc.finish() == zeljpeg.encode(rgb)
    with pytest.raises(zeljpeg.ZelJpegError):
        enc.write(rgb[:1])
