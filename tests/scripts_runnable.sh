#!/bin/sh
# scripts_runnable.sh SOURCE_DIR
#
# Every script the documents name (scripts/..., .ci/..., bench/*.sh, in the
# README, docs/ and the other top-level documents) exists, and every script
# (a file starting with "#!") named there or kept under scripts/ or .ci/ has
# its run bit, so that it runs as the documents show it. In a git checkout
# the bit is the one git records (what a fresh clone gets); elsewhere the
# file's own.
set -eu
src=$1
cd "$src"
in_git=0
git ls-files --error-unmatch CMakeLists.txt >/dev/null 2>&1 && in_git=1

runnable() {
    if [ "$in_git" = 1 ]; then
        mode=$(git ls-files -s -- "$1" | cut -d' ' -f1)
        [ -n "$mode" ] || { echo "$1: not in git"; return 1; }
        [ "$mode" = 100755 ] || { echo "$1: no run bit in git (mode $mode; git update-index --chmod=+x $1)"; return 1; }
    else
        [ -x "$1" ] || { echo "$1: no run bit"; return 1; }
    fi
}

status=0
named=$(cat ./*.md docs/*.md |
    grep -oE 'scripts/[A-Za-z0-9_./-]+\.sh|\.ci/[A-Za-z0-9_.-]+|bench/[A-Za-z0-9_.-]+\.sh' || true)
kept=$(find scripts .ci -type f)
checked=0
for path in $(printf '%s\n' $named $kept | LC_ALL=C sort -u); do
    [ -f "$path" ] || { echo "a document names $path, which does not exist"; status=1; continue; }
    head -c 2 "$path" | grep -q '^#!' || continue
    runnable "$path" || status=1
    checked=$((checked + 1))
done
[ "$status" -eq 0 ] && echo "scripts_runnable: $checked scripts, each with its run bit"
exit $status
