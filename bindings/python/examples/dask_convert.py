"""Converts every PNG of a folder to JPEG on a dask cluster, one file per
task, each as the command converts it (zeljpeg.convert_file):

    python3 dask_convert.py IN_DIR OUT_DIR [SCHEDULER_ADDRESS]

Without a scheduler's address a LocalCluster of 2 worker processes is
started here. Every worker imports zeljpeg and finds the library inside
the package it has installed: nothing is set by hand.
"""
import glob
import os
import sys

import dask.bag as db
from dask.distributed import Client, LocalCluster

import zeljpeg


def convert_folder(client, in_dir, out_dir, **options):
    """The outputs' paths, converted on the client's workers."""
    paths = sorted(glob.glob(os.path.join(in_dir, "*.png")))
    os.makedirs(out_dir, exist_ok=True)
    bag = db.from_sequence(paths, npartitions=max(1, min(len(paths), 64)))
    # One thread per file: the cluster's workers are the parallelism.
    return bag.map(zeljpeg.convert_file, out_dir, threads=1, **options).compute(scheduler=client)


if __name__ == "__main__":
    in_dir, out_dir = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3:
        client = Client(sys.argv[3])
    else:
        client = Client(LocalCluster(n_workers=2, threads_per_worker=1, processes=True))
    with client:
        outputs = convert_folder(client, in_dir, out_dir, quality=85)
        workers = client.run(lambda: (os.getpid(), zeljpeg.library_path()))
    print(len(outputs), "files converted on", len(workers), "workers")
    for pid, library in workers.values():
        print("worker", pid, "library", library)
