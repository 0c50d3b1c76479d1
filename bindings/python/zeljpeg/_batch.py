"""Many files: each read with Pillow and written as the command writes it
(INPUT.png -> OUT_DIR/INPUT.jpg), on a pool of threads (the encoder and
Pillow's decoder let go of the interpreter while they work)."""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from typing import Iterable, List, Optional

from ._encode import PathLike, encode_to_file


def output_path(path: PathLike, out_dir: PathLike) -> str:
    """OUT_DIR/<the input's name with .jpg for its extension>."""
    name = os.path.splitext(os.path.basename(os.fsdecode(path)))[0] + ".jpg"
    return os.path.join(os.fsdecode(out_dir), name)


def convert_file(path: PathLike, out_dir: PathLike, **options) -> str:
    """Reads one image file with Pillow, writes it as JPEG into out_dir
    (options as for encode_to_file) and gives the output's path."""
    from PIL import Image
    target = output_path(path, out_dir)
    with Image.open(os.fsdecode(path)) as image:
        image.load()
        encode_to_file(target, image, **options)
    return target


def convert_many(paths: Iterable[PathLike], out_dir: PathLike, *, jobs: Optional[int] = None,
                 **options) -> List[str]:
    """Converts every file of `paths` into out_dir, `jobs` at a time (None:
    the processors this process may run on), each call with threads=1
    unless options say otherwise; gives the outputs' paths in the inputs'
    order. The first failure is raised once the files under way are done;
    files not yet started are not converted."""
    paths = list(paths)
    if jobs is None:
        try:
            jobs = len(os.sched_getaffinity(0))  # type: ignore[attr-defined]
        except AttributeError:
            jobs = os.cpu_count() or 1
    if not isinstance(jobs, int) or isinstance(jobs, bool) or jobs < 1:
        raise ValueError("jobs must be a number of 1 or more, not %r" % (jobs,))
    names = [output_path(p, out_dir) for p in paths]
    if len(set(names)) != len(names):
        raise ValueError("two inputs would write the same output in %s" % os.fsdecode(out_dir))
    os.makedirs(os.fsdecode(out_dir), exist_ok=True)
    options.setdefault("threads", 1)
    with ThreadPoolExecutor(max_workers=min(jobs, max(len(paths), 1))) as pool:
        futures = [pool.submit(convert_file, p, out_dir, **options) for p in paths]
        try:
            return [f.result() for f in futures]
        except BaseException:
            for f in futures:
                f.cancel()
            raise
