"""Every NumPy view encodes as its contiguous copy does: read in place where
the library can (rows a whole row or more apart, up or down, at a distance
its 32-bit stride holds), copied where it cannot, never read wrong."""

import os

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided, sliding_window_view

import zeljpeg

GIB = 1 << 30


def picture(h, w):
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([x * 7 % 256, y * 11 % 256, (x * y) % 256], axis=-1).astype(np.uint8)


BASE = picture(24, 40)
FLAT = np.arange(4096, dtype=np.uint8) * 37 % 251


@pytest.mark.parametrize("make", [
    pytest.param(lambda: np.broadcast_to(BASE[5], (24, 40, 3)), id="broadcast rows (stride 0)"),
    pytest.param(lambda: np.broadcast_to(BASE[5, 7], (24, 40, 3)), id="broadcast pixel"),
    pytest.param(lambda: np.broadcast_to(BASE[5, :, 0], (24, 40)), id="broadcast grey rows"),
    pytest.param(lambda: sliding_window_view(FLAT, 40)[:30], id="sliding window, grey"),
    pytest.param(lambda: sliding_window_view(FLAT, 40)[:30][::-1], id="sliding window, reversed"),
    pytest.param(lambda: as_strided(FLAT, shape=(20, 30, 3), strides=(3, 3, 1)),
                 id="rows one pixel apart"),
    pytest.param(lambda: as_strided(FLAT, shape=(20, 30, 3), strides=(89, 3, 1)),
                 id="rows a byte short of a row"),
    pytest.param(lambda: BASE[::-1], id="bottom-up rows (read in place)"),
    pytest.param(lambda: BASE[::3, :31], id="padded rows (read in place)"),
    pytest.param(lambda: as_strided(FLAT, shape=(20, 30, 3), strides=(90, 3, 1)),
                 id="rows exactly a row apart"),
    pytest.param(lambda: BASE[:1], id="one row"),
])
def test_views_encode_as_their_contiguous_copy(make):
    view = make()
    assert zeljpeg.encode(view) == zeljpeg.encode(np.ascontiguousarray(view))


@pytest.fixture(scope="module")
def rows_5_gib_apart(tmp_path_factory):
    """Three rows of a sparse memory-mapped file, 5 GiB apart: a stride
    that 32 bits cut to 1 GiB, where the file holds zeros."""
    path = tmp_path_factory.mktemp("map") / "sparse.bin"
    w = 64
    rows = picture(3, w)
    try:
        with open(path, "wb") as f:
            for i in range(3):
                f.seek(i * 5 * GIB)
                f.write(rows[i].tobytes())
        base = np.memmap(path, np.uint8, mode="r")
    except (OSError, OverflowError, ValueError) as e:
        pytest.skip("no sparse 10 GiB file here: %s" % e)
    yield as_strided(base, shape=(3, w, 3), strides=(5 * GIB, 3, 1)), rows
    os.remove(path)


def test_rows_further_apart_than_32_bits_hold_are_copied(rows_5_gib_apart):
    view, rows = rows_5_gib_apart
    assert np.array_equal(view, rows)
    expected = zeljpeg.encode(rows)
    assert zeljpeg.encode(view) == expected
    assert zeljpeg.encode(view[::-1]) == zeljpeg.encode(rows[::-1].copy())
