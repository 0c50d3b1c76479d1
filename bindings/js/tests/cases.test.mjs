// Every case of the C end-to-end program, through the package, in every
// build and backend: the same bytes as the C program's, or (for the
// qualities outside 1 to 100 the package refuses, as the command and the
// other bindings do) EncErrBadParameter.
import test from "node:test";
import assert from "node:assert/strict";
import { BUILDS, importPackage, loadCases, sameBytes } from "./helpers.mjs";

const zeljpeg = await importPackage();
const cases = loadCases();

function encodeCase(z, c, rows) {
  const options = { format: c.format, stride: c.stride, components: c.components,
    sampling: c.sampling, quality: c.quality, dpi: c.dpi };
  if (c.rowsPerCall === 0) {
    return z.encode(rows, { ...options, width: c.width, height: c.height,
      progressive: c.progressive, bottomUp: !c.topDown });
  }
  const strips = new z.StripEncoder(c.width, c.height, options);
  for (let y = 0; y < c.height; y += c.rowsPerCall) {
    const n = Math.min(c.rowsPerCall, c.height - y);
    strips.write(rows.subarray(y * c.stride, (y + n) * c.stride), n);
  }
  return strips.finish();
}

for (const { build, simd } of BUILDS) {
  test(`every end-to-end case gives the C program's bytes: ${build} build, ${simd}`, async () => {
    const z = await zeljpeg.load({ build, simd });
    assert.equal(z.build, build);
    const wrong = [];
    let refusedCount = 0;
    for (const c of cases) {
      const rows = new Uint8Array(c.rows());
      if (c.quality < 1 || c.quality > 100) {
        assert.throws(() => encodeCase(z, c, rows),
          (e) => e instanceof zeljpeg.ZelJpegError && e.code === 12289, c.name);
        ++refusedCount;
        continue;
      }
      if (!sameBytes(encodeCase(z, c, rows), c.stream())) wrong.push(c.name);
    }
    assert.deepEqual(wrong, [], `${wrong.length} of ${cases.length} cases differ`);
    assert.ok(refusedCount < cases.length);
  });
}
