#!/usr/bin/env bash
# Measures every benchmark beside its peer: builds the release preset, runs each benchmark program
# (build/release/bin/*_bench) pinned to one core with a few repetitions, and prints one table of
# our median time, the peer's median time in the same run, the ratio and the target. The pairs
# and targets are in scripts/bench-targets.txt; a pair whose benchmark is not built says so.
#
# Run as root, it first installs what the benchmarks and their peers need when it is missing
# (Google Benchmark, OpenCV). Any arguments go to every benchmark program (for example
# --benchmark_filter=Lookup). KVARN_BENCH_CPU: the core (default the last one);
# KVARN_BENCH_REPETITIONS: repetitions (default 5); KVARN_JOBS: build jobs.
#
# Every CPU level below the best one is measured too, each in a process of its own with the
# library capped there (KVARN_SIMD_LEVEL) and OpenCV too (OPENCV_CPU_DISABLE, its optimizations
# off at the portable level): a program that registers its benchmarks at every level
# (bench/ipm/levels.h) runs those of each level beside its peers; the others run whole at AVX2.
# Their names get "/<level>", and every pair of the targets file is shown at every level.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KVARN_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
repetitions=${KVARN_BENCH_REPETITIONS:-5}
cpu=${KVARN_BENCH_CPU:-$(($(nproc) - 1))}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=()
for p in libbenchmark-dev libopencv-dev python3; do
    installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        echo "== installing: ${missing[*]}" >&2
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    else
        echo "missing packages (run as root to install): ${missing[*]}" >&2
        installed libbenchmark-dev && installed python3 || exit 1
    fi
fi

echo "== release: build" >&2
cmake --preset release >&2
cmake --build --preset release -j "$jobs" >&2

pin=()
if command -v taskset >/dev/null; then
    pin=(taskset -c "$cpu")
else
    echo "taskset not found: the benchmarks run unpinned" >&2
fi

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
failed=0
for program in build/release/bin/*_bench; do
    [ -x "$program" ] || continue
    name=$(basename "$program")
    echo "== running $name (${repetitions} repetitions${pin:+, core $cpu})" >&2
    "$program" --benchmark_list_tests=true >"$results/$name.list"
    if ! "${pin[@]}" "$program" --benchmark_format=json \
        --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
        "$@" >"$results/$name.json"; then
        echo "$name failed" >&2
        failed=1
    fi
done

# What OpenCV leaves out at each of our levels.
avx512="AVX512F,AVX512-COMMON,AVX512-SKX,AVX512-CLX,AVX512-CNL,AVX512-ICL,AVX512BW,AVX512CD,AVX512DQ"
avx512="$avx512,AVX512VL,AVX512IFMA,AVX512VBMI,AVX512VBMI2,AVX512VNNI,AVX512BITALG,AVX512VPOPCNTDQ"
opencv_disabled() {
    case "$1" in
        avx512bw) echo "AVX512-CLX,AVX512-CNL,AVX512-ICL,AVX512IFMA,AVX512VBMI,AVX512VBMI2" ;;
        avx2) echo "$avx512" ;;
        sse4.1) echo "SSE4.2,POPCNT,AVX,FP16,FMA3,AVX2,$avx512" ;;
        portable) echo "SSE4.1,SSE4.2,POPCNT,AVX,FP16,FMA3,AVX2,$avx512" ;;
    esac
}

for program in build/release/bin/*_bench; do
    [ -x "$program" ] || continue
    name=$(basename "$program")
    # The levels a program registers its benchmarks at, from the names it lists.
    levels=$(grep -oE '/(portable|sse4\.1|avx2|avx512bw|neon|sve)$' "$results/$name.list" |
        sort -u | tr -d / || true)
    whole=0
    if [ -z "$levels" ]; then
        grep -qE '/avx2$' "$results/ipm_bench.list" 2>/dev/null || continue
        levels=avx2
        whole=1
    fi
    for level in $levels; do
        filter=()
        [ "$whole" = 1 ] || filter=(--benchmark_filter="/${level//./\\.}\$")
        echo "== running $name at $level (${repetitions} repetitions${pin:+, core $cpu})" >&2
        if ! KVARN_BENCH_LEVEL=$([ "$whole" = 1 ] || echo "$level") KVARN_SIMD_LEVEL=$level \
            OPENCV_CPU_DISABLE=$(opencv_disabled "$level") "${pin[@]}" "$program" \
            --benchmark_format=json --benchmark_repetitions="$repetitions" \
            --benchmark_enable_random_interleaving=true "${filter[@]}" "$@" \
            >"$results/$name@$level.json" 2>"$results/$name@$level.err"; then
            echo "$name at $level failed" >&2
            cat "$results/$name@$level.err" >&2
            failed=1
        fi
    done
done

python3 - scripts/bench-targets.txt "$results" <<'PY'
import glob
import json
import os
import statistics
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def medians(path, level=None):
    """Median real time in ns of every benchmark of one program's JSON output; the names of a
    run at a lower level end in "/<level>"."""
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    times, errors = {}, {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        if level and not name.endswith("/" + level):
            name += "/" + level
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
            continue
        times.setdefault(name, []).append(b["real_time"] * UNIT_NS[b.get("time_unit", "ns")])
    found = {name: statistics.median(t) for name, t in times.items()}
    found.update(errors)
    return found


def shown(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


targets_file, results = sys.argv[1], sys.argv[2]
by_program, levels = {}, []
for path in sorted(glob.glob(os.path.join(results, "*.json"))):
    stem = os.path.basename(path)[: -len(".json")]
    program, _, level = stem.partition("@")
    if level and level not in levels:
        levels.append(level)
    by_program.setdefault(program, {}).update(medians(path, level or None))
programs = list(by_program.values())
LEVEL_ORDER = ["avx512bw", "avx2", "sse4.1", "neon", "sve", "portable"]
levels.sort(key=lambda l: LEVEL_ORDER.index(l) if l in LEVEL_ORDER else len(LEVEL_ORDER))
built = set()
for path in glob.glob(os.path.join(results, "*.list")):
    built.update(line.strip() for line in open(path))


def absent(name):
    """What a pair shows for a benchmark without a time: left out by the arguments, or not built."""
    return "not run" if name in built else "not built"

pairs = []
for line in open(targets_file):
    fields = line.split("#", 1)[0].split()
    if fields:
        pairs.append(fields)
# Each pair at every lower level that was run, after the pair itself; a pair that names a level
# already stays as it is.
level_pairs = []
for ours, peer, target in pairs:
    level_pairs.append((ours, peer, target))
    if any(ours.endswith("/" + level) for level in LEVEL_ORDER):
        continue
    for level in levels:
        if any(f"{ours}/{level}" in p for p in programs):
            level_pairs.append((f"{ours}/{level}", peer if peer == "-" else f"{peer}/{level}", target))
pairs = level_pairs


def find(name, program=None):
    """(program, time) of a benchmark; a peer is only looked up in its partner's program."""
    for p in [program] if program is not None else programs:
        if p is not None and name in p:
            return p, p[name]
    return program, None


rows, met, measured, not_built = [], 0, 0, 0
paired = set()
for ours, peer, target in pairs:
    paired.update((ours, peer))
    program, ours_ns = find(ours)
    row = [ours, absent(ours), "" if peer == "-" else peer, "", "",
           "" if target == "-" else f"<= {target}", ""]
    if ours_ns is None:
        not_built += row[1] == "not built"
        rows.append(row)
        continue
    if isinstance(ours_ns, str):
        row[1] = ours_ns
        rows.append(row)
        continue
    row[1] = shown(ours_ns)
    if peer != "-":
        _, peer_ns = find(peer, program)
        if peer_ns is None:
            row[3] = absent(peer)
        elif isinstance(peer_ns, str):
            row[3] = peer_ns
        else:
            ratio = ours_ns / peer_ns
            row[3], row[4] = shown(peer_ns), f"{ratio:.2f}"
            if target != "-":
                measured += 1
                ok = ratio <= float(target)
                met += ok
                row[6] = "met" if ok else "MISSED"
    rows.append(row)

for p in programs:
    for name in sorted(p):
        if name not in paired:
            ns = p[name]
            rows.append([name, ns if isinstance(ns, str) else shown(ns), "", "", "", "", ""])

header = ["operation", "ours", "peer", "peer time", "ratio", "target", "result"]
widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
for r in [header, ["-" * w for w in widths]] + rows:
    print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
print(f"\ntargets met: {met} of {measured} measured; {not_built} pairs not built")
PY
exit $failed
