#!/usr/bin/env bash
# kvarn-escl.exe under Wine, tested by the host's eSCL clients over loopback: the host's
# escl_protocol_test (a plain HTTP client) and escl_airscan_test (scanimage through sane-airscan)
# start the Windows server through Wine instead of their own, with KVARN_ESCL_SERVER and
# KVARN_ESCL_WRAPPER. What needs the Linux registry file, POSIX signals or TLS skips itself there.
#
#   scripts/windows/test-escl.sh [Windows build dir, default build/windows]
#
# Run by test-windows.sh inside its Wine prefix and wineserver (WINEPREFIX, WINELOADER and
# WINESERVER set). The host's tests come from build/dev (KVARN_ESCL_HOST_BIN names another
# folder), which scripts/test.sh builds before the Windows leg; without them, or without
# kvarn-escl.exe, this says so and skips, or fails in CI (CI=true). Each test binary gets
# KVARN_ESCL_WINE_TIMEOUT seconds (default 900). The tests import their registry file into the
# prefix's registry for each server and delete HKLM\Software\Tarsk after it: afterwards no such
# key may be left.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=$(realpath -m "${1:-$root/build/windows}")
host_bin=${KVARN_ESCL_HOST_BIN:-$root/build/dev/bin}
limit=${KVARN_ESCL_WINE_TIMEOUT:-900}
tests=(escl_protocol_test escl_airscan_test)

log() { printf '[windows] %s\n' "$*"; }

skip_or_fail() {
    if [[ ${CI:-} == true ]]; then
        log "FAILED: $*"
        exit 1
    fi
    log "SKIPPED the eSCL tests under Wine: $*"
    exit 0
}

main() {
    [[ -n ${WINEPREFIX:-} && -n ${WINELOADER:-} ]] ||
        { log "FAILED: no Wine prefix (run by scripts/windows/test-windows.sh)"; exit 1; }
    local server=$build_dir/bin/kvarn-escl.exe test t0 status=0
    [[ -f $server ]] || skip_or_fail "$server was not built (libmicrohttpd or pugixml missing)"
    [[ -x $host_bin/escl_protocol_test ]] ||
        skip_or_fail "$host_bin/escl_protocol_test is missing (cmake --preset dev &&" \
            "cmake --build --preset dev --target ${tests[*]} kvarn-escl)"
    # The build has escl_airscan_test only where scanimage and openssl were found.
    if [[ ! -x $host_bin/escl_airscan_test ]]; then
        [[ ${CI:-} != true ]] || { log "FAILED: $host_bin/escl_airscan_test is missing"; exit 1; }
        log "SKIPPED escl_airscan_test under Wine: $host_bin/escl_airscan_test is missing"
        tests=(escl_protocol_test)
    fi
    for test in "${tests[@]}"; do
        log "$test against kvarn-escl.exe under Wine"
        t0=$(date +%s)
        KVARN_ESCL_WRAPPER=$WINELOADER KVARN_ESCL_SERVER=$server \
            timeout --kill-after=15 "$limit" "$host_bin/$test" || status=$?
        if ((status)); then
            log "FAILED: $test under Wine (exit status $status)"
            exit 1
        fi
        log "$test under Wine: $(($(date +%s) - t0)) s"
    done
    # reg.exe answers 1 when the key is missing.
    if "$WINELOADER" reg.exe query 'HKLM\Software\Tarsk' >/dev/null 2>&1; then
        log "FAILED: HKLM\Software\Tarsk is left in the registry after kvarn-escl.exe's runs"
        exit 1
    fi
}

main "$@"
