#!/usr/bin/env bash
# The project's naming rule (.clang-tidy: clang-tidy's readability-identifier-naming) on the C and
# C++ files this branch changes against main, or on the files named, or on every file (--all),
# with the compile commands of the dev preset (configured first when missing).
#
#   scripts/naming.sh [--all | FILE...]
#
# Without clang-tidy it says so and skips (exit status 0), except in CI (CI=true), where that is a
# failure. Environment: KVARN_JOBS (parallel clang-tidy runs, default 4), KVARN_NAMING_BASE (the
# branch to compare with, default main).
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=$(command -v clang-tidy || true)
if [ -z "$tidy" ]; then
    if [ "${CI:-}" = true ]; then
        echo "naming: clang-tidy is missing" >&2
        exit 1
    fi
    echo "naming: clang-tidy not found, skipped" >&2
    exit 0
fi
[ -f build/dev/compile_commands.json ] || cmake --preset dev >/dev/null

if [ "${1:-}" = --all ]; then
    mode=all
    shift
elif [ $# -gt 0 ]; then
    mode=named
else
    mode=changed
    base=$(git merge-base HEAD "${KVARN_NAMING_BASE:-main}" 2>/dev/null || true)
    [ -n "$base" ] || base=HEAD
    mapfile -t changed < <({ git diff --name-only --diff-filter=d "$base"
                             git ls-files --others --exclude-standard; } | sort -u)
    set -- "${changed[@]+"${changed[@]}"}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The compile commands without GCC's own options, and the units that reach the files: a source
# file itself, a header through the first unit that includes it by name. Findings are kept for
# the files checked only.
python3 - "$mode" "$work" "$@" <<'PY'
import json, os, re, sys

mode, work, files = sys.argv[1], sys.argv[2], sys.argv[3:]
root = os.getcwd()
gcc_only = {"-fno-gnu-unique"}
units = json.load(open("build/dev/compile_commands.json"))
for unit in units:
    unit["command"] = " ".join(a for a in unit["command"].split(" ") if a not in gcc_only)
json.dump(units, open(os.path.join(work, "compile_commands.json"), "w"))

sources = {os.path.relpath(u["file"], root): u["file"] for u in units}
checked = sorted(sources) if mode == "all" else [f for f in files if f.endswith((".h", ".hpp", ".c", ".cc", ".cpp"))]
run = {sources[path] for path in checked if path in sources}
headers = [path for path in checked if path.endswith((".h", ".hpp")) and os.path.isfile(path)]
# The project's headers under the rule; the public C headers and the platform's keep their names.
project_headers = open(".clang-tidy").read().split("HeaderFilterRegex: '")[1].split("'")[0]
headers = [h for h in headers if re.match(project_headers, os.path.join(root, h))]
if mode == "all":
    header_filter = project_headers
else:
    header_filter = "^(" + "|".join(re.escape(os.path.join(root, h)) for h in headers) + ")$" \
        if headers else "^$"
texts = {full: open(full, errors="replace").read() for full in sources.values()}
for header in headers:
    name = os.path.basename(header)
    for full in sorted(texts):
        if f'/{name}"' in texts[full] or f'"{name}"' in texts[full]:
            run.add(full)
            break
checked = [c for c in checked if c in sources or c in headers]
open(os.path.join(work, "units"), "w").write("\n".join(sorted(run)) + ("\n" if run else ""))
open(os.path.join(work, "header_filter"), "w").write(header_filter)
open(os.path.join(work, "checked"), "w").write("".join(os.path.join(root, c) + "\n" for c in checked))
PY

count=$(wc -l <"$work/units")
if [ "$count" -eq 0 ]; then
    echo "naming: no C or C++ file to check"
    exit 0
fi
jobs=${KVARN_JOBS:-4}
start=$(date +%s)
xargs -a "$work/units" -P "$jobs" -I{} \
    "$tidy" -p "$work" --quiet --header-filter="$(cat "$work/header_filter")" {} >"$work/out" 2>/dev/null || true
seconds=$(($(date +%s) - start))
# Each finding: its line, the source line and the caret line; those of files not checked go.
python3 - "$work" <<'PY' >"$work/found"
import os, sys
work = sys.argv[1]
checked = set(open(os.path.join(work, "checked")).read().split())
lines = open(os.path.join(work, "out"), errors="replace").read().splitlines()
for i, line in enumerate(lines):
    if "warning: invalid case style" in line and line.split(":", 1)[0] in checked:
        print("\n".join(lines[i:i + 3]))
PY
if [ -s "$work/found" ]; then
    cat "$work/found" >&2
    echo "naming: $(grep -c 'warning: invalid case style' "$work/found") name(s) off the rule" \
         "in $count unit(s)" >&2
    exit 1
fi
echo "naming: $count unit(s) follow the naming rule (${seconds} s)"
