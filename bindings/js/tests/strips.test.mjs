// A strip encode of a 100-megapixel image keeps the module's memory at a
// few strips: the stream leaves it as each strip is coded.
import test from "node:test";
import assert from "node:assert/strict";
import { importPackage } from "./helpers.mjs";

const zeljpeg = await importPackage();

test("100 megapixels in strips stay at a few strips of module memory", async () => {
  const z = await zeljpeg.load();
  const width = 10000, height = 10000, rowsPerWrite = 64, stripRows = 256;
  const strip = new Uint8Array(width * 3 * stripRows);
  for (let y = 0; y < stripRows; ++y) {
    for (let x = 0; x < width; ++x) {
      const i = (y * width + x) * 3;
      strip[i] = x & 255; strip[i + 1] = (x ^ y) & 255; strip[i + 2] = (y * 3) & 255;
    }
  }
  const before = z.memoryBytes;
  const strips = new z.StripEncoder(width, height, { format: "rgb", rowsPerWrite });
  let peak = before;
  for (let y = 0; y < height; y += stripRows) {
    const n = Math.min(stripRows, height - y);
    strips.write(strip.subarray(0, n * width * 3), n);
    peak = Math.max(peak, z.memoryBytes);
  }
  const jpeg = strips.finish();
  // A call's rows, its output buffer and the library's own rows for one
  // call: a few strips of 64 rows (1.9 MB each), against the 300 MB the
  // image's rows and the stream would take at once.
  const stripBytes = width * 3 * rowsPerWrite;
  console.log(`memory: ${before} bytes before, ${peak} at most; stream ${jpeg.length} bytes`);
  assert.ok(peak - before <= 8 * stripBytes, `memory grew by ${peak - before} bytes`);
  assert.ok(peak < 64 << 20, `memory reached ${peak} bytes`);
  assert.equal(jpeg[0], 0xFF); assert.equal(jpeg[1], 0xD8);
  assert.equal(jpeg[jpeg.length - 2], 0xFF); assert.equal(jpeg[jpeg.length - 1], 0xD9);
  const sof = jpeg.findIndex((b, i) => b === 0xFF && jpeg[i + 1] === 0xC0);
  const view = new DataView(jpeg.buffer, jpeg.byteOffset);
  assert.equal(view.getUint16(sof + 5), height);
  assert.equal(view.getUint16(sof + 7), width);
  assert.ok(jpeg.length > 1 << 20);
});
