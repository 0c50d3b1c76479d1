"""zeljpeg.encode against Pillow's Image.save(..., "JPEG") at matched output size.

    /usr/bin/python3 bench/python_bench.py [--rounds N] [--cpus 0-7]
        [--baseline PACKAGE_DIR=LIBRARY] [PHOTO.png ...]

The photos (default: the 2560 x 1600 ones of /work/shared/corpus) are
encoded by zeljpeg at quality 75, 4:2:0, from a NumPy array, with threads=1
and threads=8; Pillow (libjpeg-turbo underneath) gets the quality whose
stream comes nearest in size to zeljpeg's, same sampling, from the Pillow
image. Per-call overhead: a 160 x 120 crop, many calls in a row.

The process is pinned to --cpus (default: the eight CPUs idlest over the
second before it starts);
the contenders run interleaved, round after round, and each figure is the
median of the rounds, with the spread (lowest to highest of the rounds) to
show the noise of a machine shared with others. Needs the package
installed (or ZELJPEG_LIBRARY / PYTHONPATH pointing at a build), NumPy and
Pillow. --baseline times another build of the package (say main's, its
zeljpeg folder and its libZelJpegEncoder.so) on one thread in the same
rounds.
"""

import argparse
import glob
import io
import os
import statistics
import time

import numpy as np
from PIL import Image

import zeljpeg

CORPUS = "/work/shared/corpus"


def pillow_save(image, quality):
    out = io.BytesIO()
    image.save(out, "JPEG", quality=quality, subsampling="4:2:0")
    return out.getvalue()


def matched_quality(image, size):
    """Pillow's quality whose stream is nearest to `size` bytes."""
    low, high = 1, 100
    while low < high:
        mid = (low + high) // 2
        if len(pillow_save(image, mid)) < size:
            low = mid + 1
        else:
            high = mid
    candidates = [q for q in (low - 1, low) if 1 <= q <= 100]
    return min(candidates, key=lambda q: abs(len(pillow_save(image, q)) - size))


def timed(call, repeat):
    """Seconds one call takes: the best of `repeat` back-to-back calls is not
    wanted (it hides the noise), so this is their mean."""
    start = time.perf_counter()
    for _ in range(repeat):
        call()
    return (time.perf_counter() - start) / repeat


def run_rounds(contenders, rounds, repeat):
    """{name: [seconds per call, one per round]}, the contenders interleaved
    within every round (their order turned each round)."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            times[name].append(timed(contenders[name], repeat))
    return times


def summary(samples):
    return statistics.median(samples), min(samples), max(samples)


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cpus.update(range(int(a), int(b) + 1))
        else:
            cpus.add(int(part))
    return cpus


def idlest_cpus(count, allowed):
    """The `count` CPUs of `allowed` that were idlest over the last second
    (from /proc/stat), to keep off the cores others are compiling on."""
    def sample():
        idle = {}
        with open("/proc/stat") as f:
            for line in f:
                if line.startswith("cpu") and line[3].isdigit():
                    v = line.split()
                    idle[int(v[0][3:])] = (int(v[4]) + int(v[5]), sum(int(x) for x in v[1:]))
        return idle
    before = sample()
    time.sleep(1.0)
    after = sample()
    share = {c: (after[c][0] - before[c][0]) / max(1, after[c][1] - before[c][1])
             for c in allowed if c in after and c in before}
    return set(sorted(share, key=share.get, reverse=True)[:count])


def library_alone(array, threads, kept=False):
    """The library's call by itself, for the binding's own cost beside it: a
    handle and a buffer made, the stream coded, the handle freed; or, kept,
    one handle coding image after image in the memory it kept (linesEncoded
    and bufferSize written back to 0), as the binding does."""
    import ctypes
    from zeljpeg import _library, _pixels, _threads
    p = _pixels.describe(array)
    image = p.source(0, p.height)
    size = _library.default_buffer_size(3, p.width, p.height)
    def handle():
        return _library.Handle(p.width, p.height, 75, 0x221111, 3, False, (72, 72))
    own = handle() if kept else None

    def call():
        h = own if kept else handle()
        if kept:
            h.ptr.contents.linesEncoded = 0
            h.ptr.contents.bufferSize = size
        else:
            h.attach(size)
        with _threads.holding(str(threads)):
            h.lib.ZelJpegEncoderToStr(ctypes.byref(image), h.ptr, 0)
        h.stream()
        if not kept:
            h.close()
    return call


def load_baseline(spec):
    """Another build of the package and its library (PACKAGE_DIR=LIBRARY, the
    package folder holding __init__.py), loaded beside this one under the
    name zeljpeg_baseline, so that the two run interleaved in one process."""
    import importlib.util
    import sys
    folder, library = spec.split("=", 1)
    saved = os.environ.get("ZELJPEG_LIBRARY")
    os.environ["ZELJPEG_LIBRARY"] = library
    try:
        found = importlib.util.spec_from_file_location(
            "zeljpeg_baseline", os.path.join(folder, "__init__.py"),
            submodule_search_locations=[folder])
        module = importlib.util.module_from_spec(found)
        sys.modules["zeljpeg_baseline"] = module
        found.loader.exec_module(module)
        module.encode(np.zeros((16, 16, 3), np.uint8))  # its library, loaded now
    finally:
        if saved is None:
            os.environ.pop("ZELJPEG_LIBRARY", None)
        else:
            os.environ["ZELJPEG_LIBRARY"] = saved
    return module


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("photos", nargs="*")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--cpus", default=None)
    parser.add_argument("--baseline", default=None, metavar="PACKAGE_DIR=LIBRARY",
                        help="another build to time beside this one, one thread")
    args = parser.parse_args()
    baseline = load_baseline(args.baseline) if args.baseline else None
    allowed = sorted(os.sched_getaffinity(0))
    cpus = cpu_list(args.cpus) if args.cpus else idlest_cpus(8, allowed)
    os.sched_setaffinity(0, cpus)
    photos = args.photos or sorted(glob.glob(os.path.join(CORPUS, "*-2560x1600.png")))
    print("zeljpeg %s (%s), Pillow %s; pinned to CPUs %s; load average %.1f %.1f %.1f"
          % (zeljpeg.__version__, zeljpeg.library_path() or "not loaded yet", Image.__version__,
             ",".join(map(str, sorted(cpus))), *os.getloadavg()))
    print("medians of %d interleaved rounds (lowest .. highest round in brackets)" % args.rounds)
    print()
    print("| photo | zeljpeg q75 | Pillow q (matched) | Pillow | zeljpeg 1 thread | "
          "zeljpeg 8 threads | 1 thread vs Pillow | 8 threads vs Pillow |")
    print("|---|---|---|---|---|---|---|---|")
    alone = []
    baselines = []
    for path in photos:
        image = Image.open(path).convert("RGB")
        image.load()
        array = np.asarray(image)
        ours = zeljpeg.encode(array, quality=75, sampling=420, threads=1)
        assert zeljpeg.encode(array, quality=75, sampling=420, threads=8) == ours
        q = matched_quality(image, len(ours))
        theirs = pillow_save(image, q)
        contenders = {
            "pillow": lambda: pillow_save(image, q),
            "zel1": lambda: zeljpeg.encode(array, quality=75, sampling=420, threads=1),
            "zel8": lambda: zeljpeg.encode(array, quality=75, sampling=420, threads=8),
            "lib1": library_alone(array, 1),
            "lib1-kept": library_alone(array, 1, kept=True),
        }
        if baseline is not None:
            assert baseline.encode(array, quality=75, sampling=420, threads=1) == ours
            contenders["base1"] = lambda: baseline.encode(array, quality=75, sampling=420,
                                                          threads=1)
        times = run_rounds(contenders, args.rounds, 3)
        if baseline is not None:
            baselines.append((os.path.basename(path), summary(times["base1"]),
                              summary(times["pillow"])[0], summary(times["zel1"])[0]))
        p, z1, z8, l1, k1 = (summary(times[k])
                             for k in ("pillow", "zel1", "zel8", "lib1", "lib1-kept"))
        alone.append((os.path.basename(path), z1[0], l1[0], k1[0]))
        mp = array.shape[0] * array.shape[1] / 1e6
        print("| %s (%.1f MP) | %d B | q%d: %d B (%+.1f%%) | %.1f ms [%.1f..%.1f] | "
              "%.1f ms [%.1f..%.1f] | %.1f ms [%.1f..%.1f] | %.2fx | %.2fx |"
              % (os.path.basename(path), mp, len(ours), q, len(theirs),
                 100.0 * (len(theirs) - len(ours)) / len(ours),
                 p[0] * 1e3, p[1] * 1e3, p[2] * 1e3, z1[0] * 1e3, z1[1] * 1e3, z1[2] * 1e3,
                 z8[0] * 1e3, z8[1] * 1e3, z8[2] * 1e3, p[0] / z1[0], p[0] / z8[0]))

    print()
    for name, binding, library, kept in alone:
        print("%s, one thread: zeljpeg.encode %.2f ms; the library's call alone %.2f ms with "
              "a fresh handle, %.2f ms with a kept one (the binding's own: %.2f ms)"
              % (name, binding * 1e3, library * 1e3, kept * 1e3, (binding - kept) * 1e3))

    for name, (b1, lo, hi), pillow, zel1 in baselines:
        print("%s, one thread: the baseline %.2f ms [%.2f..%.2f] (%.2fx Pillow), this build "
              "%.2f ms (%.2fx)" % (name, b1 * 1e3, lo * 1e3, hi * 1e3, pillow / b1, zel1 * 1e3,
                                   pillow / zel1))

    # Per-call overhead: a small image, many calls.
    source = Image.open(photos[0]).convert("RGB")
    small = source.crop((1000, 700, 1160, 820))
    small.load()
    small_array = np.ascontiguousarray(np.asarray(small))
    ours = zeljpeg.encode(small_array, quality=75, threads=1)
    q = matched_quality(small, len(ours))
    times = run_rounds({
        "pillow": lambda: pillow_save(small, q),
        "zel": lambda: zeljpeg.encode(small_array, quality=75, threads=1),
        "zel-default": lambda: zeljpeg.encode(small_array, quality=75),
        "zel-pillow-image": lambda: zeljpeg.encode(small, quality=75, threads=1),
    }, args.rounds, 400)
    print()
    print("160 x 120, per call (zeljpeg q75 %d B, Pillow q%d %d B):" % (
        len(ours), q, len(pillow_save(small, q))))
    for name, label in (("pillow", "Pillow save"), ("zel", "zeljpeg.encode(array, threads=1)"),
                        ("zel-default", "zeljpeg.encode(array) (threads from the environment)"),
                        ("zel-pillow-image", "zeljpeg.encode(Pillow image, threads=1)")):
        m, lo, hi = summary(times[name])
        print("  %-55s %7.1f us [%.1f..%.1f]" % (label, m * 1e6, lo * 1e6, hi * 1e6))
    print("load average at the end %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
