#!/usr/bin/env bash
# Cross-builds libpng for the Windows build, as a static library that kvarn-scan.exe, kvarn-ipm.exe
# and the simulator link in, with mingw-w64's zlib (Debian's libz-mingw-w64-dev, also static).
#
#   scripts/windows/build-libpng.sh [build dir, default build/windows]
#
# Everything lands in the build tree, so no third-party code is ever committed:
#   <build>/deps/libpng-src    Debian's source package (apt-get source libpng1.6), the version of
#                              the installed libpng-dev when that source is available, else the
#                              newest that downloads
#   <build>/deps/libpng-build  its CMake build with cmake/toolchain-mingw64.cmake
#   <build>/deps/prefix        include/ (png.h, pngconf.h, pnglibconf.h) and lib/libpng16.a, next
#                              to libjpeg's files, where cmake/mingw64-deps.cmake answers
#                              find_package(PNG) from
# A prefix built from a source version that still holds is kept, so a second run costs nothing.
# Source entries and tools as in build-libjpeg.sh; as root it also installs libz-mingw-w64-dev.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=deps-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/deps-common.sh"
deps_init libpng "${1:-}"

source_package=libpng1.6
dev_package=libpng-dev
stamp=$prefix/.libpng-version
mingw_zlib=/usr/x86_64-w64-mingw32/lib/libz.a
headers=(png.h pngconf.h pnglibconf.h)

build_and_install() {
    local build=$deps/libpng-build header
    rm -rf "$build"
    rm -f "$stamp" "$prefix/lib/libpng16.a"
    for header in "${headers[@]}"; do rm -f "$prefix/include/$header"; done
    log "configuring for x86_64-w64-mingw32 (static, SSE2 filters)"
    cmake -S "$source_dir" -B "$build" -G Ninja -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
        -DPNG_HARDWARE_OPTIMIZATIONS=ON -DZLIB_USE_STATIC_LIBS=ON \
        >"$deps/libpng-configure.log" 2>&1 ||
        { tail -n 30 "$deps/libpng-configure.log" >&2; die "configure failed"; }
    log "building png_static"
    cmake --build "$build" --target png_static --parallel "$jobs" >"$deps/libpng-build.log" 2>&1 ||
        { tail -n 30 "$deps/libpng-build.log" >&2; die "build failed"; }
    # The library and the three headers a program includes.
    mkdir -p "$prefix/include" "$prefix/lib"
    cp "$build/libpng16.a" "$prefix/lib/"
    cp "$source_dir/png.h" "$source_dir/pngconf.h" "$build/pnglibconf.h" "$prefix/include/"
}

requirements() {
    require_file "$mingw_zlib" libz-mingw-w64-dev
}

main() {
    build_dependency libpng include/png.h lib/libpng16.a "$deps/libpng-src"
}

main "$@"
