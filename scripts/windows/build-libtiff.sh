#!/usr/bin/env bash
# Cross-builds libtiff for the Windows build, as a static library that kvarn-scan.exe links in,
# with the codecs the tool writes (Deflate over mingw-w64's static zlib, Debian's
# libz-mingw-w64-dev, and CCITT Group 4) and no other library.
#
#   scripts/windows/build-libtiff.sh [build dir, default build/windows]
#
# Everything lands in the build tree, so no third-party code is ever committed:
#   <build>/deps/tiff-src    Debian's source package (apt-get source tiff), the version of the
#                            installed libtiff-dev when that source is available, else the newest
#                            that downloads
#   <build>/deps/tiff-build  its CMake build with cmake/toolchain-mingw64.cmake
#   <build>/deps/prefix      include/ (tiff.h, tiffio.h, tiffvers.h, tiffconf.h) and
#                            lib/libtiff.a, next to the other libraries' files, where
#                            cmake/mingw64-deps.cmake answers find_package(TIFF) from
# A prefix built from a source version that still holds is kept, so a second run costs nothing.
# Source entries and tools as in build-libjpeg.sh; as root it also installs libz-mingw-w64-dev.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=deps-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/deps-common.sh"
deps_init libtiff "${1:-}"

source_package=tiff
dev_package=libtiff-dev
stamp=$prefix/.libtiff-version
mingw_zlib=/usr/x86_64-w64-mingw32/lib/libz.a
headers=(tiff.h tiffio.h tiffvers.h tiffconf.h)

build_and_install() {
    local build=$deps/tiff-build header
    rm -rf "$build"
    rm -f "$stamp" "$prefix/lib/libtiff.a"
    for header in "${headers[@]}"; do rm -f "$prefix/include/$header"; done
    log "configuring for x86_64-w64-mingw32 (static; Deflate and CCITT codecs only)"
    cmake -S "$source_dir" -B "$build" -G Ninja -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
        -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
        -Dzlib=ON -Dccitt=ON -Dlibdeflate=OFF -Dpixarlog=OFF -Djpeg=OFF -Dold-jpeg=OFF \
        -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -DZLIB_USE_STATIC_LIBS=ON \
        >"$deps/libtiff-configure.log" 2>&1 ||
        { tail -n 30 "$deps/libtiff-configure.log" >&2; die "configure failed"; }
    grep -q "ZLIB support: *Requested:ON Availability:TRUE Support:TRUE" \
        "$deps/libtiff-configure.log" || die "libtiff configured without Deflate (zlib not found)"
    grep -q "CCITT Group 3 & 4 algorithms: *ON" "$deps/libtiff-configure.log" ||
        die "libtiff configured without CCITT Group 4"
    log "building tiff"
    cmake --build "$build" --target tiff --parallel "$jobs" >"$deps/libtiff-build.log" 2>&1 ||
        { tail -n 30 "$deps/libtiff-build.log" >&2; die "build failed"; }
    # The library and the four headers a program includes.
    mkdir -p "$prefix/include" "$prefix/lib"
    cp "$build/libtiff/libtiff.a" "$prefix/lib/"
    cp "$source_dir/libtiff/tiff.h" "$source_dir/libtiff/tiffio.h" \
        "$source_dir/libtiff/tiffvers.h" "$build/libtiff/tiffconf.h" "$prefix/include/"
}

requirements() {
    require_file "$mingw_zlib" libz-mingw-w64-dev
}

main() {
    build_dependency libtiff include/tiffio.h lib/libtiff.a "$deps/tiff-src"
}

main "$@"
