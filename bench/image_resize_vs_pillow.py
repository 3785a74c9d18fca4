#!/usr/bin/env python3
"""Runs image_resize_bench's photo case (4032x3024 RGB noise -> 768 px) and
Pillow's Lanczos resize of the same picture in one run and prints the ratio.

Usage: bench/image_resize_vs_pillow.py build/bench/image_resize_bench
Needs Pillow (Debian: python3-pil).
"""
import json
import statistics
import subprocess
import sys
import time

from PIL import Image

W, H, TARGET = 4032, 3024, (768, 576)
REPS = 5


def noise_rgb(w, h):
    # The bench's LCG over RGBA bytes; the picture has no alpha, so only RGB counts.
    out = bytearray(w * h * 3)
    state = 1
    j = 0
    for i in range(w * h * 4):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        if i % 4 != 3:
            out[j] = state >> 24
            j += 1
    return bytes(out)


def pillow_ms(picture):
    times = []
    for _ in range(REPS):
        start = time.perf_counter()
        picture.resize(TARGET, Image.LANCZOS)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def bench_ms(binary):
    run = subprocess.run(
        [binary, f"--benchmark_filter=BM_ResizeToReference/{W}/{H}/0$",
         f"--benchmark_repetitions={REPS}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True)
    for entry in json.loads(run.stdout)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            return entry["real_time"]
    raise SystemExit("no median in the bench output")


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    picture = Image.frombytes("RGB", (W, H), noise_rgb(W, H))
    ours = bench_ms(sys.argv[1])
    theirs = pillow_ms(picture)
    print(f"resize {W}x{H} -> {TARGET[0]}x{TARGET[1]}: ours {ours:.1f} ms, Pillow {theirs:.1f} ms, "
          f"ours/Pillow time {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
