#!/usr/bin/env bash
# The Windows leg: cross-builds libjpeg-turbo, libpng, libtiff and Highway, then KvarnScan.dll,
# the simulator, the tools and the tests with mingw-w64 (preset windows), runs the test suite
# under Wine in a fresh, temporary prefix (the fault matrix and a short soak among them), scans
# pages to PNG and TIFF with kvarn-scan.exe, checks them on the host (the TIFF files with the
# host's libtiff), and checks that the scans left no registry key behind. Then kvarn-escl.exe
# (with libmicrohttpd and pugixml, cross-built the same way) serves the host's eSCL tests
# (scripts/windows/test-escl.sh).
#
#   scripts/windows/test-windows.sh [extra ctest arguments...]
#
# Installs mingw-w64, mingw-w64's zlib, Wine, the GoogleTest sources, python3 (the PNG check) and
# libtiff6 (the TIFF check)
# with apt-get when they are missing and the script runs as root; without them and without root it
# says so and skips (exit status 0), or fails (exit status 1) in CI (CI=true) or with
# KVARN_REQUIRE_WINDOWS=1.
# Environment: KVARN_JOBS (build jobs, default min(nproc, 6)), WINEDEBUG (default -all),
# KVARN_KEEP_WINEPREFIX=1 keeps the prefix for a look afterwards (its path is printed).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=${KVARN_JOBS:-$(nproc)}
if ((jobs > 6)); then jobs=6; fi
build_dir=$root/build/windows

log() { printf '[windows] %s\n' "$*"; }
now() { date +%s; }

wine64_loader() {
    command -v wine64 2>/dev/null && return
    local candidate
    for candidate in /usr/lib/wine/wine64 /usr/lib64/wine/wine64 /opt/wine-stable/bin/wine64; do
        [[ -x $candidate ]] && { echo "$candidate"; return; }
    done
    return 1
}

wineserver_program() {
    local candidate
    for candidate in "$(dirname "$1")/wineserver64" "$(dirname "$1")/wineserver"; do
        [[ -x $candidate ]] && { echo "$candidate"; return; }
    done
    command -v wineserver
}

tools_present() {
    command -v x86_64-w64-mingw32-g++-posix >/dev/null &&
        command -v x86_64-w64-mingw32-objdump >/dev/null &&
        wine64_loader >/dev/null &&
        [[ -f /usr/src/googletest/CMakeLists.txt ]] &&
        [[ -f /usr/x86_64-w64-mingw32/lib/libz.a ]] &&
        command -v python3 >/dev/null &&
        dpkg-query -W -f='${Status}' libtiff6 2>/dev/null | grep -q "install ok installed"
}

install_tools() {
    log "installing mingw-w64, mingw-w64's zlib, Wine, the GoogleTest sources, python3 and libtiff"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q -o DPkg::Lock::Timeout=600
    apt-get install -y -q -o DPkg::Lock::Timeout=600 \
        g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 googletest \
        libz-mingw-w64-dev python3 libtiff6
}

ensure_tools() {
    tools_present && return
    if [[ $(id -u) -ne 0 ]]; then
        # In CI (CI=true) a leg that cannot run is a failure, never a silent pass.
        if [[ ${CI:-} == true || ${KVARN_REQUIRE_WINDOWS:-0} == 1 ]]; then
            log "FAILED: mingw-w64 (x86_64-w64-mingw32-g++-posix), libz-mingw-w64-dev, wine64," \
                "googletest, python3 or libtiff6 missing, and not root to install them"
            exit 1
        fi
        log "SKIPPED: mingw-w64 (x86_64-w64-mingw32-g++-posix), libz-mingw-w64-dev, wine64," \
            "googletest, python3 or libtiff6 missing; run as root to install them"
        exit 0
    fi
    install_tools
    tools_present || { log "tools still missing after apt-get install"; exit 1; }
}

# Runs a step in a process group of its own that the traps can end as a whole: bash runs a trap
# only once a foreground command has returned, but interrupts a wait at once.
child=
run() {
    setsid "$@" &
    child=$!
    wait "$child"
    child=
}

# Everything Wine runs belongs to the prefix's wineserver; ending it ends them all. A WINEPREFIX
# of the caller's own is never touched.
wine_tmp=
cleanup() {
    local status=$?
    if [[ -n $child ]]; then
        kill -TERM -- "-$child" 2>/dev/null || true
        wait "$child" 2>/dev/null || true
    fi
    if [[ -n $wine_tmp ]]; then
        "$WINESERVER" -k 2>/dev/null || true
        "$WINESERVER" -w 2>/dev/null || true
        if [[ ${KVARN_KEEP_WINEPREFIX:-0} == 1 ]]; then
            log "Wine prefix kept: $WINEPREFIX"
        else
            rm -rf "$wine_tmp"
        fi
    fi
    exit $status
}

make_prefix() {
    wine_tmp=$(mktemp -d "${TMPDIR:-/tmp}/kvarn-wine.XXXXXX")
    export WINEPREFIX=$wine_tmp/prefix
    export WINEARCH=win64
    export WINEDEBUG=${WINEDEBUG:--all}
    # No Mono or Gecko installers in a test prefix.
    export WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    # One persistent server for the whole run, instead of one started and stopped per program.
    "$WINESERVER" -p
    run "$WINE64" wineboot.exe --init >/dev/null 2>&1
    log "fresh Wine prefix $WINEPREFIX"
}

# The library loads the device-filter library from the Windows system directory.
install_simulator() {
    local dll=$build_dir/bin/KvarDFIL.dll
    if [[ -f $dll ]]; then
        cp "$dll" "$WINEPREFIX/drive_c/windows/system32/"
        log "KvarDFIL.dll copied into the Wine system directory"
    fi
}

# kvarn-scan.exe scans one page to PNG under Wine; the file must decode to the size and mode asked
# for. Letter is 8.5 x 11 inches, the gray area 2 x 1 inches (50.8 x 25.4 mm).
scan_to_png() {
    local dir=$wine_tmp/scans
    mkdir -p "$dir"
    scan_page "$dir" color.png --mode color --resolution 150 --size letter
    python3 "$root/scripts/windows/check-png.py" "$dir/color.png" 1275 1650 color 150
    scan_page "$dir" gray.png --mode gray --resolution 300 -x 50.8 -y 25.4
    python3 "$root/scripts/windows/check-png.py" "$dir/gray.png" 600 300 gray 300
}

# The same to TIFF, read back with the host's libtiff: Deflate for gray and colour, CCITT Group 4
# for lineart.
scan_to_tiff() {
    local dir=$wine_tmp/scans
    mkdir -p "$dir"
    scan_page "$dir" gray.tif --mode gray --resolution 300 -x 50.8 -y 25.4
    python3 "$root/scripts/windows/check-tiff.py" "$dir/gray.tif" 1 600 300 gray 300
    scan_page "$dir" color.tif --mode color --resolution 100 --size letter
    python3 "$root/scripts/windows/check-tiff.py" "$dir/color.tif" 1 850 1100 color 100
    scan_page "$dir" lineart.tif --mode lineart --resolution 200 --size letter
    python3 "$root/scripts/windows/check-tiff.py" "$dir/lineart.tif" 1 1700 2200 lineart 200
}

# The project's registry root in the prefix's HKLM; reg.exe answers 1 when the key is missing.
tarsk_key_present() {
    "$WINE64" reg.exe query 'HKLM\Software\Tarsk' >/dev/null 2>&1
}

# Each test deletes the key after it, and kvarn-scan.exe puts back what it changed: a key its run
# created goes again.
require_no_tarsk_key() {
    if tarsk_key_present; then
        log "FAILED: HKLM\Software\Tarsk is left in the registry $1:"
        "$WINE64" reg.exe query 'HKLM\Software\Tarsk' /s 2>/dev/null | tr -d '\r' | sed '/^$/d' >&2
        return 1
    fi
}

scan_page() {
    local dir=$1 file=$2
    shift 2
    log "kvarn-scan.exe scan -o $file $*"
    run env -C "$dir" "$WINE64" "$build_dir/bin/kvarn-scan.exe" scan -o "$file" "$@"
}

# Which of Highway's targets the processor offers under Wine, that is, which the library's
# kernels ran at in the tests (Highway's own listing program, built with its library).
log_highway_targets() {
    local list=$build_dir/deps/highway-build/hwy_list_targets.exe
    [[ -f $list ]] || return 0
    log "Highway under Wine: $("$WINE64" "$list" 2>&1 | tr -d '\r' |
        sed -n 's/^Current CPU supports: *//p')"
}

main() {
    ensure_tools
    WINE64=$(wine64_loader)
    WINESERVER=$(wineserver_program "$WINE64")
    export WINELOADER=$WINE64 WINESERVER

    cd "$root"
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    local t0 tj t1 t2 t3 t4
    t0=$(now)
    # libjpeg-turbo, libpng, libtiff and Highway, cross-built into the build tree (kept while
    # their source versions hold).
    run "$root/scripts/windows/build-libjpeg.sh" "$build_dir"
    run "$root/scripts/windows/build-libpng.sh" "$build_dir"
    run "$root/scripts/windows/build-libtiff.sh" "$build_dir"
    run "$root/scripts/windows/build-highway.sh" "$build_dir"
    # kvarn-escl.exe's HTTP and XML libraries (the same way).
    run "$root/scripts/windows/build-libmicrohttpd.sh" "$build_dir"
    run "$root/scripts/windows/build-pugixml.sh" "$build_dir"
    tj=$(now)
    log "libjpeg, libpng, libtiff and Highway $((tj - t0)) s"
    run cmake --preset windows
    t1=$(now)
    run cmake --build --preset windows --parallel "$jobs"
    t2=$(now)
    make_prefix
    install_simulator
    log_highway_targets
    # One test binary at a time (the preset's jobs): they share the prefix's registry.
    run ctest --preset windows "$@"
    t3=$(now)
    require_no_tarsk_key "after the tests"
    scan_to_png
    scan_to_tiff
    require_no_tarsk_key "after kvarn-scan.exe's runs"
    t4=$(now)
    log "configure $((t1 - t0)) s, build $((t2 - t1)) s, Wine prefix and tests $((t3 - t2)) s," \
        "PNG and TIFF scans $((t4 - t3)) s, total $((t4 - t0)) s"
    # kvarn-escl.exe in this prefix, with the host's eSCL tests as its clients over loopback.
    run "$root/scripts/windows/test-escl.sh" "$build_dir"
}

main "$@"
