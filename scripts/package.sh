#!/usr/bin/env bash
# Builds the packages into build/packages/: the Debian package (CPack, release preset, installed
# under /usr, without benchmarks or tests) and the Windows .zip (CPack, windows preset), and
# checks that the .deb holds what the README lists.
#
# Run as root on a fresh machine, it first installs what the builds need from Debian's packages.
# KVARN_JOBS limits the build jobs; KVARN_SKIP_WINDOWS=1 leaves the .zip out.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KVARN_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
windows=1
[ "${KVARN_SKIP_WINDOWS:-0}" = 1 ] && windows=0

# dpkg-dev and file: CPack finds the run-time dependencies with dpkg-shlibdeps.
packages=(cmake ninja-build g++ pkg-config dpkg-dev file libjpeg-dev libpng-dev libtiff-dev)
[ $windows = 1 ] && packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
# shellcheck source=lib/ensure-packages.sh
source scripts/lib/ensure-packages.sh
ensure_packages "${packages[@]}"

out=build/packages
mkdir -p "$out"

# pack TREE GENERATOR CONFIGURE-ARGS...: configures, builds and packs one tree, copies the
# package into $out and prints its path there.
pack() {
    local tree=$1 generator=$2
    shift 2
    cmake "$@" -B "$tree" -DBUILD_TESTING=OFF >&2
    cmake --build "$tree" -j "$jobs" >&2
    rm -rf "$tree/packages"
    (cd "$tree" && cpack -G "$generator") >&2
    local made
    made=$(ls "$tree"/packages/*."${generator,,}")
    cp "$made" "$out/"
    echo "$out/$(basename "$made")"
}

echo "== linux: .deb from the release preset"
deb=$(pack build/package-linux DEB --preset release -DKVARN_BUILD_BENCH=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr)
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build/package-linux/CMakeCache.txt)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' \
          build/package-linux/CPackConfig.cmake)
cmake -DDEB="$deb" -DREADME=README.md -DLIBDIR="/usr/$libdir" -DVERSION="$version" \
      -DDPKG_DEB=dpkg-deb -P tests/packaging/deb_contents.cmake
dpkg-deb --field "$deb" Package Version Architecture Depends
dpkg-deb --contents "$deb"

if [ $windows = 1 ]; then
    echo "== windows: .zip from the windows preset"
    # The cross-built libraries live in the tree that links them.
    scripts/windows/build-libjpeg.sh build/package-windows >&2
    scripts/windows/build-libpng.sh build/package-windows >&2
    scripts/windows/build-libtiff.sh build/package-windows >&2
    scripts/windows/build-highway.sh build/package-windows >&2
    # kvarn-escl.exe's HTTP and XML libraries.
    scripts/windows/build-libmicrohttpd.sh build/package-windows >&2
    scripts/windows/build-pugixml.sh build/package-windows >&2
    zip=$(pack build/package-windows ZIP --preset windows)
    listing=$(cmake -E tar tf "$zip")
    echo "$listing"
    grep -q '/bin/kvarn-escl\.exe$' <<<"$listing" ||
        { echo "kvarn-escl.exe is missing from $zip" >&2; exit 1; }
fi

echo "== packages in $out:"
ls -l "$out"
