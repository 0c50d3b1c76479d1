// zeljpeg: the ZelJpegEncoder library in WebAssembly (ES module entry).
const processEnv = typeof process === "object" && process.env ? process.env : {};
const inNode = typeof process === "object" && process.versions != null && process.versions.node != null;

// A file of the package, beside this one: read from disk in Node, fetched
// in a browser.
async function readModule(name) {
  const url = new URL(name, import.meta.url);
  if (inNode && url.protocol === "file:") {
    const fs = await import("node:fs/promises");
    return fs.readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`zeljpeg: cannot fetch ${url} (${response.status})`);
  return new Uint8Array(await response.arrayBuffer());
}
