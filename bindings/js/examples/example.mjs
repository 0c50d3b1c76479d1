// node example.mjs OUT.jpg: a gradient, encoded whole and strip by strip.
import { writeFileSync } from "node:fs";
import { encode, StripEncoder, ZelJpegError } from "zeljpeg";

const width = 640, height = 480;
const rgb = new Uint8Array(width * height * 3);
for (let y = 0; y < height; ++y) {
  for (let x = 0; x < width; ++x) rgb.set([x % 256, y % 256, (x + y) % 256], (y * width + x) * 3);
}

const jpeg = encode(rgb, { width, height, format: "rgb", quality: 90, sampling: 444 });
writeFileSync(process.argv[2], jpeg);

// The same rows 64 at a time: the module's memory holds a few strips only.
const strips = new StripEncoder(width, height, { format: "rgb", quality: 90, sampling: 444 });
for (let y = 0; y < height; y += 64) strips.write(rgb.subarray(y * width * 3, (y + 64) * width * 3));
console.log(Buffer.compare(strips.finish(), jpeg) === 0 ? "same bytes" : "different bytes");

try {
  encode(rgb, { width, height, quality: 0 });
} catch (e) {
  if (!(e instanceof ZelJpegError)) throw e;
  console.log(`refused: ${e.codeName} (${e.code}): ${e.message}`);
}
