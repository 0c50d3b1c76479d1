// What the package's tests share: the package under test (ZELJPEG_PACKAGE,
// the folder it was installed into), the builds and backends to run, and
// the C end-to-end program's cases (ZELJPEG_CASES).
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

export const packageDir = process.env.ZELJPEG_PACKAGE;
if (!packageDir) throw new Error("ZELJPEG_PACKAGE names no installed package");

export async function importPackage() {
  return import(pathToFileURL(path.join(packageDir, "index.mjs")).href);
}
export const requirePackage = () => createRequire(import.meta.url)(path.join(packageDir, "index.cjs"));

// Every backend of each build, as ZELJPEG_SIMD names them.
export const BUILDS = [
  { build: "scalar", simd: "reference" },
  { build: "scalar", simd: "vector" },
  { build: "simd", simd: "reference" },
  { build: "simd", simd: "wasm" },
];

const SAMPLING_OF_CODE = { 0x221111: 420, 0x222121: 440, 0x222222: 444 };

export function loadCases() {
  const dir = process.env.ZELJPEG_CASES;
  if (!dir || !fs.existsSync(path.join(dir, "cases.txt"))) {
    throw new Error("ZELJPEG_CASES names no case folder of the end-to-end program");
  }
  const cases = [];
  for (const line of fs.readFileSync(path.join(dir, "cases.txt"), "utf8").split("\n")) {
    if (line.startsWith("#") || !line.trim()) continue;
    const [name, ...n] = line.trim().split(/\s+/);
    const [format, , , topDown, width, height, stride, components, sampling, progression, quality,
      xDpi, yDpi, rowsPerCall] = n.map(Number);
    cases.push({
      name, format, topDown: topDown === 1, width, height, stride, components,
      sampling: SAMPLING_OF_CODE[sampling], progressive: progression === 1, quality,
      dpi: [xDpi, yDpi], rowsPerCall,
      rows: () => fs.readFileSync(path.join(dir, name + ".rows")),
      stream: () => fs.readFileSync(path.join(dir, name + ".jpg")),
    });
  }
  if (cases.length === 0) throw new Error("the case list is empty");
  return cases;
}

export function sameBytes(a, b) {
  return a.length === b.length && Buffer.compare(Buffer.from(a.buffer, a.byteOffset, a.length), b) === 0;
}
