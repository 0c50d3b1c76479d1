// zeljpeg: the ZelJpegEncoder library in WebAssembly (CommonJS entry, Node).
"use strict";
const processEnv = process.env;

// A file of the package, beside this one.
function readModule(name) {
  return require("fs").promises.readFile(require("path").join(__dirname, name));
}
