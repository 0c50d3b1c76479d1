// The package's body, shared by its ES module and its CommonJS entry
// (scripts/build-npm.sh puts it between the entry's own head, which gives
// readModule(name) and processEnv, and its exports, after the two module
// factories createZelJpeg_scalar and createZelJpeg_simd and the result-code
// table RESULT_CODES, which it writes from bindings/result_codes.txt).
//
// The library runs in a WebAssembly module through its six C functions,
// driven through their records in the module's memory as the other
// bindings drive them through theirs.

// ---------------------------------------------------------------- errors

const CODE_NAMES = {};
for (const name of Object.keys(RESULT_CODES)) CODE_NAMES[RESULT_CODES[name].code] = name;
const EncOk = RESULT_CODES.EncOk.code;
const EncErrStream = RESULT_CODES.EncErrStream.code;
const EncErrImageLayout = RESULT_CODES.EncErrImageLayout.code;
const EncErrBadParameter = RESULT_CODES.EncErrBadParameter.code;

// A result code of the library with its message; `detail`, when given,
// says more about a refused argument than the code's message does.
class ZelJpegError extends Error {
  constructor(code, detail) {
    const name = CODE_NAMES[code] || "EncErr" + code;
    super(detail || (RESULT_CODES[name] ? RESULT_CODES[name].message : "result code " + code));
    this.name = "ZelJpegError";
    this.code = code;
    this.codeName = name;
  }
}

function refused(detail, code) {
  return new ZelJpegError(code === undefined ? EncErrBadParameter : code, detail);
}

// ---------------------------------------------------------------- options

const SAMPLING_CODES = { 420: 0x221111, 440: 0x222121, 444: 0x222222 };

// The pixel formats: the library's numbers, and "rgba", which is
// composited over white as the command composites a PNG's alpha.
const FORMATS = {
  bilevel: 0, "bilevel-inverted": 1, grey: 2, rgb: 3, bgr: 4, "planar-rgb": 5,
  "planar-bgr": 6, rgbx: 7, bgrx: 8, ycbcr: 9, rgba: -1,
};
const RGBA = -1;
const RGBX = 7;
const RGB = 3;

// Bytes of one row, samples per pixel and bits per sample of a format.
function layoutOf(format, width) {
  switch (format) {
    case 0: case 1: return { rowBytes: Math.ceil(width / 8), samples: 1, bits: 1 };
    case 2: return { rowBytes: width, samples: 1, bits: 8 };
    case 7: case 8: case RGBA: return { rowBytes: 4 * width, samples: 4, bits: 8 };
    default: return { rowBytes: 3 * width, samples: 3, bits: 8 };
  }
}

function integer(name, value, low, high) {
  if (typeof value !== "number" || !Number.isInteger(value) || value < low || value > high) {
    throw refused(`${name} must be an integer from ${low} to ${high}, not ${String(value)}`);
  }
  return value;
}

function formatOf(value, bytes, width, height) {
  if (value === undefined || value === null) {
    // Guessed from the bytes a pixel has when the caller gives none.
    const perPixel = width * height > 0 ? bytes / (width * height) : 0;
    if (perPixel === 4) return RGBA;
    if (perPixel === 3) return RGB;
    if (perPixel === 1) return 2;
    throw refused(`format not given and ${bytes} bytes are not 1, 3 or 4 a pixel ` +
      `of ${width} x ${height}`, EncErrImageLayout);
  }
  if (typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= 9) return value;
  if (typeof value === "string" && Object.prototype.hasOwnProperty.call(FORMATS, value)) {
    return FORMATS[value];
  }
  throw refused(`unknown pixel format ${String(value)}`, EncErrImageLayout);
}

function samplingCode(value) {
  const key = typeof value === "string" ? value.replace(/:/g, "") : String(value);
  if (!Object.prototype.hasOwnProperty.call(SAMPLING_CODES, key)) {
    throw refused(`sampling must be 420, 440 or 444 ("4:2:0", "4:4:0", "4:4:4"), not ${String(value)}`);
  }
  return SAMPLING_CODES[key];
}

function dpiOf(value) {
  const pair = Array.isArray(value) ? value : [value, value];
  if (pair.length !== 2) throw refused("dpi must be a number or a pair of numbers");
  return pair.map((v) => integer("dpi", v, 1, 65535));
}

// The bytes of a Uint8Array, a Uint8ClampedArray, an ImageData or any
// object with such `data`, with the sizes an ImageData carries.
function pixelsOf(pixels, options) {
  let bytes = pixels;
  let width = options.width;
  let height = options.height;
  if (pixels && !ArrayBuffer.isView(pixels) && ArrayBuffer.isView(pixels.data)) {
    bytes = pixels.data;
    if (width === undefined) width = pixels.width;
    if (height === undefined) height = pixels.height;
  }
  if (!(bytes instanceof Uint8Array) && !(bytes instanceof Uint8ClampedArray)) {
    throw refused("pixels must be a Uint8Array, a Uint8ClampedArray or an ImageData",
      EncErrImageLayout);
  }
  return {
    bytes: new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength),
    width: integer("width", width, 1, 65535),
    height: integer("height", height, 1, 0xFFFFFFFF),
  };
}

// Everything an encode takes besides the rows, checked as the command
// checks its options.
function settingsOf(options, format, strips) {
  const o = options || {};
  let components = o.components;
  if (components === undefined) components = o.grey || format === 0 || format === 1 || format === 2 ? 1 : 3;
  if (components !== 1 && components !== 3) {
    throw refused(`components must be 1 (grey) or 3 (colour), not ${String(components)}`);
  }
  if (strips && o.progressive) throw refused("a strip encoder writes baseline streams only");
  return {
    quality: integer("quality", o.quality === undefined ? 75 : o.quality, 1, 100),
    sampling: samplingCode(o.sampling === undefined ? 420 : o.sampling),
    components,
    progression: o.progressive ? 1 : 0,
    dpi: dpiOf(o.dpi === undefined ? 72 : o.dpi),
    topDown: !o.bottomUp,
  };
}

function overWhite(value, alpha) {
  return ((value * alpha + 255 * (255 - alpha) + 127) / 255) | 0;
}

// Rows of "rgba": when every pixel is opaque the rows go in as RGBX (the
// same bytes); otherwise each is composited over white into RGB.
function rgbaRows(bytes, width, lines, stride) {
  let opaque = true;
  for (let y = 0; y < lines && opaque; ++y) {
    const end = y * stride + 4 * width;
    for (let i = y * stride + 3; i < end; i += 4) {
      if (bytes[i] !== 255) { opaque = false; break; }
    }
  }
  if (opaque) return { bytes, format: RGBX, stride };
  const out = new Uint8Array(3 * width * lines);
  for (let y = 0; y < lines; ++y) {
    let i = y * stride;
    let o = 3 * width * y;
    for (let x = 0; x < width; ++x, i += 4, o += 3) {
      const a = bytes[i + 3];
      out[o] = overWhite(bytes[i], a);
      out[o + 1] = overWhite(bytes[i + 1], a);
      out[o + 2] = overWhite(bytes[i + 2], a);
    }
  }
  return { bytes: out, format: RGB, stride: 3 * width };
}

// The size ZelMallocStream gives by default (ZelDefaultBufferSize in the
// C header): (components + 1) bytes a pixel and 64 KB of headers.
function defaultBufferSize(components, width, height) {
  return Math.min(0xFFFFFFFF, (components + 1) * width * Math.min(height, 65535) + 65536);
}

// ---------------------------------------------------------------- records

// The records in a 32-bit build (packed; see the C header).
const IMAGE_BYTES = 44;
const H = { bufferSize: 52, buffer: 56, bytesWritten: 60, linesEncoded: 28, height: 24 };

// One instance of the module: its exports and its memory.
class Library {
  constructor(module, memory, build, backend) {
    this.m = module;
    this.memory = memory;
    this.build = build;
    this.backend = backend;
  }

  view() { return new DataView(this.memory.buffer); }
  bytes() { return new Uint8Array(this.memory.buffer); }

  alloc(size) {
    const p = this.m._malloc(Math.max(size, 1));
    if (p === 0) throw new ZelJpegError(EncErrStream);
    return p;
  }

  free(p) { if (p) this.m._free(p); }

  // A handle with an output buffer of `size` bytes; throws when the memory
  // cannot be had.
  handle(s, width, height, size) {
    const h = this.m._ZelMallocJpeg(s.sampling, 8, s.components, s.quality, s.progression,
      width, height >>> 0, s.dpi[0], s.dpi[1]);
    if (h === 0) throw new ZelJpegError(EncErrStream);
    this.view().setUint32(h + H.bufferSize, size >>> 0, true);
    if (this.m._ZelMallocStream(h) === 0) {
      this.m._ZelFreeJpeg(h);
      throw new ZelJpegError(EncErrStream);
    }
    return h;
  }

  // A SourceImage in the module's memory for `lines` rows at `pixels`.
  image(at, pixels, layout, format, topDown, width, height, lines, stride, dpi) {
    const v = this.view();
    const fields = [pixels, layout.samples, layout.bits, format, topDown ? 1 : 0, width,
      height >>> 0, lines, stride, dpi[0], dpi[1]];
    fields.forEach((value, i) => v.setUint32(at + 4 * i, value >>> 0, true));
  }

  stream(h) {
    const v = this.view();
    const buffer = v.getUint32(h + H.buffer, true);
    const length = v.getInt32(h + H.bytesWritten, true);
    return this.bytes().slice(buffer, buffer + length);
  }

  linesEncoded(h) { return this.view().getUint32(h + H.linesEncoded, true); }
}

// Rows given for `lines` rows of `stride` bytes: the bytes they need.
function checkRows(bytes, rowBytes, stride, lines) {
  if (stride < rowBytes) {
    throw refused(`stride ${stride} is less than a row's ${rowBytes} bytes`, EncErrImageLayout);
  }
  const need = (lines - 1) * stride + rowBytes;
  if (bytes.length < need) {
    throw refused(`${lines} rows of ${rowBytes} bytes, ${stride} apart, need ${need} bytes; ` +
      `${bytes.length} given`, EncErrImageLayout);
  }
}

function encodeWith(lib, pixels, options) {
  const o = options || {};
  const p = pixelsOf(pixels, o);
  let format = formatOf(o.format, p.bytes.length, p.width, p.height);
  const s = settingsOf(o, format, false);
  let layout = layoutOf(format, p.width);
  let stride = o.stride === undefined ? layout.rowBytes : integer("stride", o.stride, 1, 0xFFFFFFFF);
  checkRows(p.bytes, layout.rowBytes, stride, p.height);
  let rows = p.bytes;
  if (format === RGBA) {
    ({ bytes: rows, format, stride } = rgbaRows(rows, p.width, p.height, stride));
    layout = layoutOf(format, p.width);
  }
  const need = (p.height - 1) * stride + layout.rowBytes;
  const pixelsAt = lib.alloc(need);
  const imageAt = lib.alloc(IMAGE_BYTES);
  try {
    lib.bytes().set(rows.subarray(0, need), pixelsAt);
    // A bottom-up image's first row in memory is its bottom row; the
    // library is given the first row in memory either way.
    lib.image(imageAt, pixelsAt, layout, format, s.topDown, p.width, p.height, p.height, stride, s.dpi);
    // The default buffer, doubled while a stream does not fit (noise at
    // quality 100 can exceed it).
    const worst = 8 * p.width * p.height * s.components + (1 << 20);
    for (let size = defaultBufferSize(s.components, p.width, p.height); ; size *= 2) {
      const h = lib.handle(s, p.width, p.height, Math.min(size, 0xFFFFFFFF));
      try {
        const result = lib.m._ZelJpegEncoderToStr(imageAt, h, 0);
        if (result === EncOk) return lib.stream(h);
        if (result !== EncErrStream || size >= worst || size >= 0xFFFFFFFF) {
          throw new ZelJpegError(result);
        }
      } finally {
        lib.m._ZelFreeJpeg(h);
      }
    }
  } finally {
    lib.free(imageAt);
    lib.free(pixelsAt);
  }
}

// ---------------------------------------------------------------- strips

let stripFiles = 0;

// An image's rows a strip at a time, top to bottom (baseline only). Each
// strip's data goes out of the module's memory as it is coded (through the
// library's file output, into the module's in-memory file system, whose
// files live outside the module's memory), so an image of any size needs
// the module's memory for a few strips only.
class StripEncoderOn {
  constructor(lib, width, height, options) {
    const o = options || {};
    this._lib = lib;
    this._width = integer("width", width, 1, 65535);
    this._height = integer("height", height, 1, 0xFFFFFFFF);
    const given = formatOf(o.format === undefined ? "rgb" : o.format, 0, 0, 0);
    this._format = given;
    this._s = settingsOf(o, given, true);
    if (!this._s.topDown) throw refused("a strip encoder takes rows top-down only");
    this._layout = layoutOf(given, this._width);
    this._stride = o.stride === undefined ? this._layout.rowBytes : integer("stride", o.stride, 1, 0xFFFFFFFF);
    if (this._stride < this._layout.rowBytes) {
      throw refused(`stride ${this._stride} is less than a row's ${this._layout.rowBytes} bytes`,
        EncErrImageLayout);
    }
    this._rowsPerCall = integer("rowsPerWrite", o.rowsPerWrite === undefined ? 64 : o.rowsPerWrite, 1, 65536);
    // One call codes its own rows and the 15 at most held back.
    const size = defaultBufferSize(this._s.components, this._width, Math.min(this._rowsPerCall + 16, this._height));
    this._path = `/tmp/zeljpeg-strips-${++stripFiles}.jpg`;
    this._h = lib.handle(this._s, this._width, this._height, size);
    this._image = 0;
    this._pixels = 0;
    this._pixelBytes = 0;
    this._failed = false;
    try {
      this._image = lib.alloc(IMAGE_BYTES);
      this._pathAt = lib.alloc(this._path.length + 1);
      lib.bytes().set(new TextEncoder().encode(this._path + "\0"), this._pathAt);
    } catch (e) {
      this.close();
      throw e;
    }
  }

  get rowsDone() { return this._h ? this._lib.linesEncoded(this._h) : 0; }

  // The next rows: `lines` rows `stride` bytes apart (all the whole rows
  // the array holds when not given).
  write(rows, lines) {
    if (!this._h) throw refused("the encoder is closed");
    if (this._failed) throw new ZelJpegError(EncErrStream, "an earlier strip failed");
    if (!(rows instanceof Uint8Array) && !(rows instanceof Uint8ClampedArray)) {
      throw refused("rows must be a Uint8Array or a Uint8ClampedArray", EncErrImageLayout);
    }
    const rowBytes = this._layout.rowBytes;
    if (lines === undefined) {
      lines = rows.length >= rowBytes ? Math.floor((rows.length - rowBytes) / this._stride) + 1 : 0;
    }
    integer("lines", lines, 1, 0xFFFFFFFF);
    checkRows(rows, rowBytes, this._stride, lines);
    for (let y = 0; y < lines; y += this._rowsPerCall) {
      const n = Math.min(this._rowsPerCall, lines - y);
      this._call(rows.subarray(y * this._stride, (y + n - 1) * this._stride + rowBytes), n);
    }
  }

  _call(strip, lines) {
    const lib = this._lib;
    let format = this._format;
    let stride = this._stride;
    let bytes = strip;
    if (format === RGBA) ({ bytes, format, stride } = rgbaRows(strip, this._width, lines, stride));
    const layout = layoutOf(format, this._width);
    const need = (lines - 1) * stride + layout.rowBytes;
    if (need > this._pixelBytes) {
      lib.free(this._pixels);
      this._pixels = 0;
      this._pixels = lib.alloc(need);
      this._pixelBytes = need;
    }
    lib.bytes().set(bytes.subarray(0, need), this._pixels);
    lib.image(this._image, this._pixels, layout, format, true, this._width, this._height, lines,
      stride, this._s.dpi);
    const result = lib.m._ZelJpegEncoderToFile(this._image, this._pathAt, this._h, 2);
    if (result !== EncOk) {
      this._failed = true;
      throw new ZelJpegError(result);
    }
  }

  // The stream, once every row went in; frees the encoder.
  finish() {
    if (!this._h) throw refused("the encoder is closed");
    if (this._failed) throw new ZelJpegError(EncErrStream, "an earlier strip failed");
    const done = this.rowsDone;
    if (done < this._height) {
      throw refused(`image incomplete: ${done} of ${this._height} rows coded`, EncErrImageLayout);
    }
    const stream = this._lib.m.FS.readFile(this._path);
    this.close();
    return stream;
  }

  // Frees the encoder and its file; an unfinished image leaves nothing.
  close() {
    const lib = this._lib;
    if (this._h) lib.m._ZelFreeJpeg(this._h);
    this._h = 0;
    lib.free(this._image);
    lib.free(this._pixels);
    lib.free(this._pathAt);
    this._image = this._pixels = this._pathAt = 0;
    try { lib.m.FS.unlink(this._path); } catch (e) { /* never written */ }
  }
}

// ---------------------------------------------------------------- loading

// A module of one instruction (i32x4.splat) that only an engine with
// WebAssembly SIMD validates.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
  10, 8, 1, 6, 0, 65, 0, 253, 17, 11]);

function simdSupported() {
  try { return WebAssembly.validate(SIMD_PROBE); } catch (e) { return false; }
}

const FACTORIES = { scalar: createZelJpeg_scalar, simd: createZelJpeg_simd };

// A new instance of the module, its memory and its environment its own.
// build: "simd", "scalar" or "auto" (SIMD where the engine has it);
// simd: the backend, as ZELJPEG_SIMD names it ("reference", "vector",
// "wasm"; unset or "auto" the best the module has), given to the module's
// environment, which does not see the process's.
async function load(options) {
  const o = options || {};
  let build = o.build || "auto";
  if (build === "auto") build = simdSupported() ? "simd" : "scalar";
  if (!Object.prototype.hasOwnProperty.call(FACTORIES, build)) {
    throw refused(`build must be "simd", "scalar" or "auto", not ${String(o.build)}`);
  }
  const simd = o.simd === undefined ? processEnv.ZELJPEG_SIMD : o.simd;
  const bytes = await readModule(`zeljpeg-${build}.wasm`);
  let memory = null;
  const module = await FACTORIES[build]({
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(bytes, imports).then((result) => {
        // The one memory the module exports (its export names are minified).
        memory = Object.values(result.instance.exports).find((e) => e instanceof WebAssembly.Memory);
        receive(result.instance, result.module);
      });
      return {};
    },
    preRun: [(m) => { if (simd !== undefined && simd !== "") m.ENV.ZELJPEG_SIMD = String(simd); }],
    print: () => {},
    printErr: () => {},
  });
  const lib = new Library(module, memory, build, simd || "auto");
  class StripEncoder extends StripEncoderOn {
    constructor(width, height, opts) { super(lib, width, height, opts); }
  }
  const api = {
    build,
    backend: lib.backend,
    encode: (pixels, opts) => encodeWith(lib, pixels, opts),
    StripEncoder,
    get memoryBytes() { return memory.buffer.byteLength; },
  };
  Object.defineProperty(api, "_lib", { value: lib });
  return api;
}

// The instance the module-level calls use, made at import.
let instance = null;
const ready = load({}).then((made) => { instance = made; return made; });

function loaded() {
  if (instance === null) throw new Error("zeljpeg is still loading: await ready first");
  return instance;
}

function encode(pixels, options) { return loaded().encode(pixels, options); }

class StripEncoder extends StripEncoderOn {
  constructor(width, height, options) {
    super(loaded()._lib, width, height, options);
  }
}
ready.catch(() => {});  // a caller who never awaits it is not stopped by a failed load
