#!/usr/bin/env bash
# Cross-builds Google Highway for the Windows build, as a static library that KvarnScan.dll links
# in (its run-time dispatch picks SSE4, AVX2 or AVX-512 on the machine it runs on).
#
#   scripts/windows/build-highway.sh [build dir, default build/windows]
#
# Everything lands in the build tree, so no third-party code is ever committed:
#   <build>/deps/highway-src    Debian's source package (apt-get source highway), the version of
#                               the installed libhwy-dev when that source is available, else the
#                               newest that downloads
#   <build>/deps/highway-build  its CMake build with cmake/toolchain-mingw64.cmake (the posix
#                               thread model), tests, examples and contrib off
#   <build>/deps/prefix         include/hwy/, lib/libhwy.a, lib/cmake/hwy/ and
#                               lib/pkgconfig/libhwy.pc, next to libjpeg's and libpng's files,
#                               where cmake/mingw64-deps.cmake answers find_package(HWY) and
#                               pkg-config libhwy from
# A prefix built from a source version that still holds is kept, so a second run costs nothing.
# Source entries and tools as in build-libjpeg.sh.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=deps-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/deps-common.sh"
deps_init highway "${1:-}"

source_package=highway
dev_package=libhwy-dev
stamp=$prefix/.highway-version

remove_installed() {
    rm -rf "$prefix/include/hwy" "$prefix/lib/cmake/hwy"
    rm -f "$stamp" "$prefix"/lib/libhwy*.a "$prefix"/lib/pkgconfig/libhwy*.pc
}

build_and_install() {
    local build=$deps/highway-build
    rm -rf "$build"
    remove_installed
    log "configuring for x86_64-w64-mingw32 (static, no tests, examples or contrib)"
    cmake -S "$source_dir" -B "$build" -G Ninja -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DHWY_FORCE_STATIC_LIBS=ON \
        -DBUILD_TESTING=OFF -DHWY_ENABLE_TESTS=OFF -DHWY_ENABLE_EXAMPLES=OFF \
        -DHWY_ENABLE_CONTRIB=OFF -DHWY_ENABLE_INSTALL=ON -DHWY_WARNINGS_ARE_ERRORS=OFF \
        >"$deps/highway-configure.log" 2>&1 ||
        { tail -n 30 "$deps/highway-configure.log" >&2; die "configure failed"; }
    # Its install step also wants the small hwy_test library and hwy_list_targets: all targets.
    log "building hwy"
    cmake --build "$build" --parallel "$jobs" >"$deps/highway-build.log" 2>&1 ||
        { tail -n 30 "$deps/highway-build.log" >&2; die "build failed"; }
    cmake --install "$build" >"$deps/highway-install.log" 2>&1 ||
        { tail -n 30 "$deps/highway-install.log" >&2; die "install failed"; }
    [[ -f $prefix/lib/libhwy.a && -f $prefix/include/hwy/highway.h ]] ||
        die "no libhwy.a or hwy/highway.h in $prefix after the install"
}

main() {
    build_dependency Highway include/hwy/highway.h lib/libhwy.a "$deps/highway-src"
}

main "$@"
