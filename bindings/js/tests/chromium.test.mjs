// The corpus photos encoded in headless Chromium (the page served from
// 127.0.0.1) by both builds of the package: their SHA-256 must be the
// native command's for the same file and settings.
import test from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { packageDir } from "./helpers.mjs";
import { runPage } from "./chromium/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const corpus = process.env.ZELJPEG_CORPUS;
const command = process.env.ZELJPEG_COMMAND;

// Each setting as the command takes it and as the package does.
const SETTINGS = {
  default: [[], {}],
  q90_444_progressive: [["-q", "90", "-s", "444", "-p"], { quality: 90, sampling: 444, progressive: true }],
  grey_q60: [["-g", "-q", "60"], { grey: true, quality: 60 }],
};

test("Chromium gives the native command's bytes for every corpus photo", async () => {
  assert.ok(corpus && fs.existsSync(corpus), "ZELJPEG_CORPUS names no corpus folder");
  assert.ok(command, "ZELJPEG_COMMAND names no zeljpeg command");
  const names = fs.readdirSync(corpus).filter((n) => n.endsWith(".png")).sort();
  assert.ok(names.length > 0);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "zeljpeg-corpus-"));
  const files = [];
  const expected = {};
  try {
    for (const name of names) {
      // The PNG's colour type (byte 25): 0 grey, 2 RGB; others are not in the corpus.
      const colourType = fs.readFileSync(path.join(corpus, name))[25];
      assert.ok(colourType === 0 || colourType === 2, `${name}: colour type ${colourType}`);
      files.push({ name, grey: colourType === 0 });
      for (const [setting, [args]] of Object.entries(SETTINGS)) {
        const out = path.join(work, `${name}.${setting}.jpg`);
        execFileSync(command, ["--quiet", "--strip-metadata", "--dpi", "72", "-f", ...args, "-o", out,
          path.join(corpus, name)]);
        expected[`${name} ${setting}`] = crypto.createHash("sha256").update(fs.readFileSync(out)).digest("hex");
      }
    }
    const settings = Object.fromEntries(Object.entries(SETTINGS).map(([k, [, o]]) => [k, o]));
    fs.writeFileSync(path.join(work, "list.json"), JSON.stringify({ files, settings }));
    fs.copyFileSync(path.join(here, "chromium/corpus.html"), path.join(work, "corpus.html"));
    const page = await runPage({ routes: { "/pkg/": packageDir, "/corpus/": corpus, "/": work },
      pagePath: "/corpus.html" });
    assert.equal(page.error, undefined, page.error);
    assert.equal(page.simd, true, "this Chromium has WebAssembly SIMD");
    console.log(page.userAgent);
    const wrong = [];
    for (const r of page.results) {
      const want = expected[`${r.file} ${r.setting}`];
      console.log(`${r.sha256}  ${r.file} ${r.setting} (${r.build})${r.sha256 === want ? "" : " ≠ native " + want}`);
      if (r.sha256 !== want) wrong.push(`${r.file} ${r.setting} ${r.build}`);
    }
    assert.equal(page.results.length, 2 * names.length * Object.keys(SETTINGS).length);
    assert.deepEqual(wrong, []);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
