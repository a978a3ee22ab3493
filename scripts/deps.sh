# Installs the Debian packages the build and the tests need that are missing. Sourced by scripts.
QELMTLS_PACKAGES=(cmake g++ make pkg-config libssl-dev openssl gnutls-bin libjsoncpp-dev libgtest-dev
                  libbenchmark-dev libkainjow-mustache-dev libcli11-dev help2man clang
                  libclang-rt-14-dev valgrind file dpkg-dev man-db)

install_missing_packages() {
    local missing=() package
    for package in "${QELMTLS_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    apt_update_once
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# One apt-get update per run of scripts/test, however many stages install something: the stages
# inherit the mark.
apt_update_once() {
    [ "${QELMTLS_APT_UPDATED:-}" = 1 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    timeout 600 $sudo apt-get update || return 1
    export QELMTLS_APT_UPDATED=1
}
