#!/bin/sh
# readme_examples.sh SOURCE_DIR DOCUMENT...
#
# Every code block that a document marks with <!-- from PATH --> on the
# line before it must be the file PATH as it is: the binding tests build
# and run those files, so the examples in the documents run as shown. Each
# document must hold the C#, Pascal and Python examples.
set -eu
src=$1
shift
work=$(mktemp -d /tmp/zel-readme-examples.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
for doc in "$@"; do
    # Writes each marked block to $work/N and lists "N PATH" in $work/list.
    awk -v out="$work" '
        /^<!-- from .* -->$/ { path = $3; next }
        path != "" && /^```/ && !inside { inside = 1; n++; file = out "/" n; printf "" > file; print n, path >> (out "/list"); next }
        inside && /^```$/ { inside = 0; path = ""; close(file); next }
        inside { print >> file; next }
        { path = "" }
    ' "$src/$doc"
    for example in bindings/csharp/examples/Example.cs bindings/pascal/examples/example.pas \
        bindings/python/examples/example.py; do
        grep -q " $example\$" "$work/list" 2>/dev/null ||
            { echo "$doc: no block from $example"; status=1; }
    done
    [ -f "$work/list" ] || continue
    while read -r n path; do
        if ! cmp -s "$work/$n" "$src/$path"; then
            echo "$doc: the block from $path is not the file:"
            diff "$src/$path" "$work/$n" | head -n 10
            status=1
        fi
    done <"$work/list"
    rm -f "$work"/*
done
[ "$status" -eq 0 ] && echo "readme_examples: every example is its file"
exit $status
