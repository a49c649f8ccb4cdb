#!/usr/bin/python3
"""Runs the pages: every sh, python, c and console block of README.md and docs/*.md, in page
order, in a fresh copy of the tree after only the README's first command, and fails on any
block that fails or whose shown output differs.

    run_pages.py SOURCE_DIR [--report] [--keep] [--page NAME]...

The fresh copy holds the files git knows of (tracked, or new and not ignored), as a clone with
this checkout's changes would (in a tree that is no checkout, every file but the build
folders), and no build: the README's first block is its first command
(`scripts/demo.sh`), which is run there first and builds what it builds, nothing more.  Then,
from the copy's root:

  sh       the block as one bash script, -e and -o pipefail
  python   the block as a file, run as `PYTHONPATH=python /usr/bin/python3 FILE`
  c        compiled against include/ (`cc -std=c11 -Wall -Werror`); a block with a main() is
           linked with build/libjqr18t.so and run, one without is compiled only
  console  a transcript: each `$ ` line is a command, run in turn in one bash session (so
           `echo $?` sees the one before), and the lines under it are its output, standard
           error included, which must be what the command prints

`<!-- not run: REASON -->` on the line just before a block's opening fence is the only way to
leave a runnable block out.  Every fence names its language: the four above, or one that is
never run (text, json, cmake, ...); a `text` block that starts with `$ ` is a transcript and
must say `console`.

Pages run in order, README.md first, then the pages in the order the README's table links them,
then any other page of docs/; blocks in the order they stand, each page's after the one
before, so a block may use what an earlier block made (under build/try/, which git ignores).
What a page's blocks leave running is stopped once the page is done.  Where the system allows
it the whole run has a network of its own (a new network namespace with only a loopback), so
that the pages' fixed ports (8080, Dask's) meet nothing else on a shared machine, and the
machine's folders read-only but the temporary one the copy is made in, so that a block that
would install into the system or write outside the copy fails.

--report prints what failed but exits 0; --keep leaves the copy in place; --page runs only the
named pages (after the first command still).
"""
from __future__ import annotations

import argparse
import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

RUN = {"sh", "python", "c", "console"}
SHOWN = {"text", "json", "cmake", "http", "ini", "diff", "html", "yaml", "toml", "haproxy", "conf"}
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*(\S*)\s*$")
NOT_RUN = re.compile(r"^\s*<!-- not run: (.*?) -->\s*$")
LINK = re.compile(r"\]\((?:docs/)?([\w-]+\.md)(?:#[^)]*)?\)")
BLOCK_SECONDS = 180
FIRST_COMMAND_SECONDS = 1200
# Variables of the suite's own run that a newcomer's shell does not have.
NOT_A_NEWCOMERS = ("JQR18T_LIBRARY", "JQR18T_PROGRAM", "PYTHONPATH", "ASAN_OPTIONS",
                   "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "NO_COLOR", "MAKEFLAGS")


@dataclass
class Block:
    page: str
    line: int          # of the opening fence, 1-based
    language: str
    text: str
    not_run: str | None = None  # the reason, when marked

    @property
    def where(self) -> str:
        return f"{self.page}:{self.line}"


@dataclass
class Outcome:
    block: Block
    ok: bool
    seconds: float = 0.0
    detail: str = ""


@dataclass
class Page:
    name: str
    blocks: list[Block] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)


def read_page(path: Path, name: str) -> Page:
    page = Page(name)
    lines = path.read_text().splitlines()
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, fence, language = opening.groups()
        start = i
        body = []
        i += 1
        while i < len(lines) and not (lines[i].strip() == fence and lines[i].startswith(indent)):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        i += 1
        marker = NOT_RUN.match(lines[start - 1]) if start > 0 else None
        block = Block(name, start + 1, language, "\n".join(body) + "\n")
        if marker:
            block.not_run = marker.group(1).strip()
            if not block.not_run:
                page.problems.append(f"{block.where}: a not-run marker gives no reason")
        if not language:
            page.problems.append(f"{block.where}: the fence names no language (sh, python, c, "
                                 f"console, or one never run: {', '.join(sorted(SHOWN))})")
        elif language not in RUN and language not in SHOWN:
            page.problems.append(f"{block.where}: unknown language '{language}'")
        elif language == "text" and block.text.startswith("$ "):
            page.problems.append(f"{block.where}: a transcript: its fence says 'console'")
        elif marker and language not in RUN:
            page.problems.append(f"{block.where}: a not-run marker on a block that is never run")
        page.blocks.append(block)
    return page


def page_order(source: Path) -> list[str]:
    """README.md, the pages in the order its table links them, then the rest of docs/."""
    order = ["README.md"]
    for name in LINK.findall((source / "README.md").read_text()):
        if (source / "docs" / name).exists() and f"docs/{name}" not in order:
            order.append(f"docs/{name}")
    for path in sorted((source / "docs").glob("*.md")):
        if f"docs/{path.name}" not in order:
            order.append(f"docs/{path.name}")
    return order


def files_of(source: Path) -> list[str]:
    """The files a clone with this checkout's changes holds: those git knows of; in a tree that
    is not a checkout (an unpacked archive), every file but the build folders."""
    listed = subprocess.run(
        ["git", "-C", str(source), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        capture_output=True)
    if listed.returncode == 0:
        return [os.fsdecode(raw) for raw in listed.stdout.split(b"\0") if raw]
    names = []
    for folder, subfolders, files in os.walk(source):
        here = Path(folder).relative_to(source)
        subfolders[:] = [d for d in subfolders
                         if not (here == Path(".") and (d.startswith("build") or d == ".git"))]
        names += [str(here / f) for f in files]
    return names


def fresh_copy(source: Path, into: Path) -> None:
    into.mkdir(parents=True)
    for name in files_of(source):
        origin = source / name
        if not origin.exists() and not origin.is_symlink():
            continue  # deleted in the checkout, not yet in git
        target = into / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(origin, target, follow_symlinks=False)


def newcomers_environment(root: Path) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in NOT_A_NEWCOMERS}
    for name in ("home", "tmp"):
        (root / name).mkdir(exist_ok=True)
    env["HOME"] = str(root / "home")
    env["TMPDIR"] = str(root / "tmp")
    return env


def run(command: list[str], tree: Path, env: dict[str, str], seconds: int,
        stdin: str | None = None) -> tuple[int, str]:
    """Runs a command from the copy's root, in a process group of its own that is ended with it
    when it runs too long; its standard output and error, merged."""
    process = subprocess.Popen(command, cwd=tree, env=env, text=True, errors="replace",
                               stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        out, _ = process.communicate(stdin, timeout=seconds)
        return process.returncode, out
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, _ = process.communicate()
        return -1, out + f"\n(still running after {seconds} s: stopped)"


def transcript(text: str) -> tuple[list[str], list[str]]:
    """The commands of a console block and the output shown under each."""
    commands: list[str] = []
    shown: list[str] = []
    for line in text.splitlines():
        if line.startswith("$ "):
            commands.append(line[2:])
            shown.append("")
        elif commands:
            shown[-1] += line.rstrip() + "\n"
        elif line.strip():
            raise ValueError("output before the first '$ ' command")
    return commands, shown


def run_console(block: Block, tree: Path, work: Path, env: dict[str, str]) -> Outcome:
    try:
        commands, shown = transcript(block.text)
    except ValueError as e:
        return Outcome(block, False, detail=str(e))
    mark = "@@jqr18t-pages-command-"
    script = ["exec 2>&1", "__status=0"]
    for n, command in enumerate(commands):
        script += [f"printf '%s\\n' '{mark}{n}'", f"(exit $__status)", command, "__status=$?"]
    path = work / f"{block.line}.console.sh"
    path.write_text("\n".join(script) + "\n")
    status, out = run(["bash", str(path)], tree, env, BLOCK_SECONDS)
    printed = re.split(rf"^{re.escape(mark)}\d+\n", out, flags=re.M)[1:]
    printed = ["".join(l.rstrip() + "\n" for l in p.splitlines()) for p in printed]
    for n, command in enumerate(commands):
        got = printed[n] if n < len(printed) else "(not run)\n"
        if got != shown[n]:
            return Outcome(block, False, detail=f"$ {command}\nshown on the page:\n{shown[n]}"
                                                f"printed:\n{got}")
    if status == -1:
        return Outcome(block, False, detail=out)
    return Outcome(block, True)


def run_block(block: Block, tree: Path, work: Path, env: dict[str, str]) -> Outcome:
    started = time.monotonic()
    stem = work / f"{block.page.replace('/', '_').replace('.', '_')}-{block.line}"
    if block.language == "console":
        outcome = run_console(block, tree, work, env)
    elif block.language == "sh":
        stem.with_suffix(".sh").write_text(block.text)
        status, out = run(["bash", "-e", "-o", "pipefail", str(stem.with_suffix(".sh"))],
                          tree, env, BLOCK_SECONDS)
        outcome = Outcome(block, status == 0, detail=out)
    elif block.language == "python":
        stem.with_suffix(".py").write_text(block.text)
        status, out = run(["/usr/bin/python3", str(stem.with_suffix(".py"))], tree,
                          {**env, "PYTHONPATH": "python"}, BLOCK_SECONDS)
        outcome = Outcome(block, status == 0, detail=out)
    else:
        outcome = run_c(block, stem, tree, env)
    outcome.seconds = time.monotonic() - started
    return outcome


def run_c(block: Block, stem: Path, tree: Path, env: dict[str, str]) -> Outcome:
    source = stem.with_suffix(".c")
    source.write_text(block.text)
    compile_only = not re.search(r"\bmain\s*\(", block.text)
    command = ["cc", "-std=c11", "-Wall", "-Werror", "-I", "include", str(source)]
    if compile_only:
        command += ["-c", "-o", str(stem.with_suffix(".o"))]
    else:
        command += ["-o", str(stem), "-L", "build", "-ljqr18t", f"-Wl,-rpath,{tree / 'build'}"]
    status, out = run(command, tree, env, BLOCK_SECONDS)
    if status != 0 or compile_only:
        return Outcome(block, status == 0, detail=out)
    status, out = run([str(stem)], tree, env, BLOCK_SECONDS)
    return Outcome(block, status == 0, detail=out)


def stop_what_is_left(root: Path) -> list[str]:
    """Stops every process working under the copy (a server a page started in the background)."""
    left = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            cwd = os.readlink(entry / "cwd")
        except OSError:
            continue
        if cwd == str(root) or cwd.startswith(str(root) + "/"):
            try:
                left.append((entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()[:80])
                os.kill(int(entry.name), signal.SIGTERM)
            except OSError:
                pass
    if left:
        time.sleep(2)
        for entry in Path("/proc").iterdir():
            try:
                if entry.name.isdigit() and os.readlink(entry / "cwd").startswith(str(root)):
                    os.kill(int(entry.name), signal.SIGKILL)
            except OSError:
                pass
    return left


def loopback_up() -> None:
    """In a network namespace of our own the loopback starts down."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))


def read_only_system(keep: Path) -> None:
    """The machine's folders read-only, but the one the copy is made in: a block that would
    install into /usr/local or the system's Python, or write into the checkout, fails instead
    (needs a mount namespace of our own; a user who is not root cannot write there anyway)."""
    for entry in Path("/").iterdir():
        if entry.is_symlink() or not entry.is_dir() or entry.name in ("tmp", "dev", "proc", "sys",
                                                                       "run"):
            continue
        if entry == keep or entry in keep.parents:
            continue
        bound = subprocess.run(["mount", "--bind", str(entry), str(entry)], capture_output=True)
        if bound.returncode == 0:
            subprocess.run(["mount", "-o", "remount,bind,ro", str(entry)], capture_output=True)


def in_a_network_of_its_own(argv: list[str]) -> int | None:
    """Runs this script again in a new network and mount namespace, when the system allows it."""
    command = ["unshare", "--net", "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    try:
        if subprocess.run(command + ["true"], capture_output=True).returncode != 0:
            return None
    except OSError:
        return None
    return subprocess.run(command + [sys.executable, __file__, "--inside"] + argv).returncode


def report(outcomes: list[Outcome], left_out: list[Block], problems: list[str],
           strict: bool) -> int:
    failed = [o for o in outcomes if not o.ok]
    for o in outcomes:
        state = "ok" if o.ok else "FAILED"
        print(f"{state:7} {o.seconds:6.1f} s  {o.block.where} ({o.block.language})")
    for b in left_out:
        print(f"not run           {b.where} ({b.language}): {b.not_run}")
    for o in failed:
        print(f"\n--- {o.block.where} ({o.block.language}) failed:\n{o.block.text}--- it printed:")
        print(o.detail[-4000:])
    for p in problems:
        print(f"page problem: {p}")
    if failed or problems:
        print(f"\n{len(failed)} of {len(outcomes)} blocks failed, {len(problems)} page problems"
              + ("" if strict else " (reported only)"))
        return 1 if strict else 0
    print(f"\nall {len(outcomes)} blocks ran as their pages say")
    return 0


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("source", type=Path)
    parser.add_argument("--report", action="store_true")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--page", action="append", default=[])
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if not args.inside:
        isolated = in_a_network_of_its_own(argv)
        if isolated is not None:
            return isolated
        print("note: no network namespace here; the pages' fixed ports are the machine's")
    else:
        loopback_up()
        read_only_system(Path(tempfile.gettempdir()).resolve())
    source = args.source.resolve()
    pages = [read_page(source / name, name) for name in page_order(source)]
    problems = [p for page in pages for p in page.problems]
    root = Path(tempfile.mkdtemp(prefix="jqr18t-pages-"))
    tree = root / "tree"
    try:
        fresh_copy(source, tree)
        env = newcomers_environment(root)
        work = root / "blocks"
        work.mkdir()
        first = pages[0].blocks[0] if pages[0].blocks else None
        if first is None or first.language != "sh" or len(first.text.strip().splitlines()) != 1:
            print("README.md's first block must be its first command alone")
            return 1
        started = time.monotonic()
        status, out = run(["bash", "-e", "-c", first.text], tree, env, FIRST_COMMAND_SECONDS)
        print(f"first command, {first.text.strip()}: {time.monotonic() - started:.1f} s")
        if status != 0:
            print(out[-4000:])
            print("the README's first command failed; no page was run")
            return 1
        outcomes = []
        left_out = []
        for page in pages:
            if args.page and page.name not in args.page and Path(page.name).name not in args.page:
                continue
            for block in page.blocks:
                if block is first or block.language not in RUN:
                    continue
                if block.not_run:
                    left_out.append(block)
                    continue
                outcomes.append(run_block(block, tree, work, env))
            left = stop_what_is_left(root)
            if left:
                print(f"{page.name}: stopped what its blocks left running: {'; '.join(left)}")
        return report(outcomes, left_out, problems, strict=not args.report)
    finally:
        stop_what_is_left(root)
        if args.keep:
            print(f"the copy stays in {tree}")
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
