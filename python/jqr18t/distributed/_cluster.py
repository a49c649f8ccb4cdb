"""The cluster a set runs on: a client given, a scheduler reached at its address, or a local
cluster of worker processes started for the set, each failing soon with a sentence that says
what to do."""
from __future__ import annotations

import logging
import multiprocessing
import os
import pickle
import subprocess
from contextlib import contextmanager
from typing import Any, Iterator, Optional

from .._interrupts import Guard

_STARTUP_SECONDS = 25  # for the probe of a new process, and again for the workers to start
CONNECT_SECONDS = 5.0  # for a scheduler named by its address


class ClusterError(RuntimeError):
    """The cluster cannot be had: a scheduler that does not answer, or a local cluster whose
    workers cannot start."""


_GUARD = 'put the call under `if __name__ == "__main__":`'

_PROBE = """
import pickle, sys
from multiprocessing import process, spawn
data = pickle.load(sys.stdin.buffer)
process.current_process()._inheriting = True
spawn.prepare(data)
"""


def refuse_while_starting_up() -> None:
    """A process spawned by multiprocessing runs the program's main module before it does
    anything else; a set started from there would start workers that run it again, for ever."""
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        raise RuntimeError(
            "convert_all was called while a new process was starting up: a local cluster's "
            "workers run the program's main module again before they start, and would each "
            f"start a cluster of their own; {_GUARD}")


def _probe_new_process() -> None:
    """Starts one process as a local cluster starts its workers, and fails at once with its
    error when it cannot import the program's main module: the cluster's nannies would
    start such workers again and again."""
    import dask.config
    from multiprocessing import spawn

    if dask.config.get("distributed.worker.multiprocessing-method", "spawn") != "spawn":
        return
    data = spawn.get_preparation_data("jqr18t-probe")
    data.pop("authkey", None)  # not to be handed on, and not needed to import a module
    main = data.get("init_main_from_name") or data.get("init_main_from_path")
    if main is None or main == "__main__" or str(main).endswith(".__main__"):
        return  # nothing of the program's is imported again
    try:
        probe = subprocess.run([spawn.get_executable(), "-c", _PROBE], input=pickle.dumps(data),
                               capture_output=True, timeout=_STARTUP_SECONDS, check=False)
    except subprocess.TimeoutExpired:
        raise ClusterError(f"the local cluster's workers cannot start: importing {main!r} in a "
                           f"new process takes more than {_STARTUP_SECONDS} s") from None
    if probe.returncode != 0:
        raise ClusterError(f"the local cluster's workers cannot start: a new process fails "
                           f"when it imports {main!r}:\n"
                           + _essence(probe.stderr.decode(errors="replace"), str(main)))


def _essence(traceback: str, main: str) -> str:
    """The lines of a traceback that concern the program's own file, and its last line."""
    lines = traceback.strip().splitlines()
    kept = []
    for number, line in enumerate(lines[:-1]):
        if line.startswith("  File ") and main in line:
            kept += lines[number:number + 2]
    return "\n".join((kept or lines[-20:-1]) + lines[-1:])


def _local_cluster(workers: Optional[int]) -> Any:
    from distributed import LocalCluster

    _probe_new_process()
    # Processes, one thread each: the filter's work is in the library, and a worker that
    # crashes takes only its own documents with it.
    # Everything it serves listens on the loopback only, the scheduler's web routes too.
    # Its own lines are left out below warnings, or below what the caller asked for.
    silenced = max(logging.WARNING, logging.getLogger("distributed").getEffectiveLevel())
    try:
        return LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                            processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                            death_timeout=_STARTUP_SECONDS, silence_logs=silenced)
    except Exception as error:
        if isinstance(error, TimeoutError) and not str(error):
            raise ClusterError(f"the local cluster's workers did not start within "
                               f"{_STARTUP_SECONDS} s (their errors are logged above)") from error
        raise ClusterError(f"the local cluster's workers cannot start: {error}") from error


def _connect(address: str, timeout: float) -> Any:
    from distributed import Client

    try:
        return Client(address, timeout=timeout)
    except (OSError, TimeoutError) as error:
        raise ClusterError(
            f"cannot reach a Dask scheduler at {address!r} within {timeout:g} s; start one "
            f"there (`dask scheduler`, and `dask worker {address}` on each machine), or leave "
            "out the address for a local cluster") from error


@contextmanager
def client_for(client: Any, workers: Optional[int], timeout: float,
               guard: Guard) -> Iterator[Any]:
    """The client to run a set with: the one given, one connected to the address given, or
    one of a local cluster of `workers` processes (one a core by default). Ctrl-C while a
    scheduler is called raises at once; while a local cluster starts or stops it waits for
    that to end, so that no worker process outlives the set."""
    if client is not None and not isinstance(client, str):
        yield client
        return
    if isinstance(client, str):
        with guard.raising():
            connected = _connect(client, timeout)
        with connected:
            yield connected
        return
    with _local_cluster(workers) as cluster, _client_of(cluster) as local:
        guard.check()
        yield local


def _client_of(cluster: Any) -> Any:
    from distributed import Client

    return Client(cluster)


def worker_count(client: Any) -> int:
    return max(len(client.scheduler_info().get("workers", {})), 1)
