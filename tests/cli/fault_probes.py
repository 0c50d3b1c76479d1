#!/usr/bin/env python3
"""Fault-injection probes of zeljpeg's output files, with counts for RELIABILITY.md.

    python3 tests/cli/fault_probes.py build/zeljpeg [--kills 40] [--races 200] [--no-tmpfile]

kills   zeljpeg killed while it writes (SIGTERM, SIGINT, SIGHUP, SIGKILL in turn),
        strips and whole: how many runs left a temporary or a cut output
races   two runs without -f writing one new name at once: how many rounds had
        exactly one winner
names   names of 230 to 255 bytes: how many could be written
replace a 0600 file and a symbolic link replaced with -f; a file size limit
memory  peak resident set of runs on PNG files whose headers lie about their size

--no-tmpfile runs zeljpeg as on a file system without unnamed files (an
LD_PRELOAD shim, compiled with cc, makes open(O_TMPFILE) fail), so that its
temporaries have names while they are written.
"""
import argparse
import os
import random
import re
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SHIM = r'''
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#define SHIM(name) \
int name(const char *path, int flags, ...) { \
    static int (*real)(const char *, int, ...); \
    va_list ap; va_start(ap, flags); int mode = va_arg(ap, int); va_end(ap); \
    if ((flags & O_TMPFILE) == O_TMPFILE) { errno = EOPNOTSUPP; return -1; } \
    if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
    return real(path, flags, mode); }
SHIM(open)
SHIM(open64)
'''


def noise_ppm(path, w, h):
    with open(path, 'wb') as f:
        f.write(b'P6\n%d %d\n255\n' % (w, h) + os.urandom(w * h * 3))


def lying_png(path, w, h, interlaced):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    header = struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 1 if interlaced else 0)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(b'\0' * 4)) +
                chunk(b'IEND', b''))


class Runner:
    def __init__(self, zeljpeg, env):
        self.zeljpeg, self.env = zeljpeg, env

    def start(self, args, cwd):
        def child():
            # A background job of a shell starts with SIGINT ignored.
            for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(s, signal.SIG_DFL)
        return subprocess.Popen([self.zeljpeg] + args, cwd=cwd, env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, preexec_fn=child)

    def run(self, args, cwd):
        p = self.start(args, cwd)
        _, err = p.communicate()
        return p.returncode, err.decode(errors='replace')


# The names the library and the C++ layer give their temporary files:
# .zt-<8 hex digits>-<pid>-<n>, or -s<hex tag> for the C++ layer's staging file.
TEMPORARY_NAME = re.compile(r'\.zt-[0-9a-f]{8}-[0-9]+-(?:[0-9]+|s[0-9a-f]+)\Z')


def temporaries(d):
    return [n for n in os.listdir(d) if TEMPORARY_NAME.match(n)]


def clear(d, keep):
    for n in os.listdir(d):
        if n not in keep:
            os.remove(os.path.join(d, n))


def writing(pid, d, input_name):
    """True when the process has a file open in d other than its input."""
    try:
        fds = os.listdir('/proc/%d/fd' % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            target = os.readlink('/proc/%d/fd/%s' % (pid, fd))
        except OSError:
            continue
        if target.startswith(d + '/') and not target.endswith('/' + input_name):
            return True
    return False


def kills(r, d, rounds):
    noise_ppm(os.path.join(d, 'big.ppm'), 2400, 1600)
    signals = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL]
    for strips in (True, False):
        per = {}
        for i in range(rounds):
            sig = signals[i % len(signals)]
            clear(d, ['big.ppm'])
            args = (['--strips', '16'] if strips else []) + ['-q', '98', '-s', '444', 'big.ppm', '-o', 'out.jpg']
            p = r.start(args, d)
            began = time.time()
            if strips:
                # Mid-write: the temporary file is open.
                while not writing(p.pid, d, 'big.ppm') and p.poll() is None and time.time() - began < 20:
                    time.sleep(0.0002)
                time.sleep(random.uniform(0, 0.05))
            else:
                time.sleep(random.uniform(0.01, 0.2))
            p.send_signal(sig)
            p.communicate()
            s = per.setdefault(signal.Signals(sig).name, [0, 0, 0, 0])
            s[0] += 1
            s[1] += p.returncode == 0
            s[2] += bool(temporaries(d))
            out = os.path.join(d, 'out.jpg')
            s[3] += os.path.exists(out) and not open(out, 'rb').read().endswith(b'\xff\xd9')
        total = [sum(v[k] for v in per.values()) for k in range(4)]
        print('kills, %s: %d runs, %d finished before the signal, %d left a temporary, %d left a cut output' %
              ('strips' if strips else 'whole', total[0], total[1], total[2], total[3]))
        for name, v in per.items():
            print('    %s: %d runs, %d finished first, %d left a temporary' % (name, v[0], v[1], v[2]))
    clear(d, [])


def races(r, d, rounds):
    noise_ppm(os.path.join(d, 'a.ppm'), 500, 400)
    noise_ppm(os.path.join(d, 'b.ppm'), 500, 400)
    one = both = none = said_exists = 0
    for _ in range(rounds):
        clear(d, ['a.ppm', 'b.ppm'])
        a = r.start(['a.ppm', '-o', 'out.jpg'], d)
        b = r.start(['--strips', '16', 'b.ppm', '-o', 'out.jpg'], d)
        ea = a.communicate()[1].decode()
        eb = b.communicate()[1].decode()
        wins = (a.returncode == 0) + (b.returncode == 0)
        one += wins == 1
        both += wins == 2
        none += wins == 0
        said_exists += 'exists' in ea + eb
    print('races: %d rounds: %d with exactly one winner (the other said "exists" in %d), %d where both '
          'reported success, %d with none; temporaries left: %d' %
          (rounds, one, said_exists, both, none, len(temporaries(d))))
    clear(d, [])


def names(r, d):
    noise_ppm(os.path.join(d, 'a.ppm'), 64, 48)
    written = []
    for n in range(230, 256):
        name = 'n' * (n - 4) + '.jpg'
        status, _ = r.run(['-f', 'a.ppm', '-o', name], d)
        if status == 0:
            written.append(n)
        clear(d, ['a.ppm'])
    print('names of 230..255 bytes: %d of 26 written%s' %
          (len(written), (' (%d..%d)' % (written[0], written[-1])) if written else ''))


def replace(r, d):
    noise_ppm(os.path.join(d, 'a.ppm'), 400, 300)
    m = os.path.join(d, 'm.jpg')
    open(m, 'w').close()
    os.chmod(m, 0o600)
    r.run(['-f', 'a.ppm', '-o', 'm.jpg'], d)
    print('-f over a 0600 file: mode %o' % (os.stat(m).st_mode & 0o7777))
    open(os.path.join(d, 'real.jpg'), 'w').write('old')
    os.symlink('real.jpg', os.path.join(d, 'l.jpg'))
    r.run(['-f', 'a.ppm', '-o', 'l.jpg'], d)
    print('-f over a symbolic link: %s, real.jpg %d bytes' % (
        'the link stays' if os.path.islink(os.path.join(d, 'l.jpg')) else 'the link was replaced by a file',
        os.path.getsize(os.path.join(d, 'real.jpg'))))
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
    p = subprocess.run([r.zeljpeg, '-q', '100', 'a.ppm', '-o', 'f.jpg'], cwd=d, env=r.env, preexec_fn=limit,
                       capture_output=True)
    print('file size limit of 8 KB: exit status %d%s, %s; temporaries left: %d' % (
        p.returncode, ' (SIGXFSZ)' if p.returncode == -signal.SIGXFSZ else '',
        p.stderr.decode().strip() or 'no message', len(temporaries(d))))
    clear(d, [])


def memory(r, d):
    lying_png(os.path.join(d, 'plain.png'), 32768, 32768, False)
    lying_png(os.path.join(d, 'interlaced.png'), 20000, 20000, True)
    for name in ('plain.png', 'interlaced.png'):
        for strips in (False, True):
            args = (['--strips', '16'] if strips else []) + [name, '-o', 'out.jpg']
            p = subprocess.Popen([r.zeljpeg] + args, cwd=d, env=r.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
            err = p.stderr.read().decode().strip()
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            print('%s (%d bytes)%s: exit %d, peak RSS %d KB: %s' % (
                name, os.path.getsize(os.path.join(d, name)), ' --strips' if strips else '', p.returncode,
                usage.ru_maxrss, err))
    clear(d, [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('zeljpeg')
    parser.add_argument('--kills', type=int, default=40)
    parser.add_argument('--races', type=int, default=200)
    parser.add_argument('--no-tmpfile', action='store_true')
    a = parser.parse_args()
    random.seed(7)
    env = dict(os.environ)
    work = tempfile.mkdtemp(prefix='zel-probes.')
    if a.no_tmpfile:
        with open(os.path.join(work, 'shim.c'), 'w') as f:
            f.write(SHIM)
        shim = os.path.join(work, 'shim.so')
        subprocess.run(['cc', '-shared', '-fPIC', '-O2', '-o', shim, os.path.join(work, 'shim.c'), '-ldl'],
                       check=True)
        env['LD_PRELOAD'] = shim
    d = os.path.join(work, 'dir')
    os.mkdir(d)
    r = Runner(os.path.abspath(a.zeljpeg), env)
    memory(r, d)
    kills(r, d, a.kills)
    races(r, d, a.races)
    names(r, d)
    replace(r, d)
    subprocess.run(['rm', '-rf', work])


if __name__ == '__main__':
    sys.exit(main())
