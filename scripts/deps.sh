#!/bin/sh
# Installs what the build and the tests need on a Debian or Ubuntu machine,
# when it is not there yet: a C++20 compiler, CMake, GoogleTest, libpng (the
# example and the tests read PNG), libjpeg-turbo (the tests' decoder and
# zeljpeg's JPEG reader), libtiff and libwebp (zeljpeg's TIFF and WebP
# readers), libtiff-tools, webp and Pillow (the input tests make their
# fixtures with them) and clang (the tests compile the record-layout check
# for 32-bit targets).
set -e
packages="cmake g++ make clang libgtest-dev libjpeg62-turbo-dev libpng-dev pkg-config
          libtiff-dev libwebp-dev libtiff-tools webp python3-pil"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "installing:$missing"
$sudo apt-get update -qq
# libjpeg62-turbo-dev is Debian's name; Ubuntu calls it libjpeg-turbo8-dev.
if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing; then
    missing=$(echo "$missing" | sed 's/libjpeg62-turbo-dev/libjpeg-turbo8-dev/')
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
fi
