// Makes one allocation fail, for tests of what the library does when memory
// runs out. While armed, every allocation the library makes (malloc, calloc,
// realloc, operator new, on any thread) is counted, and the one numbered
// `failAt` (from 1) fails as it would without memory: null with errno
// ENOMEM, or std::bad_alloc. Linked with --wrap=malloc,calloc,realloc.
#pragma once

namespace zeltest {

void Arm(long failAt);
// Stops counting; the allocations made while armed.
long Disarm();
// Whether the failed allocation was made on a thread other than the one
// that armed it.
bool FailedElsewhere();

}  // namespace zeltest
