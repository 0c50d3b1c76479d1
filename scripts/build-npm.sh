#!/bin/sh
# scripts/build-npm.sh [--modules DIR] [--out DIR]
#
# Builds the npm package zeljpeg into OUT/zeljpeg-<version>.tgz (OUT is
# dist/npm unless given): the two WebAssembly modules (wasm/build.sh, or
# the ones already in DIR/scalar and DIR/simd), the ES module and CommonJS
# entries (each the entry's head, the two module factories, the result
# codes of bindings/result_codes.txt and bindings/js/src/core.js), the
# TypeScript types, the README's JavaScript part and the licence. The
# package has no dependencies and installs offline:
#   npm install ./dist/npm/zeljpeg-<version>.tgz
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
root=$(pwd)
modules="" out="$root/dist/npm"
while [ $# -gt 0 ]; do
    case $1 in
        --modules) modules=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        *) fail "unknown argument $1" ;;
    esac
done
version=$(project_version)
command -v npm >/dev/null 2>&1 || fail "npm is missing (Debian: npm)"

if [ -z "$modules" ]; then
    modules="$root/build-wasm/modules"
    step "building the WebAssembly modules into $modules"
    sh wasm/build.sh "$modules"
fi
for flavour in scalar simd; do
    [ -f "$modules/$flavour/zeljpeg-$flavour.js" ] && [ -f "$modules/$flavour/zeljpeg-$flavour.wasm" ] ||
        fail "no $flavour module in $modules/$flavour"
done

mkdir -p "$out"
stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
js="$root/bindings/js"

# A factory without its own module.exports lines (the entries export).
factory() {
    sed '/^if (typeof exports === .object. && typeof module === .object.)/,$d' "$1"
}

# bindings/result_codes.txt as a table: name, value, message.
result_codes() {
    echo "const RESULT_CODES = {"
    grep -v '^#' bindings/result_codes.txt | grep -v '^[[:space:]]*$' |
        sed 's/\\/\\\\/g; s/"/\\"/g' |
        awk '{ name = $1; code = $2; $1 = ""; $2 = ""; sub(/^ +/, "");
               printf "  %s: { code: %s, message: \"%s\" },\n", name, code, $0 }'
    echo "};"
}

entry() {  # HEAD TAIL
    cat "$js/src/$1"
    echo
    factory "$modules/scalar/zeljpeg-scalar.js"
    factory "$modules/simd/zeljpeg-simd.js"
    echo
    result_codes
    echo
    cat "$js/src/core.js" "$js/src/$2"
}
step "writing the package $version"
entry esm-head.js esm-tail.js >"$stage/index.mjs"
entry cjs-head.js cjs-tail.js >"$stage/index.cjs"
cp "$modules/scalar/zeljpeg-scalar.wasm" "$modules/simd/zeljpeg-simd.wasm" "$stage/"
cp "$js/index.d.ts" "$stage/index.d.ts"
cp "$js/index.d.ts" "$stage/index.d.cts"
cp LICENSE "$stage/LICENSE"
cp "$js/README.md" "$stage/README.md"
sed "s/@VERSION@/$version/" "$js/package.json.in" >"$stage/package.json"

step "packing"
(cd "$stage" && npm pack --silent --offline --pack-destination "$out" >/dev/null) ||
    fail "npm pack"
[ -f "$out/zeljpeg-$version.tgz" ] || fail "npm pack wrote no $out/zeljpeg-$version.tgz"
echo "$out/zeljpeg-$version.tgz"
