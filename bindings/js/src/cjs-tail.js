
module.exports = { encode, StripEncoder, ZelJpegError, load, ready, simdSupported, RESULT_CODES };
