#!/usr/bin/env bash
# Cross-builds libjpeg-turbo for the Windows build, as a static library that KvarnScan.dll links in.
#
#   scripts/windows/build-libjpeg.sh [build dir, default build/windows]
#
# Everything lands in the build tree, so no third-party code is ever committed:
#   <build>/deps/src     Debian's source package (apt-get source libjpeg-turbo), the version of the
#                        installed libjpeg62-turbo-dev when that source is available
#   <build>/deps/build   its CMake build with cmake/toolchain-mingw64.cmake
#   <build>/deps/prefix  include/ (jpeglib.h, jconfig.h, jmorecfg.h, jerror.h) and lib/libjpeg.a,
#                        where cmake/mingw64-deps.cmake answers find_package(JPEG) from
# A prefix built from the same source version is kept, so a second run costs nothing.
#
# Needs apt's source entries for the Debian archive. When they are missing and the script runs as
# root, it adds them (deb-src twins of the configured Debian entries, in
# /etc/apt/sources.list.d/kvarn-deb-src.*) and installs dpkg-dev and nasm (libjpeg-turbo's SIMD
# code) when missing. Without root it says what is missing and fails.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=deps-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/deps-common.sh"
deps_init libjpeg "${1:-}"

source_package=libjpeg-turbo
dev_package=libjpeg62-turbo-dev
stamp=$prefix/.source-version
headers=(jpeglib.h jconfig.h jmorecfg.h jerror.h)

build_and_install() {
    local build=$deps/build header
    rm -rf "$build"
    rm -f "$stamp" "$prefix/lib/libjpeg.a"
    for header in "${headers[@]}"; do rm -f "$prefix/include/$header"; done
    log "configuring for x86_64-w64-mingw32 (static, SIMD)"
    cmake -S "$source_dir" -B "$build" -G Ninja -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DREQUIRE_SIMD=ON \
        >"$deps/configure.log" 2>&1 || { tail -n 30 "$deps/configure.log" >&2; die "configure failed"; }
    log "building jpeg-static"
    cmake --build "$build" --target jpeg-static --parallel "$jobs" >"$deps/build.log" 2>&1 ||
        { tail -n 30 "$deps/build.log" >&2; die "build failed"; }
    # Only what a decoder needs: the library and its four headers.
    mkdir -p "$prefix/include" "$prefix/lib"
    cp "$build/libjpeg.a" "$prefix/lib/"
    cp "$build/jconfig.h" "$source_dir/jpeglib.h" "$source_dir/jmorecfg.h" "$source_dir/jerror.h" \
        "$prefix/include/"
}

requirements() {
    require_command nasm nasm
}

main() {
    build_dependency libjpeg-turbo include/jpeglib.h lib/libjpeg.a "$deps/src"
}

main "$@"
