#!/bin/sh
# CI stage: the WebAssembly package. Installs emscripten, Node, npm and
# Chromium where missing; runs the package's tests (ctest binding_js: the
# package built with scripts/build-npm.sh, installed offline, the
# end-to-end cases in Node in every build and backend, the 100-megapixel
# strip encode, the corpus in headless Chromium against the command) with
# none of them allowed to be skipped; then checks the package as it is
# published: its files, no dependencies, the licence, and both entries
# loading from a fresh offline install, and its TypeScript types checked
# (tsc --strict) on the calls the documents show.
set -eu
cd "$(dirname "$0")/../.."
. scripts/lib.sh
install_missing cmake g++ make emscripten chromium node-typescript
# Node and npm may come from elsewhere than Debian (a newer Node ships its
# own npm): only when missing are Debian's installed.
command -v node >/dev/null 2>&1 || install_missing nodejs
command -v npm >/dev/null 2>&1 || install_missing npm
version=$(project_version)

step "the library and the command (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
step "ctest binding_js"
ZEL_REQUIRE_BINDINGS=1 ctest --test-dir build -R '^binding_(cases|js)$' --output-on-failure

step "scripts/build-npm.sh"
sh scripts/build-npm.sh
tgz="dist/npm/zeljpeg-$version.tgz"
[ -f "$tgz" ] || fail "no $tgz"
work=$(mktemp -d /tmp/zel-npm.XXXXXX)
trap 'rm -rf "$work"' EXIT
tar -tzf "$tgz" | LC_ALL=C sort >"$work/files"
printf '%s\n' package/LICENSE package/README.md package/index.cjs package/index.d.cts \
    package/index.d.ts package/index.mjs package/package.json package/zeljpeg-scalar.wasm \
    package/zeljpeg-simd.wasm | LC_ALL=C sort >"$work/want"
diff "$work/want" "$work/files" || fail "$tgz holds other files"
tar -xzf "$tgz" -C "$work"
cmp -s LICENSE "$work/package/LICENSE" || fail "$tgz: the LICENSE is not the project's"
node -e '
const p = require(process.argv[1]);
if (p.version !== process.argv[2]) throw new Error("version " + p.version);
for (const k of ["dependencies", "peerDependencies", "optionalDependencies", "bundleDependencies"])
  if (p[k] && Object.keys(p[k]).length) throw new Error("the package has " + k);
' "$work/package/package.json" "$version" || fail "$tgz: package.json"
mkdir -p "$work/app"
(cd "$work/app" && echo '{"name": "app", "private": true, "type": "module"}' >package.json &&
    npm install --offline --no-audit --no-fund "$OLDPWD/$tgz" >npm.log 2>&1) ||
    { cat "$work/app/npm.log"; fail "npm install --offline $tgz"; }
(cd "$work/app" && node --input-type=module -e '
import { encode } from "zeljpeg";
import { createRequire } from "node:module";
const cjs = createRequire(import.meta.url)("zeljpeg");
await cjs.ready;
const a = encode(new Uint8Array(48), { width: 4, height: 4 });
const b = cjs.encode(new Uint8Array(48), { width: 4, height: 4 });
if (a[0] !== 0xff || a[1] !== 0xd8 || Buffer.compare(a, b) !== 0) throw new Error("the entries differ");
console.log("npm install " + process.argv[1] + ": both entries encode");
' "$tgz") || fail "the installed package does not encode"
cp bindings/js/tests/types.ts "$work/app/"
(cd "$work/app" && tsc --strict --noEmit --module nodenext --moduleResolution nodenext \
    --target es2020 types.ts) || fail "the package's types do not check (bindings/js/tests/types.ts)"
echo "tsc --strict: the package's types check"
echo "wasm: all passed"
