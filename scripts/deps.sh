# Installs the Debian packages the build and the tests need that are missing. Sourced by scripts.
# What building the library, the tool and the examples needs (scripts/demo needs no more):
# (gnutls-bin: the templates' GnuTLS priority strings are derived with gnutls-cli when configuring)
QELMTLS_BUILD_PACKAGES=(cmake g++ make pkg-config libssl-dev openssl gnutls-bin libjsoncpp-dev
                        libkainjow-mustache-dev libcli11-dev)
# What every stage of scripts/test needs besides: the tests, the manual page, the benchmarks, the
# fuzzers, valgrind, and build-essential, which dpkg-buildpackage insists on. A stage installs its
# own further packages by naming them to install_missing_packages.
QELMTLS_PACKAGES=("${QELMTLS_BUILD_PACKAGES[@]}" build-essential libgtest-dev libbenchmark-dev
                  help2man clang libclang-rt-14-dev valgrind file dpkg-dev man-db zsh)

install_missing_packages() {  # further package...
    install_packages_if_missing "${QELMTLS_PACKAGES[@]}" "$@"
}

# Only what a build needs, and the further packages named.
install_missing_build_packages() {  # further package...
    install_packages_if_missing "${QELMTLS_BUILD_PACKAGES[@]}" "$@"
}

# Installs those of the packages that are not installed, without the packages they recommend.
install_packages_if_missing() {  # package...
    local missing=() package
    for package in "$@"; do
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
