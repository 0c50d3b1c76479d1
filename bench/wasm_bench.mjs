// node bench/wasm_bench.mjs PACKAGE_DIR IMAGE.ppm BUILD BACKEND [REPEATS]
//
// Times the npm package's encode of one binary PPM (RGB, q75, 4:2:0,
// baseline) in Node: after a second of untimed encodes, the best of REPEATS
// (5). Prints "MP/s BYTES". BUILD: simd or scalar; BACKEND as ZELJPEG_SIMD
// names it. bench/wasm_bench.sh runs it in rounds beside the native
// program and the Chromium page.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [packageDir, ppmPath, build, backend, repeatsText] = process.argv.slice(2);
const zeljpeg = await import(pathToFileURL(path.join(packageDir, "index.mjs")).href);

export function parsePpm(bytes) {
  const text = new TextDecoder("latin1").decode(bytes.subarray(0, 64));
  const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(text);
  if (!m) throw new Error("not a binary 8-bit PPM");
  return { width: Number(m[1]), height: Number(m[2]), rgb: bytes.subarray(m[0].length) };
}

const { width, height, rgb } = parsePpm(new Uint8Array(fs.readFileSync(ppmPath)));
const z = await zeljpeg.load({ build, simd: backend });
const options = { width, height, format: "rgb" };
let bytes = 0;
// Untimed for a second first, so that the engine has tiered the module up.
for (const t0 = performance.now(); performance.now() - t0 < 1000;) bytes = z.encode(rgb, options).length;
let best = Infinity;
for (let i = 0; i < Number(repeatsText || 5); ++i) {
  const t0 = performance.now();
  z.encode(rgb, options);
  best = Math.min(best, performance.now() - t0);
}
console.log(`${((width * height) / (best / 1000) / 1e6).toFixed(1)} ${bytes}`);
