/* Preloaded (LD_PRELOAD) into a program, makes every file system look like
 * one without files that have no name (FUSE, NFS, SMB, many container
 * volumes): each open with O_TMPFILE fails with EOPNOTSUPP, so that the
 * library names its temporaries from the start. Every other open goes on
 * to the C library as it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);

static int Refused(int flags) {
#if defined(O_TMPFILE)
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return 1;
    }
#else
    (void)flags;
#endif
    return 0;
}

/* The mode argument is there when the file may be made. */
static int HasMode(int flags) {
#if defined(O_TMPFILE)
    if ((flags & O_TMPFILE) == O_TMPFILE) return 1;
#endif
    return (flags & O_CREAT) != 0;
}

/* The mode argument, read when the flags say it is there. */
#define ZEL_MODE(flags, mode)                    \
    mode_t mode = 0;                             \
    if (HasMode(flags)) {                        \
        va_list args;                            \
        va_start(args, flags);                   \
        mode = (mode_t)va_arg(args, int);        \
        va_end(args);                            \
    }

#define ZEL_OPEN(name)                                     \
    int name(const char* path, int flags, ...) {           \
        ZEL_MODE(flags, mode)                              \
        if (Refused(flags)) return -1;                     \
        OpenFn next = (OpenFn)dlsym(RTLD_NEXT, #name);     \
        return next(path, flags, mode);                    \
    }

#define ZEL_OPENAT(name)                                          \
    int name(int directory, const char* path, int flags, ...) {   \
        ZEL_MODE(flags, mode)                                     \
        if (Refused(flags)) return -1;                            \
        OpenAtFn next = (OpenAtFn)dlsym(RTLD_NEXT, #name);        \
        return next(directory, path, flags, mode);                \
    }

ZEL_OPEN(open)
ZEL_OPEN(open64)
ZEL_OPENAT(openat)
ZEL_OPENAT(openat64)
