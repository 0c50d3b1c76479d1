#!/usr/bin/env python3
"""Plots the throughput per setting and encoder from zel_bench --csv output.

    python3 bench/plot_results.py results.csv bench/throughput.png
"""
import csv
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ENCODERS = [
    "ZelJpegEncoder",
    "libjpeg-turbo matched",
    "libjpeg-turbo ifast matched",
    "libjpeg-turbo same q",
    "stb_image_write same q",
]
SETTINGS = ["a", "b", "c", "d", "e", "f"]
LABELS = {
    "a": "(a) RGB q75\n4:2:0",
    "b": "(b) RGB q90\n4:4:4",
    "c": "(c) grey\nq75",
    "d": "(d) progressive\nq75 4:2:0",
    "e": "(e) (a) in\n16-row strips",
    "f": "(f) BGRX\nbottom-up",
}


def main():
    source, target = sys.argv[1], sys.argv[2]
    mps = defaultdict(dict)  # image -> (setting, encoder) -> MP/s
    for row in csv.DictReader(open(source)):
        mps[row["image"]][(row["setting"], row["encoder"])] = float(row["mps"])
    images = list(mps)
    fig, axes = plt.subplots(len(images), 1, figsize=(11, 3.2 * len(images)), squeeze=False)
    width = 0.8 / len(ENCODERS)
    for axis, image in zip(axes[:, 0], images):
        for i, encoder in enumerate(ENCODERS):
            values = [mps[image].get((s, encoder), 0.0) for s in SETTINGS]
            xs = [k + (i - (len(ENCODERS) - 1) / 2) * width for k in range(len(SETTINGS))]
            axis.bar(xs, values, width, label=encoder)
        axis.set_xticks(range(len(SETTINGS)))
        axis.set_xticklabels([LABELS[s] for s in SETTINGS], fontsize=8)
        axis.set_ylabel("MP/s")
        axis.set_title(image, fontsize=10)
        axis.grid(axis="y", alpha=0.3)
    axes[0, 0].legend(fontsize=7, ncol=3, loc="upper right")
    fig.tight_layout()
    fig.savefig(target, dpi=110)


if __name__ == "__main__":
    main()
