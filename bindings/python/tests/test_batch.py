"""Many files: convert_many on one machine and the dask recipe of
docs/bindings.md (examples/dask_convert.py) on a LocalCluster of two worker
processes give the command's bytes for each file."""

import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import zeljpeg

COMMAND = os.environ.get("ZELJPEG_COMMAND", "")
EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "examples", "dask_convert.py")


@pytest.fixture
def folder(tmp_path):
    """A few PNGs of different kinds, and the command's JPEG of each."""
    if not COMMAND or not os.path.exists(COMMAND):
        pytest.fail("ZELJPEG_COMMAND does not name the zeljpeg command")
    rng = np.random.default_rng(5)
    inputs = tmp_path / "in"
    inputs.mkdir()
    images = {
        "rgb": Image.fromarray(rng.integers(0, 256, (40, 52, 3), dtype=np.uint8), "RGB"),
        "rgba": Image.fromarray(rng.integers(0, 256, (33, 20, 4), dtype=np.uint8), "RGBA"),
        "grey": Image.fromarray(rng.integers(0, 256, (17, 64), dtype=np.uint8), "L"),
        "bilevel": Image.fromarray(rng.integers(0, 2, (20, 30), dtype=np.uint8) > 0),
    }
    expected = {}
    for name, image in images.items():
        image.save(inputs / (name + ".png"))
    for q in (75, 85):
        out = tmp_path / ("command-q%d" % q)
        subprocess.run([COMMAND, "-q", str(q), "-o", str(out) + "/"] +
                       sorted(str(p) for p in inputs.iterdir()), check=True, capture_output=True)
        expected[q] = {p.name: p.read_bytes() for p in out.iterdir()}
    return inputs, expected


def test_convert_many_gives_the_commands_bytes(folder, tmp_path):
    inputs, expected = folder
    paths = sorted(inputs.iterdir())
    out = tmp_path / "out"
    written = zeljpeg.convert_many(paths, out, jobs=3)
    assert written == [str(out / (p.stem + ".jpg")) for p in paths]
    assert {p.name: p.read_bytes() for p in out.iterdir()} == expected[75]


@pytest.mark.parametrize("paths,error", [
    (lambda d: [d / "rgb.png", d / "missing.png"], FileNotFoundError),
    (lambda d: [d / "rgb.png", d / "sub" / "rgb.png"], ValueError),
])
def test_convert_many_failures(folder, tmp_path, paths, error):
    inputs, _ = folder
    with pytest.raises(error):
        zeljpeg.convert_many(paths(inputs), tmp_path / "out", jobs=2)
    with pytest.raises(ValueError):
        zeljpeg.convert_many([], tmp_path / "out", jobs=0)


def test_the_dask_recipe_on_two_worker_processes(folder, tmp_path):
    inputs, expected = folder
    out = tmp_path / "dask"
    env = {k: v for k, v in os.environ.items() if k != "ZELJPEG_LIBRARY"}
    run = subprocess.run([sys.executable, EXAMPLE, str(inputs), str(out)], env=env,
                         cwd=str(tmp_path), capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr[-3000:]
    assert {p.name: p.read_bytes() for p in out.iterdir()} == expected[85]
    lines = [line.split() for line in run.stdout.splitlines() if line.startswith("worker ")]
    pids = {line[1] for line in lines}
    assert len(pids) == 2 and str(os.getpid()) not in pids
    # Each worker found the library inside the package it imported.
    package = os.path.dirname(zeljpeg.__file__)
    assert all(line[3] == os.path.join(package, "libZelJpegEncoder.so") for line in lines)
