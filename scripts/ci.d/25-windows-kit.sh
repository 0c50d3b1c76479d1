#!/bin/sh
# CI stage: the Windows kit (both DLLs, their import libraries and version
# resources, the MSVC-format callers, zeljpeg.exe, the release archive) under
# Wine, compared byte for byte with the 64-bit Linux build, and the C#,
# Pascal and Python bindings' tests.
set -eu
cd "$(dirname "$0")/../.."
exec sh scripts/test-windows-kit.sh
