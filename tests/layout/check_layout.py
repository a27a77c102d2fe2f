#!/usr/bin/env python3
"""Checks the include lines of the library, the simulator and the callers against the layer rules.

Each include is resolved as the compiler would find it (the including file's folder, then the
project's include roots) and the file it names is placed in its part of the tree; an include from
one part into another that RULES does not allow is reported, and the check fails.

  check_layout.py [--source DIR] [--plant FILE:HEADER]...

--plant adds an include line to a file for this run only, to show that the rules catch it.
"""

import argparse
import os
import re
import sys

# The parts of the tree, most specific first: (folder, part).
PARTS = [
    ("src/platform/", "platform"),
    ("src/protocol/", "protocol"),
    ("src/diag/", "diag"),
    ("src/device/", "device"),
    ("src/ipm/catalog/", "ipm-catalog"),
    ("src/ipm/", "ipm"),
    ("src/scan/", "scan"),
    ("src/api/", "api"),
    ("include/kvarn/", "public"),
    ("sim/include/", "sim-api"),
    ("sim/model/include/", "sim-api"),
    ("sim/", "sim"),
    ("client/", "client"),
    ("sane/", "sane"),
    ("tools/", "tools"),
    ("fuzz/", "fuzz"),
    ("bench/", "bench"),
    ("tests/", "tests"),
]

LIBRARY = ["platform", "protocol", "diag", "device", "ipm-catalog", "ipm", "scan", "api"]

# What each part may include besides itself. The README's "Layout" table states the same rules.
RULES = {
    "public": [],
    "platform": ["public"],
    "protocol": ["platform", "public"],
    "diag": ["protocol", "platform", "public"],
    "device": ["diag", "protocol", "platform", "public"],
    "ipm-catalog": ["public"],
    "ipm": ["ipm-catalog", "diag", "protocol", "platform", "public"],
    "scan": ["ipm", "ipm-catalog", "device", "diag", "protocol", "platform", "public"],
    "api": ["scan", "ipm", "ipm-catalog", "device", "diag", "protocol", "platform", "public"],
    "sim-api": ["public"],
    "sim": ["sim-api", "protocol", "platform", "public"],
    "client": ["sim-api", "public"],
    "sane": ["client", "sim-api", "public"],
    "tools": ["client", "ipm-catalog", "sim-api", "public"],
    # Fuzz targets and benchmarks reach internals, as unit tests do, and the test kits.
    "fuzz": LIBRARY + ["sim-api", "public", "client", "tests"],
    "bench": LIBRARY + ["sim-api", "public", "client", "tests"],
}

# Includes that stay until their file moves to the caller kit: (file, part).
PENDING = {
    ("tools/kvarn-scan/registry_setup.cpp", "platform"),
}

CHECKED = ["include", "src", "sim", "client", "sane", "tools", "fuzz", "bench"]
ROOTS = ["include", "src/platform/include", "src/protocol/include", "src", "src/ipm/catalog",
         "sim/include", "sim/model/include", "sim", "sim/src", "client/include", "client",
         "tests", "."]
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def part_of(path):
    for folder, part in PARTS:
        if path.startswith(folder):
            return part
    return None


def resolve(source, including, header, quoted):
    """The file (relative to source) that `header` names from `including`, or None."""
    candidates = []
    if quoted:
        candidates.append(os.path.dirname(including))
    area = including.split("/", 1)[0]
    candidates += [area] + ROOTS
    for root in candidates:
        path = os.path.normpath(os.path.join(source, root, header))
        if os.path.isfile(path):
            return os.path.relpath(os.path.realpath(path), os.path.realpath(source))
    return None


def sources(source):
    for top in CHECKED:
        for folder, dirs, files in os.walk(os.path.join(source, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), source)


def include_lines(source, path, planted):
    with open(os.path.join(source, path), encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    lines = [f'#include "{header}"' for header in planted.get(path, [])] + lines
    for number, line in enumerate(lines, 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1) == '"', match.group(2)


def check(source, planted):
    faults, count = [], 0
    for path in sources(source):
        own = part_of(path)
        for number, quoted, header in include_lines(source, path, planted):
            target = resolve(source, path, header, quoted)
            if target is None:
                continue  # a system or generated header
            count += 1
            other = part_of(target)
            if other is None or other == own or other in RULES.get(own, []):
                continue
            if (path, other) in PENDING:
                continue
            faults.append(f"{path}:{number}: {own} may not include {other} "
                          f"(\"{header}\" is {target})")
    return faults, count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--plant", action="append", default=[], metavar="FILE:HEADER")
    args = parser.parse_args()
    planted = {}
    for item in args.plant:
        path, header = item.split(":", 1)
        planted.setdefault(path, []).append(header)
    faults, count = check(os.path.normpath(args.source), planted)
    for fault in faults:
        print(fault)
    if faults:
        print(f"layout: {len(faults)} include(s) break the layer rules")
        return 1
    print(f"layout: {count} includes of project files follow the layer rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
