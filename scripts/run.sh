#!/usr/bin/env bash
# The main job: build the release preset and scan a colour letter page of the built-in simulator
# at 300 dpi to page.png in the current folder. Further arguments go to kvarn-scan.
# KVARN_JOBS limits the build's parallel jobs, as in scripts/test.sh.
set -euo pipefail
out="$(pwd)/page.png"
cd "$(dirname "$0")/.."
jobs=${KVARN_JOBS:-$(nproc)}
# What the build needs, installed from Debian's packages when run as root on a fresh machine.
# shellcheck source=lib/ensure-packages.sh
source scripts/lib/ensure-packages.sh
ensure_packages cmake ninja-build g++ pkg-config libjpeg-dev libpng-dev libtiff-dev libhwy-dev
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target kvarn-scan >/dev/null
build/release/bin/kvarn-scan scan -o "$out" --mode color --resolution 300 --size letter "$@"
echo "Wrote $out"
