
await ready;

export { encode, StripEncoder, ZelJpegError, load, ready, simdSupported, RESULT_CODES };
export default { encode, StripEncoder, ZelJpegError, load, ready, simdSupported, RESULT_CODES };
