#!/usr/bin/env bash
# Builds the fuzz preset and runs the libFuzzer targets of fuzz/.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]
#
# Runs TARGET (default all of them, at most KVARN_JOBS at a time, default 4) for SECONDS each
# (default 60). Each target's working corpus is build/fuzz/corpus/<target>, seeded from
# fuzz/corpus/<target> and fuzz/regressions/<target>; inputs the fuzzer finds stay there. A run
# stops at its first fault: the input (crash-, leak-, timeout- or oom-) is added to
# fuzz/regressions/<target>/, where the replay test of the dev preset runs it from then on, and
# the script exits 1. Logs: build/fuzz/logs/<target>.log.
#
# Run as root on a fresh machine, it first installs clang and its sanitizer and fuzzer run-times.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
seconds=${2:-60}
jobs=${KVARN_JOBS:-4}

packages=(cmake ninja-build clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        echo "== installing: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    else
        echo "missing packages (run as root to install): ${missing[*]}" >&2
        exit 1
    fi
fi

echo "== fuzz: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

bin=build/fuzz/bin
all=()
for program in "$bin"/*_fuzzer; do
    all+=("$(basename "$program" _fuzzer)")
done
if [ "$target" = all ]; then
    targets=("${all[@]}")
elif [ -x "$bin/${target}_fuzzer" ]; then
    targets=("$target")
else
    echo "unknown target $target; the targets are: ${all[*]}" >&2
    exit 2
fi

# The longest input each target is given.
max_len() {
    case "$1" in
        bmp_source) echo 65536 ;;
        registry_file) echo 16384 ;;
        jpeg) echo 16384 ;;
        colour_matching) echo 8192 ;;
        *) echo 4096 ;;
    esac
}

run_one() {
    local name=$1
    local corpus=build/fuzz/corpus/$name artifacts=build/fuzz/artifacts/$name
    mkdir -p "$corpus" "$artifacts" build/fuzz/logs fuzz/regressions/"$name"
    local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
                   -max_len="$(max_len "$name")" -print_final_stats=1
                   -artifact_prefix="$artifacts/")
    [ -f fuzz/"$name".dict ] && options+=(-dict=fuzz/"$name".dict)
    local status=0
    "$bin/${name}_fuzzer" "${options[@]}" "$corpus" fuzz/corpus/"$name" \
        fuzz/regressions/"$name" >build/fuzz/logs/"$name".log 2>&1 || status=$?
    local speed units
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' build/fuzz/logs/"$name".log | tail -1)
    units=$(find "$corpus" -type f | wc -l)
    echo "$name: ${speed:-?} executions/s, corpus $units inputs, exit status $status"
    return 0
}

echo "== fuzz: ${targets[*]}, ${seconds} s each"
running=0
for name in "${targets[@]}"; do
    run_one "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

# Every fault found becomes a regression input.
found=0
for name in "${targets[@]}"; do
    for artifact in build/fuzz/artifacts/"$name"/{crash,leak,timeout,oom}-*; do
        [ -f "$artifact" ] || continue
        destination=fuzz/regressions/$name/$(basename "$artifact")
        if [ ! -f "$destination" ]; then
            cp "$artifact" "$destination"
            echo "new fault input: $destination (see build/fuzz/logs/$name.log)"
            found=1
        fi
        rm -f "$artifact"
    done
done
exit "$found"
