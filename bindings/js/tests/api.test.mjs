// The package's calls: its errors, its result codes, ImageData and RGBA
// rows against the command, and its two entries.
import test from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { importPackage, requirePackage, sameBytes } from "./helpers.mjs";
import { rgbaPng } from "./png.mjs";

const zeljpeg = await importPackage();
const { encode, StripEncoder, ZelJpegError, RESULT_CODES } = zeljpeg;

// Ramps and a checker, every channel different.
function picture(width, height, channels) {
  const p = new Uint8Array(width * height * channels);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const i = (y * width + x) * channels;
      p[i] = (x * 255) / Math.max(width - 1, 1);
      if (channels > 1) p[i + 1] = ((x >> 2) + (y >> 2)) % 2 ? 40 : 210;
      if (channels > 2) p[i + 2] = (y * 255) / Math.max(height - 1, 1);
      if (channels > 3) p[i + 3] = 255;
    }
  }
  return p;
}

const RGB = picture(37, 29, 3);
const at = { width: 37, height: 29 };
const BadParameter = 12289;
const ImageLayout = 513;

test("refused arguments throw ZelJpegError with the library's code", () => {
  const cases = [
    ["quality 0", () => encode(RGB, { ...at, quality: 0 }), BadParameter],
    ["quality 101", () => encode(RGB, { ...at, quality: 101 }), BadParameter],
    ["quality 7.5", () => encode(RGB, { ...at, quality: 7.5 }), BadParameter],
    ["sampling 411", () => encode(RGB, { ...at, sampling: 411 }), BadParameter],
    ["dpi 0", () => encode(RGB, { ...at, dpi: 0 }), BadParameter],
    ["dpi of three", () => encode(RGB, { ...at, dpi: [1, 2, 3] }), BadParameter],
    ["components 2", () => encode(RGB, { ...at, components: 2 }), BadParameter],
    ["width 0", () => encode(RGB, { width: 0, height: 29 }), BadParameter],
    ["width above 65535", () => encode(RGB, { width: 65536, height: 1, format: "grey" }), BadParameter],
    ["no height", () => encode(RGB, { width: 37 }), BadParameter],
    ["unknown format", () => encode(RGB, { ...at, format: "cmyk" }), ImageLayout],
    ["format 10", () => encode(RGB, { ...at, format: 10 }), ImageLayout],
    ["bytes of no format", () => encode(RGB.subarray(1), at), ImageLayout],
    ["a row short", () => encode(RGB.subarray(0, RGB.length - 1), { ...at, format: "rgb" }), ImageLayout],
    ["stride below a row", () => encode(RGB, { ...at, format: "rgb", stride: 110 }), ImageLayout],
    ["not bytes", () => encode(new Uint16Array(37 * 29 * 3), at), ImageLayout],
    ["plain array", () => encode(Array.from(RGB), at), ImageLayout],
    ["progressive strips", () => new StripEncoder(37, 29, { progressive: true }), BadParameter],
    ["bottom-up strips", () => new StripEncoder(37, 29, { bottomUp: true }), BadParameter],
    ["strips of rows short", () => new StripEncoder(37, 29).write(RGB.subarray(0, 100), 1), ImageLayout],
  ];
  for (const [name, call, code] of cases) {
    assert.throws(call, (e) => e instanceof ZelJpegError && e.code === code &&
      e.codeName === Object.keys(RESULT_CODES).find((n) => RESULT_CODES[n].code === code) &&
      e.message.length > 0, name);
  }
});

test("a strip encoder refuses to finish early, and after a close", () => {
  const strips = new StripEncoder(37, 29, { format: "rgb" });
  strips.write(RGB.subarray(0, 37 * 3 * 16));
  assert.equal(strips.rowsDone, 16);
  assert.throws(() => strips.finish(), (e) => e.code === ImageLayout && /16 of 29/.test(e.message));
  strips.close();
  assert.throws(() => strips.write(RGB), (e) => e.code === BadParameter);
  assert.throws(() => strips.finish(), (e) => e.code === BadParameter);
});

test("the result codes and messages are bindings/result_codes.txt's", () => {
  const source = process.env.ZELJPEG_SOURCE;
  assert.ok(source, "ZELJPEG_SOURCE names no source tree");
  const listed = {};
  for (const line of fs.readFileSync(path.join(source, "bindings/result_codes.txt"), "utf8").split("\n")) {
    const m = /^(\w+)\s+(\d+)\s+(.*\S)\s*$/.exec(line);
    if (m && !line.startsWith("#")) listed[m[1]] = { code: Number(m[2]), message: m[3] };
  }
  assert.deepEqual(JSON.parse(JSON.stringify(RESULT_CODES)), listed);
  for (const [name, { code, message }] of Object.entries(listed)) {
    const e = new ZelJpegError(code);
    assert.equal(e.message, message);
    assert.equal(e.codeName, name);
  }
});

test("defaults, guessed formats, ImageData and opaque RGBA give the RGB bytes", () => {
  const rgb = encode(RGB, { ...at, format: "rgb", quality: 75, sampling: 420, dpi: 72 });
  const rgba = picture(37, 29, 4);
  const same = [
    ["defaults", encode(RGB, at)],
    ["sampling as text", encode(RGB, { ...at, sampling: "4:2:0" })],
    ["Uint8ClampedArray", encode(new Uint8ClampedArray(RGB), at)],
    ["opaque rgba", encode(rgba, { ...at, format: "rgba" })],
    ["guessed rgba", encode(rgba, at)],
    ["ImageData-like", encode({ data: new Uint8ClampedArray(rgba), width: 37, height: 29 })],
    ["rgbx", encode(rgba, { ...at, format: "rgbx" })],
    ["strips", (() => { const s = new StripEncoder(37, 29); s.write(RGB); return s.finish(); })()],
  ];
  for (const [name, jpeg] of same) assert.ok(sameBytes(jpeg, Buffer.from(rgb)), name);
  const grey = RGB.filter((_, i) => i % 3 === 0);
  assert.ok(sameBytes(encode(grey, at), Buffer.from(encode(grey, { ...at, format: "grey" }))));
  assert.ok(!sameBytes(encode(RGB, { ...at, quality: 76 }), Buffer.from(rgb)));
});

test("RGBA with alpha gives the command's bytes for the same PNG, whole and in strips", (t) => {
  const command = process.env.ZELJPEG_COMMAND;
  if (!command) { t.skip("ZELJPEG_COMMAND names no zeljpeg command"); return; }
  const width = 45, height = 38;
  const rgba = picture(width, height, 4);
  for (let i = 3; i < rgba.length; i += 4) rgba[i] = (i * 37) % 256;  // every alpha value
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zeljpeg-js-"));
  try {
    fs.writeFileSync(path.join(dir, "a.png"), rgbaPng(rgba, width, height));
    for (const [args, options] of [[[], {}], [["-q", "90", "-s", "444"], { quality: 90, sampling: 444 }],
      [["-g"], { grey: true }]]) {
      execFileSync(command, ["--quiet", "--strip-metadata", "-f", ...args, "-o",
        path.join(dir, "a.jpg"), path.join(dir, "a.png")]);
      const expected = fs.readFileSync(path.join(dir, "a.jpg"));
      assert.ok(sameBytes(encode(rgba, { width, height, ...options }), expected), args.join(" "));
      const strips = new StripEncoder(width, height, { format: "rgba", rowsPerWrite: 5, ...options });
      strips.write(rgba.subarray(0, 4 * width * 17));
      strips.write(rgba.subarray(4 * width * 17));
      assert.ok(sameBytes(strips.finish(), expected), "strips " + args.join(" "));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("the CommonJS entry gives the ES module's bytes and errors", async () => {
  const cjs = requirePackage();
  await cjs.ready;
  assert.ok(sameBytes(cjs.encode(RGB, at), Buffer.from(encode(RGB, at))));
  assert.throws(() => cjs.encode(RGB, { ...at, quality: 0 }),
    (e) => e instanceof cjs.ZelJpegError && e.code === BadParameter);
  assert.equal(typeof cjs.StripEncoder, "function");
});

test("the engine's SIMD picks the SIMD build", async () => {
  assert.equal(zeljpeg.simdSupported(), true);  // Node 16 and later have it
  assert.equal((await zeljpeg.load()).build, "simd");
  assert.equal((await zeljpeg.load({ build: "scalar" })).build, "scalar");
  await assert.rejects(zeljpeg.load({ build: "avx2" }), (e) => e.code === BadParameter);
});
