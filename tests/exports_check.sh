#!/bin/sh
# The dynamic symbols a shared library defines are exactly the names given,
# no more and no fewer: exports_check.sh LIBRARY NAME...
# Skips (77) where nm is missing.
set -eu
command -v nm >/dev/null 2>&1 || exit 77
library=$1
shift
expected=$(printf '%s\n' "$@" | sort)
actual=$(nm -D --defined-only "$library" | awk '{ print $NF }' | sort)
if [ "$actual" != "$expected" ]; then
    echo "$library defines:"
    echo "$actual"
    echo "expected:"
    echo "$expected"
    exit 1
fi
echo "$library: exactly $# symbols"
