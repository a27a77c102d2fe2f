#!/usr/bin/env bash
# The main job: build the release preset and print the device report of the built-in simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target kvarn-scan >/dev/null
exec build/release/bin/kvarn-scan --info "$@"
