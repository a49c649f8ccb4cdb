"""A document set on a local Dask cluster against `jqr18t batch --no-sync` of the same
documents on the same cores, side by side: the two in turn, round after round, and the ratio of
their documents per second taken round by round.

    /usr/bin/python3 python/bench/sets.py                        # 10 000 letters, 5 rounds
    /usr/bin/python3 python/bench/sets.py --documents 2000 --rounds 3

The documents are the letter sample repeated to 8 KiB, as scripts/bench-batch.sh makes them.
The cluster (one worker process a core, one thread each) is started once, before the rounds:
what is timed is convert_all on a running cluster, with a shared file system and without one
(the documents carried to the workers and back), each with its outputs synced (as it does by
default) and without (sync=False, as batch --no-sync), and each batch as a whole process. Each run
writes new outputs: the last run's are removed before it, outside the timing. One round to
warm up is not counted.
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "python"))


# Each convert_all run beside a batch: a shared file system or not, outputs synced or not.
MODES = {
    "shared": (True, True, "convert_all, shared file system"),
    "shared-no-sync": (True, False, "the same, sync=False"),
    "carried": (False, True, "convert_all, documents carried"),
    "carried-no-sync": (False, False, "the same, sync=False"),
}


def _program() -> str:
    return os.environ.get("JQR18T_PROGRAM", str(ROOT / "build" / "jqr18t"))


def _letters(folder: Path, count: int) -> list[Path]:
    letter = folder / "letter.int"
    subprocess.run([_program(), "encode", "-o", str(letter), str(ROOT / "examples" /
                                                                "letter.jqn")], check=True)
    one = b""
    while len(one) < 8192:
        one += letter.read_bytes()
    inputs = []
    (folder / "in").mkdir()
    for number in range(count):
        inputs.append(folder / "in" / f"doc{number}.int")
        inputs[-1].write_bytes(one)
    return inputs


def _batch(inputs: list[Path], output: Path) -> float:
    started = time.perf_counter()
    subprocess.run([_program(), "batch", "--quiet", "--no-sync", "-o", str(output),
                    *map(str, inputs)], check=True)
    return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--documents", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    import distributed

    from jqr18t.distributed import convert_all

    folder = Path(tempfile.mkdtemp(prefix="jqr18t-bench-"))
    try:
        inputs = _letters(folder, args.documents)
        with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                      processes=True, host="127.0.0.1",
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            def dask(shared: bool, sync: bool) -> float:
                started = time.perf_counter()
                summary = convert_all(inputs, folder / "dask", client=client,
                                      shared_filesystem=shared, sync=sync)
                elapsed = time.perf_counter() - started
                assert summary.converted == len(inputs), summary
                return elapsed

            times: dict[str, list[float]] = {mode: [] for mode in MODES}
            times["batch"] = []
            ratios: dict[str, list[float]] = {mode: [] for mode in MODES}
            for number in range(args.rounds + 1):
                for mode, (shared, sync, _) in MODES.items():
                    shutil.rmtree(folder / "dask", ignore_errors=True)
                    shutil.rmtree(folder / "batch", ignore_errors=True)
                    ours = dask(shared, sync)
                    theirs = _batch(inputs, folder / "batch")
                    if number == 0:
                        continue
                    times[mode].append(ours)
                    times["batch"].append(theirs)
                    ratios[mode].append(theirs / ours)
        n = args.documents
        batch = statistics.median(times["batch"])
        print(f"{n} letters of 8 KiB, {args.workers} workers, median of {args.rounds} rounds")
        print(f"{'':38} {'seconds':>8} {'documents/s':>12} {'of batch':>9}")
        print(f"{'batch --no-sync':38} {batch:8.3f} {n / batch:12.0f} {1:9.3f}")
        for mode, (_, _, title) in MODES.items():
            median = statistics.median(times[mode])
            print(f"{title:38} {median:8.3f} {n / median:12.0f} "
                  f"{statistics.median(ratios[mode]):9.3f}")
        print("ratios round by round:", {m: [round(r, 3) for r in rs] for m, rs in ratios.items()})
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
