# ensure_packages PACKAGE...: installs the Debian packages that are missing (as root), or says
# which are missing and fails. Sourced by the project's scripts.
ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" = 0 ]; then
        echo "== installing: ${missing[*]}" >&2
        apt-get update -qq -o DPkg::Lock::Timeout=600
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
            "${missing[@]}" >&2
    else
        echo "missing packages (run as root to install): ${missing[*]}" >&2
        return 1
    fi
}
