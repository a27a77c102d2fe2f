#!/usr/bin/env bash
# Cross-builds GNU libmicrohttpd for the Windows build, as a static library that kvarn-escl.exe
# links in: HTTP only (no GnuTLS), no documentation, examples or curl tests.
#
#   scripts/windows/build-libmicrohttpd.sh [build dir, default build/windows]
#
# Everything lands in the build tree, so no third-party code is ever committed:
#   <build>/deps/libmicrohttpd-src    Debian's source package (apt-get source libmicrohttpd), the
#                                     version of the installed libmicrohttpd-dev when that source
#                                     is available, else the newest that downloads
#   <build>/deps/libmicrohttpd-build  its autotools build (configure --host=x86_64-w64-mingw32)
#   <build>/deps/prefix               include/microhttpd.h and lib/libmicrohttpd.a, next to the
#                                     other libraries' files, where tools/kvarn-escl finds them
# A prefix built from a source version that still holds is kept, so a second run costs nothing.
# Source entries and tools as in build-libjpeg.sh; as root it also installs make.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=deps-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/deps-common.sh"
deps_init libmicrohttpd "${1:-}"

source_package=libmicrohttpd
dev_package=libmicrohttpd-dev
stamp=$prefix/.libmicrohttpd-version
# An autotools source: its configure script marks an unpacked tree.
source_marker=configure

build_and_install() {
    local build=$deps/libmicrohttpd-build
    rm -rf "$build"
    rm -f "$stamp" "$prefix/lib/libmicrohttpd.a" "$prefix/include/microhttpd.h"
    mkdir -p "$build"
    log "configuring for x86_64-w64-mingw32 (static, no HTTPS)"
    (cd "$build" && "$source_dir/configure" --host=x86_64-w64-mingw32 \
        CC=x86_64-w64-mingw32-gcc-posix --disable-https --disable-doc --disable-examples \
        --disable-curl --enable-static --disable-shared) \
        >"$deps/libmicrohttpd-configure.log" 2>&1 ||
        { tail -n 30 "$deps/libmicrohttpd-configure.log" >&2; die "configure failed"; }
    log "building src/microhttpd"
    make -C "$build/src/microhttpd" -j "$jobs" >"$deps/libmicrohttpd-build.log" 2>&1 ||
        { tail -n 30 "$deps/libmicrohttpd-build.log" >&2; die "build failed"; }
    # The library and the one header a program includes.
    mkdir -p "$prefix/include" "$prefix/lib"
    cp "$build/src/microhttpd/.libs/libmicrohttpd.a" "$prefix/lib/"
    cp "$source_dir/src/include/microhttpd.h" "$prefix/include/"
}

requirements() {
    require_command make make
}

main() {
    build_dependency libmicrohttpd include/microhttpd.h lib/libmicrohttpd.a "$deps/libmicrohttpd-src"
}

main "$@"
