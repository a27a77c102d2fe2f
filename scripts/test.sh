#!/usr/bin/env bash
# Builds the library and runs every test: the dev preset (AddressSanitizer and
# UndefinedBehaviorSanitizer), the naming rule on the files changed against main
# (scripts/naming.sh), the threaded tests again under ThreadSanitizer, the Windows leg
# (mingw-w64 cross-build run under Wine) and the ARM64 leg (aarch64 cross-build run under
# qemu-user) when their tools are present or can be installed. KVARN_SKIP_WINDOWS=1 and
# KVARN_SKIP_ARM64=1 leave a leg out.
#
# Run as root on a fresh machine, it first installs what the build needs from Debian's packages.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KVARN_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

# shellcheck source=lib/ensure-packages.sh
source scripts/lib/ensure-packages.sh
ensure_packages cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
    libjpeg-dev libpng-dev libtiff-dev libhwy-dev sane-utils libsane-dev sane python3-sane \
    python3-pil man-db clang-tidy libmicrohttpd-dev libpugixml-dev libavahi-client-dev \
    sane-airscan

echo "== dev: build and test (ASan + UBSan)"
cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

echo "== naming: the naming rule on the files changed against main"
scripts/naming.sh

echo "== tsan: threaded tests"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" -L threads

if [ -x scripts/windows/test-windows.sh ] && [ "${KVARN_SKIP_WINDOWS:-0}" != 1 ]; then
    echo "== windows: cross-build and test under Wine"
    scripts/windows/test-windows.sh
fi

if [ -x scripts/arm64/test-arm64.sh ] && [ "${KVARN_SKIP_ARM64:-0}" != 1 ]; then
    echo "== arm64: cross-build and test under qemu-aarch64"
    KVARN_JOBS=$jobs scripts/arm64/test-arm64.sh
fi
