// Linked into every test program: the sanitizers' defaults for the tests.
#include "support/sanitizers.h"

#if defined(ZEL_TEST_ASAN)
// Requests of gigabytes (a 4 GB output buffer, a capped address space) may
// be refused: the library must then see null, or std::bad_alloc, instead of
// the sanitizer ending the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
