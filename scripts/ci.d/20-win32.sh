#!/bin/sh
# CI stage: the 32-bit Windows DLL under Wine, compared byte for byte with
# the Linux builds, and the 32-bit Linux build with the test suite.
set -eu
cd "$(dirname "$0")/../.."
exec sh scripts/test-win32.sh
