"""threads= per call: the library's own threads start for a call that asks
for them and not for one that does not, several Python threads encoding at
once with different counts each get the stream one thread writes, and the
environment is left as it was."""

import os
import threading
import time

import numpy as np
import pytest

import zeljpeg
from zeljpeg import _threads

# A pass of a megapixel or more is cut into bands.
BIG = (np.random.default_rng(3).integers(0, 256, (1024, 1280, 3), dtype=np.uint8) // 4 * 4)


def most_threads_during(call):
    """The most threads the process had while call() ran, seen from a thread
    that counts them."""
    seen, done = [0], threading.Event()

    def watch():
        while not done.is_set():
            seen[0] = max(seen[0], len(os.listdir("/proc/self/task")))
    watcher = threading.Thread(target=watch)
    watcher.start()
    before = len(os.listdir("/proc/self/task"))
    try:
        for _ in range(5):
            call()
    finally:
        done.set()
        watcher.join()
    return seen[0] - before


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
@pytest.mark.parametrize("threads,environment,started", [
    (4, None, True),
    ("auto", None, len(os.sched_getaffinity(0)) > 1),
    (1, "4", False),
    (None, "4", True),
    (None, None, False),
])
def test_the_library_starts_threads_only_when_asked(monkeypatch, threads, environment, started):
    if environment is None:
        monkeypatch.delenv("ZELJPEG_THREADS", raising=False)
    else:
        monkeypatch.setenv("ZELJPEG_THREADS", environment)
    extra = most_threads_during(lambda: zeljpeg.encode(BIG, threads=threads))
    assert (extra > 0) == started, extra
    assert os.environ.get("ZELJPEG_THREADS") == environment


def test_python_threads_with_different_counts_get_one_threads_bytes(monkeypatch):
    monkeypatch.setenv("ZELJPEG_THREADS", "2")
    expected = zeljpeg.encode(BIG, threads=1)
    counts = [1, 3, "auto", None, 8, 1, None, 3]
    results, errors = {}, []

    def run(i, n):
        try:
            for _ in range(3):
                got = zeljpeg.encode(BIG, threads=n)
                results[i] = results.get(i, True) and got == expected
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    workers = [threading.Thread(target=run, args=(i, n)) for i, n in enumerate(counts)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors and all(results.values()) and len(results) == len(counts)
    assert os.environ["ZELJPEG_THREADS"] == "2"


def test_calls_of_one_count_run_together_and_another_waits(monkeypatch):
    """Inside the setting each call sees its own value, those of one value
    overlap, and one of another value never runs beside them."""
    monkeypatch.delenv("ZELJPEG_THREADS", raising=False)
    seen, active, overlap, lock = [], {}, [0], threading.Lock()

    def run(value):
        with _threads.holding(value):
            with lock:
                active[value] = active.get(value, 0) + 1
                overlap[0] = max(overlap[0], active[value])
                others = [v for v, n in active.items() if n and v != value]
            for _ in range(5):
                seen.append((value, os.environ.get("ZELJPEG_THREADS"), others))
                time.sleep(0.002)
            with lock:
                active[value] -= 1
    workers = [threading.Thread(target=run, args=(v,)) for v in ["4", "4", "4", None, "2", "4"] * 3]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert all(env == value and not others for value, env, others in seen)
    assert overlap[0] > 1
    assert "ZELJPEG_THREADS" not in os.environ


def in_a_new_thread(call):
    """What call() gives on a thread of its own, whose first call it is."""
    out = []
    worker = threading.Thread(target=lambda: out.append(call()))
    worker.start()
    worker.join()
    return out[0]


def test_calls_one_after_another_on_a_thread_give_each_its_own_bytes(tmp_path):
    # The thread keeps its handle from call to call: images of other sizes
    # and options, a refused call and a buffer too small between them change
    # nothing in what the next call gives.
    rng = np.random.default_rng(11)
    noise = rng.integers(0, 256, (64, 64, 3), dtype=np.uint8)
    small = BIG[:120, :160]
    calls = [
        lambda: zeljpeg.encode(BIG, threads=1),
        lambda: zeljpeg.encode(small, quality=90, sampling=444),
        lambda: zeljpeg.encode(BIG[:, :, 0], progressive=True),
        lambda: zeljpeg.encode(noise, quality=100, sampling=444, buffer_size=1000),
        lambda: zeljpeg.encode(BIG, threads=4),
        lambda: zeljpeg.encode(small, dpi=300),
    ]
    expected = [in_a_new_thread(call) for call in calls]
    assert expected[4] == expected[0]  # threads change no byte
    assert len(set(expected)) == len(expected) - 1
    for round in range(2):
        for i, call in enumerate(calls):
            assert call() == expected[i], (round, i)
            with pytest.raises(ValueError):
                zeljpeg.encode(small, quality=0)
    path = tmp_path / "out.jpg"
    for i, call in enumerate(calls[:2]):
        zeljpeg.encode_to_file(path, BIG if i == 0 else small,
                               **({} if i == 0 else dict(quality=90, sampling=444)))
        assert path.read_bytes() == expected[i]
        assert call() == expected[i]


def test_a_file_call_that_fails_with_segments_leaves_the_thread_able_to_encode(tmp_path):
    # With segments the file call puts the finished stream back into the
    # kept handle's buffer first; a write that then fails must not leave
    # that stream for the thread's next image to be coded after.
    small = BIG[:120, :160]
    expected = in_a_new_thread(lambda: zeljpeg.encode(small))
    with_comment = in_a_new_thread(lambda: zeljpeg.encode(small, comment=b"kept"))

    def calls():
        out = []
        for _ in range(2):
            with pytest.raises(OSError):
                zeljpeg.encode_to_file(tmp_path / "missing" / "out.jpg", small, comment=b"kept")
            out.append(zeljpeg.encode(small))
            out.append(zeljpeg.encode(small, comment=b"kept"))
        return out

    assert in_a_new_thread(calls) == [expected, with_comment] * 2
