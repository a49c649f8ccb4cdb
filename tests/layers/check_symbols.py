#!/usr/bin/env python3
"""Every call points down the stack, as the linker sees it.

The include check reads the sources; this one reads the compiled objects, so it also sees a
reference that no include shows: a table that names a routine of a layer above, a declaration
repeated in a lower header.  Each object belongs to the layer of the folder its source stands
in.  A symbol that an object uses but does not define must be defined (not merely as a weak
copy of an inline routine, which every user carries) in its own layer or one below it.

    check_symbols.py --stack BASE OBJECT...
    check_symbols.py --planted COMPILER

BASE names a stack of the file `stacks` beside this script (src, tools/jqr18t), which lists its
folders bottom first.  More than one --stack may be given, each followed by its objects.  Exits 1 and names every upward use it finds.  --planted compiles a
small stack of its own with upward uses planted in it (a call, a routine named in a table) and
downward ones beside them, and checks that exactly the planted ones are found.
"""

import argparse
import os
import subprocess
import sys
import tempfile

# nm's letters for symbols that an object defines for the linker; lower-case ones are local.
STRONG = set("TDBRG")
WEAK = set("WVui")


def layer_of(path):
    return os.path.basename(os.path.dirname(os.path.normpath(path)))


def symbols(path):
    """(defined strongly, used but undefined) mangled names of one object."""
    out = subprocess.run(["nm", "-P", path], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind in STRONG:
            defined.add(name)
        elif kind == "U":
            undefined.add(name)
        elif kind in WEAK:
            pass
    return defined, undefined


def demangle(name):
    try:
        return subprocess.run(["c++filt", name], check=True, capture_output=True,
                              text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return name


def check_stack(order, objects):
    rank = {layer: i for i, layer in enumerate(order)}
    failures = []
    home = {}
    uses = []
    for path in objects:
        layer = layer_of(path)
        if layer not in rank:
            failures.append(f"{path}: folder '{layer}' has no place in the stack ({' '.join(order)})")
            continue
        defined, undefined = symbols(path)
        for name in defined:
            home.setdefault(name, layer)
        uses.append((path, layer, undefined))
    for path, layer, undefined in uses:
        for name in sorted(undefined):
            target = home.get(name)
            if target is not None and rank[target] > rank[layer]:
                failures.append(f"{path}: '{layer}' uses {demangle(name)} from '{target}', above it")
    return failures


# A stack of two layers: each source is (layer, name, text).  The lower layer calls a routine
# of the upper one and names another in a table; the upper one calls down, and both use an
# inline routine of a header, of which each object keeps its own weak copy.
PLANTED = [
    ("low", "calls_up.cpp", "int up_routine(); int low_routine() { return up_routine() + 1; }"),
    ("low", "table.cpp", "int up_handler(); extern int (*const handlers[])();\n"
                         "int (*const handlers[])() = {up_handler};"),
    ("low", "plain.cpp", "inline int shared(int x) { return x * 3; }\n"
                         "int plain(int x) { return shared(x); }"),
    ("high", "up.cpp", "inline int shared(int x) { return x * 3; }\n"
                       "int low_routine(); int plain(int);\n"
                       "int up_routine() { return 2; } int up_handler() { return 3; }\n"
                       "int down() { return low_routine() + plain(shared(1)); }"),
]
EXPECTED = {("calls_up.cpp", "up_routine()"), ("table.cpp", "up_handler()")}


def planted(compiler):
    with tempfile.TemporaryDirectory() as root:
        objects = []
        for layer, name, text in PLANTED:
            os.makedirs(os.path.join(root, layer), exist_ok=True)
            source = os.path.join(root, layer, name)
            with open(source, "w") as f:
                f.write(text + "\n")
            objects.append(source + ".o")
            # -O0 keeps the inline routine out of line, as a weak copy in each object.
            subprocess.run([compiler, "-O0", "-c", source, "-o", objects[-1]], check=True)
        failures = check_stack(["low", "high"], objects)
        found = set()
        for failure in failures:
            for name, symbol in EXPECTED:
                if f"{name}.o:" in failure and f"uses {symbol} from 'high'" in failure:
                    found.add((name, symbol))
        if found != EXPECTED or len(failures) != len(EXPECTED):
            print("the check did not find exactly the planted upward uses:")
            for failure in failures:
                print("  " + failure)
            return 1
    print("the planted upward uses are found, and nothing else")
    return 0


def read_stacks():
    stacks = {}
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "stacks")) as f:
        for line in f:
            words = line.split()
            if words and not words[0].startswith("#"):
                stacks[words[0]] = words[1:]
    return stacks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stack", action="append", nargs="+", metavar=("BASE", "OBJECT"))
    parser.add_argument("--planted", metavar="COMPILER")
    args = parser.parse_args()
    if args.planted:
        return planted(args.planted)
    if not args.stack:
        parser.error("--stack or --planted")
    stacks = read_stacks()
    failures = []
    checked = 0
    for stack in args.stack:
        if stack[0] not in stacks:
            parser.error(f"no stack '{stack[0]}' in the stacks file")
        # CMake hands a target's objects over as one list, separated by ';'.
        order = stacks[stack[0]]
        objects = [path for word in stack[1:] for path in word.split(";") if path]
        if not objects:
            failures.append(f"no objects given for the stack {stack[0]}")
        checked += len(objects)
        failures += check_stack(order, objects)
    for failure in failures:
        print(failure)
    if failures:
        print(f"{len(failures)} use(s) point up the stack")
        return 1
    print(f"every use points down ({checked} objects)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
