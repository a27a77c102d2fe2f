# Shared steps of the scripts that cross-build a third-party library for the Windows build from
# Debian's source package (scripts/windows/build-*.sh). Sourced, not run:
#
#   deps_init TAG BUILD_DIR      sets root, build_dir, deps (<build>/deps), prefix
#                                (<build>/deps/prefix) and jobs, and the TAG of the log lines
#   require_command CMD PACKAGE  notes PACKAGE as needed when CMD is missing
#   require_file FILE PACKAGE    notes PACKAGE as needed when FILE is missing; after installing
#                                it ensure_tools fails when FILE is still missing
#   ensure_tools SOURCE          installs what was noted (as root; else fails) and makes sure apt
#                                finds source package SOURCE, adding deb-src entries as root
#   source_versions SOURCE DEV   the versions to try, best first: that of the installed binary
#                                package DEV when apt offers its source, then apt's, newest first
#   prefix_current STAMP SOURCE DEV
#                                whether STAMP names the version the prefix should have: the
#                                installed one when offered, else any version apt offers
#   fetch_source SOURCE DIR VERSIONS...
#                                apt-get source of the first version that downloads, into DIR
#                                (emptied first); sets source_dir and source_version. The
#                                unpacked tree must hold $source_marker (default CMakeLists.txt)
#   build_dependency NAME HEADER LIBRARY DIR
#                                the run of a script: see below
# Everything lands in the build tree, so no third-party code is ever committed. All libraries
# share one prefix; each script replaces only its own files there, and keeps its own stamp.
# shellcheck shell=bash disable=SC2034  # the variables set here are the sourcing script's

deps_init() {
    deps_tag=$1
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    build_dir=$(realpath -m "${2:-$root/build/windows}")
    deps=$build_dir/deps
    prefix=$deps/prefix
    jobs=${KVARN_JOBS:-$(nproc)}
    deps_missing=()
    deps_files=()
}

log() { printf '[%s] %s\n' "$deps_tag" "$*"; }
die() { log "$*" >&2; exit 1; }
is_root() { [[ $(id -u) -eq 0 ]]; }

require_command() {
    command -v "$1" >/dev/null || deps_missing+=("$2")
}

require_file() {
    [[ -e $1 ]] || { deps_missing+=("$2"); deps_files+=("$1" "$2"); }
}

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
    apt-get source --print-uris -qq "$1" >/dev/null 2>&1
}

ensure_tools() {
    local source=$1
    require_command dpkg-source dpkg-dev
    require_command x86_64-w64-mingw32-gcc-posix gcc-mingw-w64-x86-64-posix
    require_command cmake cmake
    require_command ninja ninja-build
    if ((${#deps_missing[@]})); then
        local missing=("${deps_missing[@]}")
        is_root || die "missing: ${missing[*]} (run as root to install them)"
        log "installing ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null ||
            { apt-get update -q >/dev/null &&
              DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null; }
    fi
    local i
    for ((i = 0; i < ${#deps_files[@]}; i += 2)); do
        [[ -e ${deps_files[i]} ]] || die "no ${deps_files[i]} after installing ${deps_files[i + 1]}"
    done
    if ! have_source_entries "$source"; then
        is_root || die "apt has no deb-src entries (run as root to add them)"
        add_source_entries
        have_source_entries "$source" || die "apt-get source $source still finds no source package"
    fi
}

# The installed binary package's source version when apt offers that source, else nothing; the
# Linux and the Windows builds then use the same library.
installed_source_version() {
    local source=$1 dev=$2 installed
    installed=$(dpkg-query -W -f='${source:Version}' "$dev" 2>/dev/null || true)
    if [[ -n $installed ]] &&
        apt-get source --print-uris -qq "$source=$installed" >/dev/null 2>&1; then
        echo "$installed"
    fi
}

offered_source_versions() {
    apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u -r -V
}

source_versions() {
    local preferred
    preferred=$(installed_source_version "$1" "$2")
    { [[ -n $preferred ]] && echo "$preferred"; offered_source_versions "$1"; } | awk '!seen[$0]++'
}

prefix_current() {
    local stamp=$1 source=$2 dev=$3 built preferred
    [[ -f $stamp ]] || return 1
    built=$(cat "$stamp")
    preferred=$(installed_source_version "$source" "$dev")
    if [[ -n $preferred ]]; then
        [[ $built == "$preferred" ]]
    else
        offered_source_versions "$source" | grep -qxF -- "$built"
    fi
}

# A mirror can list a version whose files it does not (yet) hold: the next one is tried then.
fetch_source() {
    local source=$1 dir=$2 version fetch_log=$deps/$1-fetch.log
    shift 2
    for version in "$@"; do
        rm -rf "$dir"
        mkdir -p "$dir"
        log "apt-get source $source=$version"
        if (cd "$dir" && apt-get source -q "$source=$version" >"$fetch_log" 2>&1); then
            source_dir=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$source-*" | head -n 1)
            [[ -n $source_dir && -f $source_dir/${source_marker:-CMakeLists.txt} ]] ||
                die "no unpacked source in $dir"
            source_version=$version
            return
        fi
        log "apt-get source $source=$version failed: $(grep -m 1 '^E:' "$fetch_log" || true)"
    done
    die "no source version of $source could be fetched"
}

# What every script runs once its variables are set: a prefix is kept as it is where apt cannot
# say which version it should have (not root, no source entries) and $prefix/HEADER stands;
# otherwise the script's `requirements` (when it defines one) note what it needs, the tools are
# installed, and a prefix whose HEADER and LIBRARY stand and whose stamp names the version it
# should have is kept; else the source goes to DIR, the script's build_and_install runs and the
# stamp is written. NAME is the library's name in the log lines.
build_dependency() {
    local name=$1 header=$prefix/$2 library=$prefix/$3 dir=$4 t0 versions
    t0=$(date +%s)
    if ! is_root && ! have_source_entries "$source_package" && [[ -f $header ]]; then
        log "kept $prefix (apt has no source entries to check its version against)"
        return
    fi
    if declare -F requirements >/dev/null; then requirements; fi
    ensure_tools "$source_package"
    if [[ -f $library && -f $header ]] &&
        prefix_current "$stamp" "$source_package" "$dev_package"; then
        log "$name $(cat "$stamp") for Windows is up to date in $prefix"
        return
    fi
    mapfile -t versions < <(source_versions "$source_package" "$dev_package")
    ((${#versions[@]})) || die "apt knows no source version of $source_package"
    fetch_source "$source_package" "$dir" "${versions[@]}"
    build_and_install
    echo "$source_version" >"$stamp"
    log "$name $source_version for Windows in $prefix ($(( $(date +%s) - t0 )) s)"
}
