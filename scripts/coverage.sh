#!/usr/bin/env bash
# Line and branch coverage of the whole test suite (the fuzz corpus replays included):
# scripts/coverage.sh builds the `coverage` preset (gcc --coverage), runs every CTest test of it,
# and prints one Markdown table of line and branch coverage per folder of src/, sim/, sane/ and
# tools/ (gcovr), then a total per top folder. The per-file report goes to
# build/coverage/coverage.txt (lines not run, per file) and build/coverage/coverage.json.
# KVARN_JOBS: build and test jobs (default 4). Run as root, it installs gcovr when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KVARN_JOBS:-4}
if ! command -v gcovr >/dev/null; then
    if [ "$(id -u)" = 0 ]; then
        apt-get install -y -o DPkg::Lock::Timeout=600 gcovr >&2
    else
        echo "coverage.sh: gcovr is missing (apt-get install gcovr)" >&2
        exit 1
    fi
fi

cmake --preset coverage >&2
cmake --build --preset coverage -j "$jobs" >&2
# Counts of earlier runs would add up.
find build/coverage -name '*.gcda' -delete
# A failing test still counts its lines; the script reports the failures and fails at the end.
status=0
ctest --preset coverage -j "$jobs" >build/coverage/ctest.log 2>&1 || status=$?
tail -n 3 build/coverage/ctest.log >&2

# Branches of the compiler's own making (exception paths of calls that cannot throw, the
# destructor copies of C++) are left out, as gcovr's options for them do.
gcovr --root . --object-directory build/coverage \
    --filter 'src/' --filter 'sim/' --filter 'sane/' --filter 'tools/' \
    --exclude-unreachable-branches --exclude-throw-branches \
    --gcov-ignore-parse-errors --json build/coverage/coverage.json --txt build/coverage/coverage.txt \
    -j "$jobs" >&2

python3 - build/coverage/coverage.json <<'PY'
import collections, json, sys

data = json.load(open(sys.argv[1]))
folders = collections.defaultdict(lambda: [0, 0, 0, 0])
tops = collections.defaultdict(lambda: [0, 0, 0, 0])
for f in data["files"]:
    path = f["file"]
    parts = path.split("/")
    top = parts[0]
    folder = "/".join(parts[:2]) if len(parts) > 2 else top
    if top == "src" and len(parts) > 3 and parts[1] == "ipm":
        folder = "/".join(parts[:3])
    lines = [l for l in f["lines"] if not l.get("gcovr/noncode") and not l.get("noncode")]
    lt = len(lines)
    lc = sum(1 for l in lines if l["count"] > 0)
    bt = bc = 0
    for l in lines:
        for b in l.get("branches", []):
            bt += 1
            bc += b["count"] > 0
    for acc in (folders[folder], tops[top]):
        acc[0] += lc; acc[1] += lt; acc[2] += bc; acc[3] += bt

def pct(a, b):
    return f"{100.0 * a / b:.1f} %" if b else "-"

print("| folder | lines | line coverage | branches | branch coverage |")
print("|---|---|---|---|---|")
for folder in sorted(folders):
    lc, lt, bc, bt = folders[folder]
    print(f"| `{folder}/` | {lc}/{lt} | {pct(lc, lt)} | {bc}/{bt} | {pct(bc, bt)} |")
for top in ("src", "sim", "sane", "tools"):
    if top in tops:
        lc, lt, bc, bt = tops[top]
        print(f"| **`{top}/`** | {lc}/{lt} | **{pct(lc, lt)}** | {bc}/{bt} | **{pct(bc, bt)}** |")
PY
if [ "$status" != 0 ]; then
    echo "coverage.sh: some tests failed (build/coverage/ctest.log)" >&2
fi
exit "$status"
