// Test support: whether this build runs under a sanitizer, for the few
// checks that cannot run there (a capped address space, timing).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_TEST_ASAN 1
#endif
#endif

#if defined(ZEL_TEST_ASAN) || defined(__SANITIZE_THREAD__)
#define ZEL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEL_TEST_SANITIZED 1
#endif
#endif
