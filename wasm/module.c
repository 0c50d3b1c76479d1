/* The module's own translation unit: emscripten links an executable from
 * at least one. Everything it exports comes from the library's archive
 * (EXPORTED_FUNCTIONS in wasm/CMakeLists.txt). */
#include "ZelJpegEncoder.h"
