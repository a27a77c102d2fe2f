#!/usr/bin/env bash
# The soak: scripts/soak.sh [SCANS] [SEED] builds the release preset's kvarn-soak and scans SCANS
# pages (default 1,000) in one process with random configurations and random simulator faults,
# printing resident memory, open descriptors, platform handles, global memory blocks and threads
# every 50 scans. It fails when a page without fault does not scan right or when any figure grows
# after the first 50 scans beyond noise. KVARN_JOBS: build jobs (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

scans=${1:-1000}
seed=${2:-2026}
jobs=${KVARN_JOBS:-3}

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target kvarn-soak KvarDFIL >/dev/null
exec build/release/bin/kvarn-soak "$scans" "$seed"
