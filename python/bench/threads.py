"""Conversions on several threads of one process against one thread: the GIL is released while
the library converts, so N threads on N cores should run close to N times faster.

    /usr/bin/python3 python/bench/threads.py                 # 1, 2, 4 and 8 threads
    /usr/bin/python3 python/bench/threads.py --threads 1,8 --documents 64 --megabytes 4

Each figure is the median of --runs runs over the same documents, file to file in a private
folder (the page cache warm after the first run), outputs checked against the one-thread run.
"""
from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import jqr18t  # noqa: E402

_TOKENS = [b"\x1b\x1dHNL\x1e", b"\x1b\x1dBBT\x1e", b"\x1b\x1dEBT\x1e", b"\x1b\x1dTAB\x1e",
           b"\x1b\x1dUCS81\x1f\x1e"]


def token_dense(seed: int, size: int) -> bytes:
    """Text with a common token every eight bytes or so."""
    r = random.Random(seed)
    words = [bytes(r.choice(b"abcdefghij ") for _ in range(7)) for _ in range(64)]
    parts, length = [], 0
    while length < size:
        piece = r.choice(words) + r.choice(_TOKENS)
        parts.append(piece)
        length += len(piece)
    return b"".join(parts)


def convert_all(inputs: list[Path], threads: int) -> float:
    start = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(lambda p: jqr18t.convert(p, p.with_suffix(f".{threads}.dif")), inputs))
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--documents", type=int, default=32)
    parser.add_argument("--megabytes", type=float, default=8)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    counts = [int(n) for n in args.threads.split(",")]
    folder = Path(tempfile.mkdtemp(prefix="jqr18t-bench-"))
    try:
        inputs = []
        for seed in range(args.documents):
            inputs.append(folder / f"doc{seed}.int")
            inputs[-1].write_bytes(token_dense(seed, int(args.megabytes * 1e6)))
        total = sum(p.stat().st_size for p in inputs) / 1e6
        print(f"{args.documents} documents, {total:.0f} MB in all; {os.cpu_count()} cores, "
              f"{len(os.sched_getaffinity(0))} usable; median of {args.runs} runs")
        print(f"{'threads':>7} {'seconds':>8} {'MB/s':>7} {'speedup':>8} {'per thread':>10}")
        convert_all(inputs, counts[0])  # warms the page cache
        base = None
        for threads in counts:
            seconds = statistics.median(convert_all(inputs, threads) for _ in range(args.runs))
            base = base or seconds * counts[0]
            speedup = base / seconds
            print(f"{threads:>7} {seconds:>8.3f} {total / seconds:>7.0f} {speedup:>8.2f} "
                  f"{speedup / threads:>10.2f}")
        reference = [p.with_suffix(f".{counts[0]}.dif").read_bytes() for p in inputs]
        for threads in counts[1:]:
            assert [p.with_suffix(f".{threads}.dif").read_bytes() for p in inputs] == reference
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    warnings.simplefilter("ignore", jqr18t.DroppedInputWarning)
    main()
