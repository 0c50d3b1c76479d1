#!/bin/sh
# CI stage: the Python package as users get it. Writes the three wheels
# (scripts/build-python-wheels.sh: linux_x86_64, win32, win_amd64) and
# checks that each holds the library and the optimizer library its tag names; then installs the
# package from the source tree offline, with pip's build isolation and
# without, into fresh venvs, and encodes with no variable set; and mypy
# checks the package's type hints. (The
# package's tests run in the test suite: ctest -L bindings.)
set -eu
cd "$(dirname "$0")/../.."
. scripts/lib.sh
install_missing cmake g++ make python3 python3-numpy python3-pytest python3-pil \
    python3-setuptools python3-wheel python3-venv python3-pip python3-dask python3-distributed \
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 unzip mypy
python=/usr/bin/python3
version=$(project_version)
work=$(mktemp -d /tmp/zel-python-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

sh scripts/build-python-wheels.sh --out "$work/dist"
for platform in linux_x86_64 win32 win_amd64; do
    wheel="$work/dist/zeljpeg-$version-py3-none-$platform.whl"
    [ -f "$wheel" ] || fail "no $wheel"
    rm -rf "$work/unpacked"
    mkdir -p "$work/unpacked"
    (cd "$work/unpacked" && unzip -q "$wheel")
    libraries=$(cd "$work/unpacked/zeljpeg" &&
        ls libZelJpegEncoder.so libZelJpegOptimize.so ZelJpegEncoder.dll ZelJpegOptimize.dll \
            2>/dev/null | tr '\n' ' ' || true)
    case $platform in
        linux_x86_64)
            [ "$libraries" = "libZelJpegEncoder.so libZelJpegOptimize.so " ] ||
                fail "$wheel holds '$libraries'"
            for library in libZelJpegEncoder.so libZelJpegOptimize.so; do
                magic=$(od -An -tx1 -N5 "$work/unpacked/zeljpeg/$library" | tr -d ' ')
                [ "$magic" = 7f454c4602 ] || fail "$wheel: $library is not a 64-bit ELF library"
            done ;;
        win32 | win_amd64)
            [ "$libraries" = "ZelJpegEncoder.dll ZelJpegOptimize.dll " ] ||
                fail "$wheel holds '$libraries'"
            want=010b
            [ "$platform" = win_amd64 ] && want=020b
            for dll in ZelJpegEncoder.dll ZelJpegOptimize.dll; do
                x86_64-w64-mingw32-objdump -p "$work/unpacked/zeljpeg/$dll" |
                    grep -q "Magic.*$want" || fail "$wheel: $dll is not the $platform one"
            done ;;
    esac
    grep -q "^Tag: py3-none-$platform\$" "$work/unpacked/zeljpeg-$version.dist-info/WHEEL" ||
        fail "$wheel: its WHEEL file names another tag"
    if [ -f LICENSE ]; then
        cmp -s LICENSE "$work/unpacked/zeljpeg/LICENSE" || fail "$wheel: no LICENSE"
    fi
    echo "$wheel: $(cd "$work/unpacked" && find . -type f | wc -l) files, the $platform library"
done

# From the source tree, offline, as the documents say: both ways.
for isolation in "" --no-build-isolation; do
    venv="$work/venv${isolation:+-no-isolation}"
    "$python" -m venv --system-site-packages "$venv"
    "$venv/bin/python" -m pip install --quiet --no-index --disable-pip-version-check $isolation \
        ./bindings/python >"$work/pip.log" 2>&1 ||
        { cat "$work/pip.log"; fail "pip install $isolation ./bindings/python"; }
    (cd "$work" && env -u ZELJPEG_LIBRARY "$venv/bin/python" -c '
import os, numpy, zeljpeg
jpeg = zeljpeg.encode(numpy.zeros((16, 16, 3), numpy.uint8))
assert jpeg[:2] == b"\xff\xd8", jpeg[:4]
smaller = zeljpeg.encode(numpy.zeros((16, 16, 3), numpy.uint8), optimize=True)
assert smaller[:2] == b"\xff\xd8" and len(smaller) < len(jpeg), (len(smaller), len(jpeg))
inside = os.path.join(os.path.dirname(zeljpeg.__file__), "libZelJpegEncoder.so")
assert zeljpeg.library_path() == inside, zeljpeg.library_path()
print("pip install '"$isolation"' ./bindings/python: the library inside,", zeljpeg.library_path())
') || fail "the package installed from the source tree ($isolation) does not encode"
done
# The type hints hold together (the package ships py.typed).
(cd bindings/python && mypy --ignore-missing-imports --no-incremental zeljpeg) ||
    fail "mypy finds the package's type hints wrong"
echo "python-package: all passed"
