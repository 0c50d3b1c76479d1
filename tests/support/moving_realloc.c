/* Linked into the unit tests: a realloc that always moves the block, as
   AddressSanitizer's does, so that a pointer left into the old block (a
   stream position not re-pointed after the output buffer is shrunk) shows
   in every build, not only under the sanitizer. glibc's realloc shrinks in
   place, where such a pointer would go on pointing at the right bytes. */
#include <stdlib.h>

#include "support/sanitizers.h"

#if defined(__GLIBC__) && !defined(ZEL_TEST_SANITIZED)
#include <malloc.h>
#include <string.h>

void* realloc(void* old, size_t size) {
    if (old == NULL) return malloc(size);
    if (size == 0) {
        free(old);
        return NULL;
    }
    void* moved = malloc(size);
    if (moved == NULL) return NULL;
    const size_t had = malloc_usable_size(old);
    memcpy(moved, old, had < size ? had : size);
    free(old);
    return moved;
}
#endif
