"""Converter.cancel from one thread while another closes the converter, round after round: run
under ThreadSanitizer (the suite's thread build runs it through an instrumented interpreter),
any cancel that reaches the conversion object after it was freed is reported, and the run
fails. Not collected by pytest: it proves nothing without the sanitizer."""
from __future__ import annotations

import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

import jqr18t  # noqa: E402

ROUNDS = 200
CANCELS = 50


def one_round() -> None:
    converter = jqr18t.Converter()
    start = threading.Barrier(2)

    def cancel_often() -> None:
        start.wait()
        for _ in range(CANCELS):
            converter.cancel()

    canceller = threading.Thread(target=cancel_often)
    canceller.start()
    start.wait()
    converter.close()
    canceller.join()


def main() -> int:
    for _ in range(ROUNDS):
        one_round()
    print(f"{ROUNDS} rounds of close() against cancel()")
    return 0


if __name__ == "__main__":
    sys.exit(main())
