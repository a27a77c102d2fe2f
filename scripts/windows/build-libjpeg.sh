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

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${1:-$root/build/windows}
deps=$build_dir/deps
prefix=$deps/prefix
jobs=${KVARN_JOBS:-$(nproc)}

log() { printf '[libjpeg] %s\n' "$*"; }
die() { log "$*" >&2; exit 1; }
is_root() { [[ $(id -u) -eq 0 ]]; }

# The source entries apt needs: every configured "deb" entry of the Debian archive gets a
# "deb-src" twin with the same address, suites and components.
add_source_entries() {
    local list=/etc/apt/sources.list.d/kvarn-deb-src.list
    local sources=/etc/apt/sources.list.d/kvarn-deb-src.sources
    shopt -s nullglob
    local files=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
    local stanzas=() file
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ $file == "$sources" ]] || stanzas+=("$file")
    done
    shopt -u nullglob
    if ((${#files[@]})); then
        grep -h -E '^[[:space:]]*deb[[:space:]].*debian\.org' "${files[@]}" 2>/dev/null |
            sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' >"$list.new" || true
    else
        : >"$list.new"
    fi
    if ((${#stanzas[@]})); then
        # One deb822 stanza per paragraph: keep those of type deb at a Debian address and
        # write them again as deb-src.
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /(^|\n)Types:[^\n]*[[:space:]]deb([[:space:]]|$)/ && !/deb-src/ && /debian\.org/ {
                 sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
            "${stanzas[@]}" >"$sources.new" 2>/dev/null || true
    else
        : >"$sources.new"
    fi
    for file in "$list" "$sources"; do
        if [[ -s $file.new ]]; then mv "$file.new" "$file"; else rm -f "$file.new"; fi
    done
    [[ -s $list || -s $sources ]] || die "no Debian archive entry in apt's sources to derive deb-src from"
    log "added deb-src entries for the Debian archive; apt-get update"
    apt-get update -q >/dev/null
}

have_source_entries() {
    apt-get source --print-uris -qq libjpeg-turbo >/dev/null 2>&1
}

ensure_tools() {
    local missing=()
    command -v dpkg-source >/dev/null || missing+=(dpkg-dev)
    command -v nasm >/dev/null || missing+=(nasm)
    command -v x86_64-w64-mingw32-gcc-posix >/dev/null || missing+=(gcc-mingw-w64-x86-64-posix)
    command -v cmake >/dev/null || missing+=(cmake)
    command -v ninja >/dev/null || missing+=(ninja-build)
    if ((${#missing[@]})); then
        is_root || die "missing: ${missing[*]} (run as root to install them)"
        log "installing ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null ||
            { apt-get update -q >/dev/null &&
              DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null; }
    fi
    if ! have_source_entries; then
        is_root || die "apt has no deb-src entries (run as root to add them)"
        add_source_entries
        have_source_entries || die "apt-get source libjpeg-turbo still finds no source package"
    fi
}

# The source version to build: that of the Linux package when apt offers its source, so both
# targets decode with the same library; else apt's candidate.
source_version() {
    local installed
    installed=$(dpkg-query -W -f='${source:Version}' libjpeg62-turbo-dev 2>/dev/null || true)
    if [[ -n $installed ]] &&
        apt-get source --print-uris -qq "libjpeg-turbo=$installed" >/dev/null 2>&1; then
        echo "$installed"
        return
    fi
    apt-cache showsrc libjpeg-turbo | awk '/^Version:/ { print $2; exit }'
}

fetch_source() {
    local version=$1
    rm -rf "$deps/src"
    mkdir -p "$deps/src"
    log "apt-get source libjpeg-turbo=$version"
    (cd "$deps/src" && apt-get source -q "libjpeg-turbo=$version" >/dev/null 2>&1) ||
        die "apt-get source libjpeg-turbo=$version failed"
    source_dir=$(find "$deps/src" -mindepth 1 -maxdepth 1 -type d -name 'libjpeg-turbo-*' | head -n 1)
    [[ -n $source_dir && -f $source_dir/CMakeLists.txt ]] || die "no unpacked source in $deps/src"
}

build_and_install() {
    local build=$deps/build
    rm -rf "$build" "$prefix"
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

main() {
    local t0 version stamp
    t0=$(date +%s)
    if ! is_root && ! have_source_entries && [[ -f $prefix/include/jpeglib.h ]]; then
        log "kept $prefix (apt has no source entries to check its version against)"
        return
    fi
    ensure_tools
    version=$(source_version)
    [[ -n $version ]] || die "apt knows no source version of libjpeg-turbo"
    stamp=$prefix/.source-version
    if [[ -f $prefix/lib/libjpeg.a && -f $prefix/include/jpeglib.h && -f $stamp &&
          $(cat "$stamp") == "$version" ]]; then
        log "libjpeg-turbo $version for Windows is up to date in $prefix"
        return
    fi
    fetch_source "$version"
    build_and_install
    echo "$version" >"$stamp"
    log "libjpeg-turbo $version for Windows in $prefix ($(( $(date +%s) - t0 )) s)"
}

main "$@"
