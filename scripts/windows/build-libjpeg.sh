#!/usr/bin/env bash
# Cross-builds libjpeg for the Windows build (needed once the JPEG filters land).
#
#   scripts/windows/build-libjpeg.sh [build dir, default build/windows]
#
# Planned steps, all inside the build tree so no third-party code is ever committed:
#   1. in <build>/deps/src: apt-get source libjpeg-turbo (enabling the deb-src entries of the
#      configured Debian suites first when apt has none);
#   2. configure it with cmake/toolchain-mingw64.cmake as a static library only
#      (ENABLE_SHARED=OFF, WITH_TURBOJPEG=OFF), build and install into <build>/deps/prefix;
#   3. cmake/mingw64-deps.cmake then answers find_package(JPEG) from that prefix.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${1:-$root/build/windows}
readonly prefix=$build_dir/deps/prefix

echo "build-libjpeg.sh: not written yet; libjpeg for Windows will be installed in $prefix" >&2
exit 1
