#!/bin/sh
# readme_command.sh SOURCE_DIR BINARY_DIR
# Runs the zeljpeg step of the README's first set-up command, with the
# README's build folder replaced by this build's, and checks the JPEG file
# it names.
set -eu
src=$1 bin=$2
line=$(grep -m 1 '^scripts/deps.sh && .*zeljpeg' "$src/README.md") ||
    { echo "README has no set-up command running zeljpeg"; exit 1; }
step=${line##*&& }
case $step in
    build/zeljpeg*) ;;
    *) echo "the command's last step does not run build/zeljpeg: $step"; exit 1 ;;
esac
output=$(echo "$step" | sed -n 's/.* -o \([^ ]*\).*/\1/p')
[ -n "$output" ] || { echo "no -o in: $step"; exit 1; }
step=$(echo "$step" | sed "s#build/#$bin/#g")
output=$(echo "$output" | sed "s#^build/#$bin/#")
rm -f "$output"
cd "$src"
echo "$step"
eval "$step"
[ -s "$output" ] || { echo "$output was not written"; exit 1; }
magic=$(od -An -tx1 -N3 "$output" | tr -d ' ')
[ "$magic" = "ffd8ff" ] || { echo "$output is not a JPEG file ($magic)"; exit 1; }
