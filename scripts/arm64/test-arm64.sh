#!/usr/bin/env bash
# The ARM64 leg: cross-builds the library, the simulator, the SANE backend, the tools and the tests
# for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu against the arm64 -dev packages of
# Debian's multiarch (preset arm64), and runs the tests under qemu-aarch64 (qemu-user). It checks
# correctness on ARM (NEON kernels against the reference models, unsigned char, the weak memory
# model under the threaded tests, whole scans); figures under emulation say nothing about speed.
#
#   scripts/arm64/test-arm64.sh [extra ctest arguments...]
#
# As root it adds the arm64 architecture to dpkg and installs what it needs from Debian; without
# the tools and without root it says so and skips (exit status 0), or fails (exit status 1) in CI
# (CI=true) or with KVARN_REQUIRE_ARM64=1.
# Environment: KVARN_JOBS (build and test jobs, default min(nproc, 8)).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=${KVARN_JOBS:-$(nproc)}
if ((jobs > 8)); then jobs=8; fi

# Host tools, and the target's libraries (Multi-Arch: same, so they sit beside the host's).
host_packages=(cmake ninja-build g++-aarch64-linux-gnu qemu-user libsane-dev)
target_packages=(libgtest-dev:arm64 libgmock-dev:arm64 libjpeg-dev:arm64 libpng-dev:arm64
                 libtiff-dev:arm64 libhwy-dev:arm64 libmicrohttpd-dev:arm64 libpugixml-dev:arm64)

# Programs the tests start as children (the tools, the eSCL server) run through qemu-aarch64 as
# well: the test kit prefixes it to a program built for the test's own processor
# (KVARN_TEST_EMULATOR), since the host runs an arm64 program by itself only with binfmt_misc.
# Tests left out here, each for a reason of the emulation, not of the code on ARM:
#   Debian's sane-utils is Multi-Arch: foreign, so only the host's amd64 scanimage is installed,
#     and it cannot load an arm64 backend (sane_backend_test loads it through dlopen);
#     man_page_test asks that scanimage for the backend's options
excluded_scanimage='^(sane_scanimage_test|man_page_test)$'
#   kvarn_scan_output_test starts the tool through a shell pipeline, past the test kit
#   kvarn_scan_registry_test sends signals at fixed times after the start, when the emulated
#     tool may not have set its handlers yet
excluded_shell='^(kvarn_scan_output_test|kvarn_scan_registry_test)$'
#   the soak's growth check: the resident size includes qemu's translation cache, which grows
#     as more of the program is first run; the fault matrix covers the faulted paths here
excluded_soak='^soak_short$'
# Label packaging: the install layout is the same on every architecture (checked in the dev
# leg), and its checks run host programs against the installed tree.
excluded_label=packaging

log() { printf '[arm64] %s\n' "$*"; }
now() { date +%s; }

missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}

ensure_tools() {
    local missing
    mapfile -t missing < <(missing_packages "${host_packages[@]}" "${target_packages[@]}")
    ((${#missing[@]} == 0)) && return
    if [[ $(id -u) -ne 0 ]]; then
        # In CI (CI=true) a leg that cannot run is a failure, never a silent pass.
        if [[ ${CI:-} == true || ${KVARN_REQUIRE_ARM64:-0} == 1 ]]; then
            log "FAILED: missing ${missing[*]}, and not root to install them"
            exit 1
        fi
        log "SKIPPED: missing ${missing[*]}; run as root to install them"
        exit 0
    fi
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        log "adding the arm64 architecture to dpkg"
        dpkg --add-architecture arm64
    fi
    # shellcheck source-path=SCRIPTDIR source=../lib/ensure-packages.sh
    source "$root/scripts/lib/ensure-packages.sh"
    ensure_packages "${missing[@]}"
}

main() {
    ensure_tools
    cd "$root"
    local t0 t1 t2 t3
    t0=$(now)
    cmake --preset arm64 >/dev/null
    t1=$(now)
    cmake --build --preset arm64 --parallel "$jobs"
    t2=$(now)
    log "left out under qemu-user: $excluded_scanimage (the host's scanimage cannot load an" \
        "arm64 backend), $excluded_shell (a shell starts the tool; signals before its handlers)," \
        "$excluded_soak (qemu's translation cache counts as resident memory), label" \
        "$excluded_label (the same on every architecture)"
    KVARN_TEST_EMULATOR=$(command -v qemu-aarch64) \
        ctest --preset arm64 -j "$jobs" -LE "$excluded_label" \
        -E "$excluded_scanimage|$excluded_shell|$excluded_soak" "$@"
    t3=$(now)
    log "configure $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s," \
        "total $((t3 - t0)) s"
}

main "$@"
