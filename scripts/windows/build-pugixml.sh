#!/usr/bin/env bash
# Cross-builds pugixml for the Windows build, as a static library that kvarn-escl.exe links in.
#
#   scripts/windows/build-pugixml.sh [build dir, default build/windows]
#
# Everything lands in the build tree, so no third-party code is ever committed:
#   <build>/deps/pugixml-src    Debian's source package (apt-get source pugixml), the version of
#                               the installed libpugixml-dev when that source is available, else
#                               the newest that downloads
#   <build>/deps/pugixml-build  its CMake build with cmake/toolchain-mingw64.cmake
#   <build>/deps/prefix         include/ (pugixml.hpp, pugiconfig.hpp) and lib/libpugixml.a, next
#                               to the other libraries' files, where tools/kvarn-escl finds them
# A prefix built from a source version that still holds is kept, so a second run costs nothing.
# Source entries and tools as in build-libjpeg.sh.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=deps-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/deps-common.sh"
deps_init pugixml "${1:-}"

source_package=pugixml
dev_package=libpugixml-dev
stamp=$prefix/.pugixml-version
headers=(pugixml.hpp pugiconfig.hpp)

build_and_install() {
    local build=$deps/pugixml-build header
    rm -rf "$build"
    rm -f "$stamp" "$prefix/lib/libpugixml.a"
    for header in "${headers[@]}"; do rm -f "$prefix/include/$header"; done
    log "configuring for x86_64-w64-mingw32 (static)"
    cmake -S "$source_dir" -B "$build" -G Ninja -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
        -DPUGIXML_BUILD_TESTS=OFF >"$deps/pugixml-configure.log" 2>&1 ||
        { tail -n 30 "$deps/pugixml-configure.log" >&2; die "configure failed"; }
    log "building pugixml"
    cmake --build "$build" --parallel "$jobs" >"$deps/pugixml-build.log" 2>&1 ||
        { tail -n 30 "$deps/pugixml-build.log" >&2; die "build failed"; }
    # The library and the two headers a program includes.
    mkdir -p "$prefix/include" "$prefix/lib"
    cp "$build/libpugixml.a" "$prefix/lib/"
    for header in "${headers[@]}"; do cp "$source_dir/src/$header" "$prefix/include/"; done
}

main() {
    build_dependency pugixml include/pugixml.hpp lib/libpugixml.a "$deps/pugixml-src"
}

main "$@"
