#!/bin/sh
# Installs what the build and the tests need on a Debian or Ubuntu machine,
# when it is not there yet: a C++20 compiler, CMake, GoogleTest, libpng (the
# example and the tests read PNG), libjpeg-turbo (the tests' decoder and
# zeljpeg's JPEG reader), libtiff and libwebp (zeljpeg's TIFF and WebP
# readers), libtiff-tools, webp and Pillow (the input tests make their
# fixtures with them) and clang (the tests compile the record-layout check
# for 32-bit targets).
set -eu
. "$(dirname "$0")/lib.sh"
install_missing cmake g++ make clang libgtest-dev libjpeg62-turbo-dev libpng-dev pkg-config \
    libtiff-dev libwebp-dev libtiff-tools webp python3-pil
