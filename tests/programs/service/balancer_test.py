"""Three services behind Debian's haproxy, on the loopback, with the configuration that
docs/service.md shows (only its addresses replaced by the ports this run got): under load, each
service in turn is stopped with SIGTERM and started again, and no client sees a failed request
nor haproxy a retried one; then one service is killed with SIGKILL under load, and what the
clients saw is printed.  (A heavy test: some fifteen seconds of load, three restarts.)

    balancer_test.py PROGRAM SOURCE_DIR     exits 77 (skipped) without haproxy
"""

from __future__ import annotations

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SKIP = 77
HAPROXY = "/usr/sbin/haproxy"
CLIENTS = 12
# The service's options; --drain-delay outlasts the checks haproxy needs to mark it down.
SERVICE = ["-j", "2", "--drain-delay", "1", "--access-log", "off"]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, program: str, tmpdir: Path, port: int = 0):
        self.tmpdir = tmpdir
        env = dict(os.environ, TMPDIR=str(tmpdir))
        self.process = subprocess.Popen(
            [program, "serve", "--listen", f"127.0.0.1:{port}", *SERVICE],
            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        assert self.process.stderr is not None
        self.err = ""
        line = ""
        while "listening on" not in line:
            line = self.process.stderr.readline().decode()
            self.err += line
            if not line:
                raise AssertionError(f"the service did not start: {self.err!r}")
        self.port = int(re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line).group(1))
        self.reader = threading.Thread(target=self.collect, daemon=True)
        self.reader.start()

    def collect(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            self.err += line.decode()

    def stop(self, sig: int = signal.SIGTERM) -> int:
        self.process.send_signal(sig)
        status = self.process.wait(timeout=60)
        self.reader.join(timeout=10)
        return status


def haproxy_config(source: Path, front: int, ports: list[int]) -> str:
    page = (source / "docs/service.md").read_text()
    found = re.search(r"```haproxy\n(.*?)```", page, re.S)
    assert found, "docs/service.md shows no haproxy configuration"
    config = found.group(1)
    for shown, port in zip(["127.0.0.1:8080", "127.0.0.1:8081", "127.0.0.1:8082",
                            "127.0.0.1:8083"], [front, *ports]):
        assert config.count(shown) == 1, f"the page's configuration names {shown} once"
        config = config.replace(shown, f"127.0.0.1:{port}")
    return config


class Load:
    """Clients that post the letter through haproxy on connections they keep."""

    def __init__(self, port: int, letter: bytes, expected: bytes):
        self.port, self.letter, self.expected = port, letter, expected
        self.lock = threading.Lock()
        self.answered = 0
        self.failures: list[str] = []
        self.running = True
        self.threads = [threading.Thread(target=self.client) for _ in range(CLIENTS)]
        for t in self.threads:
            t.start()

    def client(self) -> None:
        connection = None
        while self.running:
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                connection.request("POST", "/convert", self.letter,
                                   {"Content-Type": "application/octet-stream"})
                response = connection.getresponse()
                body = response.read()
                with self.lock:
                    if response.status == 200 and body == self.expected:
                        self.answered += 1
                    else:
                        self.failures.append(f"{response.status} {body[:200]!r}")
                if response.getheader("Connection", "").lower() == "close":
                    connection.close()
                    connection = None
            except (OSError, http.client.HTTPException) as e:
                with self.lock:
                    self.failures.append(f"{type(e).__name__}: {e}")
                if connection is not None:
                    connection.close()
                connection = None

    def count(self) -> tuple[int, int]:
        with self.lock:
            return self.answered, len(self.failures)

    def wait_for(self, more: int, seconds: float = 30) -> None:
        until = self.count()[0] + more
        deadline = time.monotonic() + seconds
        while self.count()[0] < until and time.monotonic() < deadline:
            time.sleep(0.01)

    def stop(self) -> None:
        self.running = False
        for t in self.threads:
            t.join(timeout=60)


def retries(log: str) -> int:
    """The requests haproxy's log says it retried or redispatched (its %rc field)."""
    total = 0
    for found in re.finditer(r" \d+/\d+/\d+/\d+/(\+?)(\d+) \d+/\d+ ", log):
        total += int(found.group(2)) + (1 if found.group(1) else 0)
    return total


def wait_ready(port: int) -> None:
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/readyz")
            if c.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError(f"port {port} never became ready")


def main() -> int:
    program, source = sys.argv[1], Path(sys.argv[2])
    if not shutil.which(HAPROXY):
        print("skipped: haproxy is not installed (scripts/setup.sh installs it)")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="jqr18t-balancer-test-") as box:
        root = Path(box)
        letter = root / "letter.int"
        subprocess.run([program, "encode", str(source / "examples/letter.jqn"), "-o", str(letter)],
                       check=True)
        subprocess.run([program, "convert", str(letter), str(root / "letter.dif")], check=True)
        tmpdirs = [root / f"tmp{i}" for i in range(3)]
        for t in tmpdirs:
            t.mkdir()
        services = [Service(program, t) for t in tmpdirs]
        front = free_port()
        (root / "haproxy.cfg").write_text(haproxy_config(source, front, [s.port for s in services]))
        balancer = subprocess.Popen([HAPROXY, "-db", "-f", str(root / "haproxy.cfg")],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        log_lines: list[str] = []
        reader = threading.Thread(
            target=lambda: log_lines.extend(line.decode(errors="replace")
                                            for line in balancer.stdout), daemon=True)
        reader.start()
        load = None
        try:
            wait_ready(front)
            time.sleep(1.5)  # every server checked up
            load = Load(front, letter.read_bytes(), (root / "letter.dif").read_bytes())
            load.wait_for(300)
            for i, old in enumerate(services):
                assert old.stop() == 0, old.err
                services[i] = Service(program, tmpdirs[i], old.port)
                wait_ready(old.port)
                time.sleep(1.5)  # haproxy's checks see it up again
                load.wait_for(300)
            answered, failed = load.count()
            rolled = retries("".join(log_lines))
            print(f"rolling restart of three services: {answered} answers, {failed} failed, "
                  f"{rolled} retried by haproxy")
            assert failed == 0, load.failures[:10]
            assert rolled == 0, "haproxy retried requests during the rolling restart"

            seen = len(log_lines)
            before = load.count()
            assert services[1].stop(signal.SIGKILL) == -signal.SIGKILL
            time.sleep(2)
            after = load.count()
            killed_retries = retries("".join(log_lines[seen:]))
            print(f"one service killed with SIGKILL: in the next 2 s {after[0] - before[0]} "
                  f"answers, {after[1] - before[1]} failed, {killed_retries} retried by haproxy; "
                  f"failures: {load.failures[before[1]:after[1]][:5]}")
            services[1] = Service(program, tmpdirs[1], services[1].port)
            assert "removed 1 private folder" in services[1].err, services[1].err
            wait_ready(services[1].port)
            load.wait_for(100)
        finally:
            if load is not None:
                load.stop()
            balancer.terminate()
            balancer.wait(timeout=30)
            for s in services:
                if s.process.poll() is None:
                    assert s.stop() == 0, s.err
        for t in tmpdirs:
            assert not list(t.iterdir()), f"left in {t}: {list(t.iterdir())}"
    return 0


if __name__ == "__main__":
    sys.exit(main())
