"""The package as installed from the wheel scripts/build-python-wheels.sh
writes (ZELJPEG_WHEELS names its folder, ZELJPEG_SOURCE the project): the
library inside it is found with no variable set, ZELJPEG_LIBRARY overrides
it, and a failure to load says what was tried and how to fix it."""

import glob
import os
import re
import shutil
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import zeljpeg

WHEELS = os.environ.get("ZELJPEG_WHEELS", "")
SOURCE = os.environ.get("ZELJPEG_SOURCE", "")
PACKAGE = os.path.dirname(os.path.abspath(zeljpeg.__file__))
INSIDE = os.path.join(PACKAGE, "libZelJpegEncoder.so")


def run(code, cwd, **env):
    base = {k: v for k, v in os.environ.items() if k not in ("ZELJPEG_LIBRARY", "PYTHONPATH")}
    base.update(env)
    return subprocess.run([sys.executable, "-c", code], env=base, cwd=str(cwd),
                          capture_output=True, text=True)


def test_the_installed_package_loads_its_own_library(tmp_path):
    # Installed into a venv, not imported from the source tree.
    assert sys.prefix != sys.base_prefix and PACKAGE.startswith(sys.prefix)
    assert PACKAGE != os.path.join(SOURCE, "bindings", "python", "zeljpeg")
    out = run("import numpy, zeljpeg; zeljpeg.encode(numpy.zeros((8, 8), numpy.uint8));"
              "print(zeljpeg.library_path())", tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == INSIDE


def test_zeljpeg_library_overrides_the_library_inside(tmp_path):
    copy = tmp_path / "elsewhere" / "libZelJpegEncoder.so"
    copy.parent.mkdir()
    shutil.copy(INSIDE, copy)
    out = run("import numpy, zeljpeg; zeljpeg.encode(numpy.zeros((8, 8), numpy.uint8));"
              "print(zeljpeg.library_path())", tmp_path, ZELJPEG_LIBRARY=str(copy))
    assert out.returncode == 0 and out.stdout.strip() == str(copy), out.stderr


def test_a_load_failure_says_what_was_tried_and_the_fix(tmp_path):
    bare = tmp_path / "bare"
    shutil.copytree(PACKAGE, bare / "zeljpeg", ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    code = "import zeljpeg; zeljpeg.encode(bytes(3), width=1, height=1)"
    out = run(code, tmp_path, PYTHONPATH=str(bare))
    assert out.returncode != 0
    message = out.stderr.strip().splitlines()[-1]
    assert message.startswith("OSError: cannot load ZelJpegEncoder")
    for hint in (str(bare / "zeljpeg"), "ZELJPEG_LIBRARY", "wheel", "linux_x86_64"):
        assert hint in message
    out = run(code, tmp_path, ZELJPEG_LIBRARY=str(tmp_path / "nothing.so"))
    assert out.returncode != 0 and "ZELJPEG_LIBRARY" in out.stderr
    assert str(tmp_path / "nothing.so") in out.stderr


def test_the_wheel_holds_the_library_its_tag_names():
    if not WHEELS:
        pytest.fail("ZELJPEG_WHEELS does not name the folder of the built wheels")
    (wheel,) = glob.glob(os.path.join(WHEELS, "zeljpeg-*-py3-none-linux_x86_64.whl"))
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        meta = z.read(next(n for n in names if n.endswith(".dist-info/WHEEL"))).decode()
        library = z.read("zeljpeg/libZelJpegEncoder.so")
        optimizer = z.read("zeljpeg/libZelJpegOptimize.so")
        licence = z.read("zeljpeg/LICENSE") if "zeljpeg/LICENSE" in names else None
    assert {"zeljpeg/__init__.py", "zeljpeg/py.typed"} <= names
    assert "Tag: py3-none-linux_x86_64" in meta and "Root-Is-Purelib: false" in meta
    assert library[:4] == b"\x7fELF" and optimizer[:4] == b"\x7fELF"
    # The optimizer inside is the one the installed package loads.
    assert open(os.path.join(PACKAGE, "libZelJpegOptimize.so"), "rb").read() == optimizer
    assert not [n for n in names if n.endswith(".dll")]
    project_licence = os.path.join(SOURCE, "LICENSE")
    if os.path.exists(project_licence):
        assert licence == open(project_licence, "rb").read()
    else:
        assert licence is None


def test_the_version_is_the_projects():
    text = open(os.path.join(SOURCE, "CMakeLists.txt")).read()
    assert zeljpeg.__version__ == re.search(r"project\(ZelJpegEncoder VERSION ([0-9.]+)", text)[1]


def test_the_types_are_declared():
    assert os.path.exists(os.path.join(PACKAGE, "py.typed"))
    hints = zeljpeg.encode.__annotations__
    assert hints["return"] in (bytes, "bytes")
    assert {"quality", "sampling", "grey", "progressive", "dpi", "threads", "icc_profile", "exif",
            "xmp", "comment"} <= set(hints)
    assert zeljpeg.encode(np.zeros((8, 8), np.uint8))[:2] == b"\xff\xd8"
