// node bench/wasm_chromium.mjs PACKAGE_DIR IMAGE.ppm: runs bench/wasm_bench.html
// once in headless Chromium (served from 127.0.0.1) and prints its figures
// as JSON.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { runPage } from "../bindings/js/tests/chromium/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [packageDir, ppm] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "zeljpeg-bench-"));
try {
  fs.copyFileSync(path.join(here, "wasm_bench.html"), path.join(work, "index.html"));
  fs.copyFileSync(ppm, path.join(work, "image.ppm"));
  const result = await runPage({ routes: { "/pkg/": packageDir, "/": work }, pagePath: "/index.html" });
  if (result.error) throw new Error(result.error);
  console.log(JSON.stringify(result));
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
