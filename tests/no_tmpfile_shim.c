/* Preloaded (LD_PRELOAD) into a program, makes every file system look like
 * one without files that have no name (FUSE, NFS, SMB, many container
 * volumes): each open with O_TMPFILE fails with EOPNOTSUPP, so that the
 * library names its temporaries from the start. With ZEL_SHIM_NO_LOCKS set,
 * the file systems have no locks either: open-file-description locks and
 * flock fail with ENOLCK. Every other call goes on to the C library as it
 * is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/file.h>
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

static int NoLocks(void) { return getenv("ZEL_SHIM_NO_LOCKS") != NULL; }

static int LockCommand(int command) {
#if defined(F_OFD_SETLK)
    return command == F_OFD_SETLK || command == F_OFD_SETLKW || command == F_OFD_GETLK;
#else
    (void)command;
    return 0;
#endif
}

typedef int (*FcntlFn)(int, int, ...);

#define ZEL_FCNTL(name)                                          \
    int name(int fd, int command, ...) {                         \
        va_list args;                                            \
        va_start(args, command);                                 \
        void* argument = va_arg(args, void*);                    \
        va_end(args);                                            \
        if (NoLocks() && LockCommand(command)) {                 \
            errno = ENOLCK;                                      \
            return -1;                                           \
        }                                                        \
        FcntlFn next = (FcntlFn)dlsym(RTLD_NEXT, #name);         \
        return next(fd, command, argument);                      \
    }

ZEL_FCNTL(fcntl)
ZEL_FCNTL(fcntl64)

int flock(int fd, int operation) {
    if (NoLocks()) {
        errno = ENOLCK;
        return -1;
    }
    int (*next)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    return next(fd, operation);
}
