// Types of the zeljpeg package (both entries).

/** The pixel formats of the library, by name or number, and "rgba"
 * (composited over white, as the command composites a PNG's alpha). */
export type PixelFormat =
  | "bilevel" | "bilevel-inverted" | "grey" | "rgb" | "bgr" | "planar-rgb" | "planar-bgr"
  | "rgbx" | "bgrx" | "ycbcr" | "rgba" | 0 | 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9;

export type Sampling = 420 | 440 | 444 | "420" | "440" | "444" | "4:2:0" | "4:4:0" | "4:4:4";

export interface ImageDataLike {
  readonly data: Uint8Array | Uint8ClampedArray;
  readonly width: number;
  readonly height: number;
}

export interface StreamOptions {
  /** 1 to 100; 75 when not given. */
  quality?: number;
  /** Chroma sampling; 420 when not given. */
  sampling?: Sampling;
  /** A grey (one-component) stream; bilevel and grey rows give one unless components is 3. */
  grey?: boolean;
  /** 1 (grey) or 3 (colour): overrides grey. */
  components?: 1 | 3;
  /** Dots per inch, both ways or [x, y]; 72 when not given. */
  dpi?: number | [number, number];
  /** The rows' format; guessed from the bytes a pixel has (1 grey, 3 rgb, 4 rgba) when not given. */
  format?: PixelFormat;
  /** Bytes from one row to the next; a row's bytes when not given. */
  stride?: number;
}

export interface EncodeOptions extends StreamOptions {
  /** Taken from an ImageData when not given. */
  width?: number;
  height?: number;
  /** Progressive (spectral selection) instead of baseline. */
  progressive?: boolean;
  /** The first row in memory is the bottom row. */
  bottomUp?: boolean;
}

export interface StripOptions extends StreamOptions {
  /** The most rows one call of the library codes (longer writes are cut); 64 when not given. */
  rowsPerWrite?: number;
}

/** A result code of the library (bindings/result_codes.txt) with its message. */
export class ZelJpegError extends Error {
  readonly name: "ZelJpegError";
  /** The library's result code, such as 12289. */
  readonly code: number;
  /** The code's name, such as "EncErrBadParameter". */
  readonly codeName: string;
}

/** An image's rows a strip at a time, top to bottom (baseline only). */
export class StripEncoder {
  constructor(width: number, height: number, options?: StripOptions);
  /** Rows coded so far. */
  readonly rowsDone: number;
  /** The next rows: `lines` rows `stride` bytes apart (all whole rows given when not said). */
  write(rows: Uint8Array | Uint8ClampedArray, lines?: number): void;
  /** The stream, once every row went in; frees the encoder. */
  finish(): Uint8Array;
  /** Frees the encoder without a stream. */
  close(): void;
}

export interface LoadOptions {
  /** "simd", "scalar" or "auto" (SIMD where the engine has it). */
  build?: "simd" | "scalar" | "auto";
  /** The backend as ZELJPEG_SIMD names it ("reference", "vector", "wasm", "auto"); in Node the process's ZELJPEG_SIMD when not given. */
  simd?: string;
}

/** One instance of the module, with its own memory. */
export interface Instance {
  readonly build: "simd" | "scalar";
  readonly backend: string;
  /** The bytes of the module's memory now. */
  readonly memoryBytes: number;
  encode(pixels: Uint8Array | Uint8ClampedArray | ImageDataLike, options?: EncodeOptions): Uint8Array;
  StripEncoder: typeof StripEncoder;
}

/** The JPEG stream of the rows. */
export function encode(pixels: Uint8Array | Uint8ClampedArray | ImageDataLike, options?: EncodeOptions): Uint8Array;
/** A new instance of the module. */
export function load(options?: LoadOptions): Promise<Instance>;
/** Settled when the instance the module-level calls use is loaded (the ES module awaits it itself). */
export const ready: Promise<Instance>;
/** Whether this engine runs WebAssembly SIMD. */
export function simdSupported(): boolean;
export const RESULT_CODES: { readonly [name: string]: { readonly code: number; readonly message: string } };

declare const zeljpeg: {
  encode: typeof encode; StripEncoder: typeof StripEncoder; ZelJpegError: typeof ZelJpegError;
  load: typeof load; ready: typeof ready; simdSupported: typeof simdSupported;
  RESULT_CODES: typeof RESULT_CODES;
};
export default zeljpeg;
