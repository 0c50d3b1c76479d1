// Compiled by the CI stage with tsc --strict against the installed package:
// the calls of docs/bindings.md type-check as written, and misuse does not.
import zeljpeg, { encode, load, StripEncoder, ZelJpegError } from "zeljpeg";

const rgb = new Uint8Array(12);
const jpeg: Uint8Array = encode(rgb, { width: 2, height: 2, format: "rgb", quality: 90, sampling: "4:4:4" });
const image = { data: new Uint8ClampedArray(16), width: 2, height: 2 };
encode(image, { dpi: [300, 150], grey: true });
const strips = new StripEncoder(2, 2, { format: "rgba", rowsPerWrite: 16 });
strips.write(new Uint8ClampedArray(16), 2);
const done: number = strips.rowsDone;
const out: Uint8Array = strips.finish();
async function more(): Promise<void> {
  const z = await load({ build: "scalar", simd: "reference" });
  const bytes: Uint8Array = z.encode(rgb, { width: 2, height: 2 });
  const s = new z.StripEncoder(2, 2);
  s.close();
  console.log(bytes.length, z.build, z.memoryBytes);
}
try {
  zeljpeg.encode(rgb, { width: 2, height: 2 });
} catch (e) {
  if (e instanceof ZelJpegError) console.log(e.code, e.codeName, e.message);
}
// @ts-expect-error: sampling 411 is not one
encode(rgb, { width: 2, height: 2, sampling: 411 });
// @ts-expect-error: a plain array is not rows
encode([1, 2, 3], { width: 1, height: 1 });
console.log(jpeg, done, out, more);
