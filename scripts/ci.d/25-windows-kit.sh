#!/bin/sh
# CI stage: the Windows kit (both DLLs, their import libraries and version
# resources, the MSVC-format callers, zeljpeg.exe, the release archive) under
# Wine, compared byte for byte with the 64-bit Linux build, and the C#,
# Pascal and Python bindings' tests; then the archive once more from a fresh
# copy of the committed tree, scripts/package-windows.sh run as the docs
# show it, on its own.
set -eu
cd "$(dirname "$0")/../.."
. scripts/lib.sh
sh scripts/test-windows-kit.sh

[ -d .git ] || [ -f .git ] || { echo "not a git checkout: no fresh-tree run of package-windows.sh"; exit 0; }
fresh=$(mktemp -d /tmp/zel-fresh-kit.XXXXXX)
trap 'rm -rf "$fresh"' EXIT INT TERM
git archive HEAD | tar -x -C "$fresh"
step "scripts/package-windows.sh in a fresh copy of the committed tree ($fresh)"
(cd "$fresh" && scripts/package-windows.sh) || fail "package-windows.sh in a fresh tree"
set -- "$fresh"/dist/ZelJpegEncoder-*-windows.zip
[ -f "$1" ] || fail "the fresh tree wrote no archive"
name=$(basename "$1")
unzip -Z1 "$1" | LC_ALL=C sort >"$fresh/fresh.list"
unzip -Z1 "dist/$name" | LC_ALL=C sort >"$fresh/kit.list"
diff "$fresh/kit.list" "$fresh/fresh.list" || fail "the fresh tree's $name holds other files"
echo "fresh tree: $name with the $(wc -l <"$fresh/fresh.list") files the kit test checked"
