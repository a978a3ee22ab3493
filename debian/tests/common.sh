# shellcheck shell=sh
# Sourced by the tests here, after they set test_name. Each test works in
# $AUTOPKGTEST_TMP, or in a directory of its own when run by hand, and joins one service, which
# leaves again whatever happens.
set -eu
fail() {
    echo "$test_name: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root: it joins a service to this host's framework"
command -v tls-profile >/dev/null || fail "tls-profile is not installed"
work=${AUTOPKGTEST_TMP:-}
made_work=
if [ -z "$work" ]; then
    work=$(mktemp -d)
    made_work=yes
fi
joined_config=
cleanups=
cleanup() {
    status=$?
    eval "$cleanups"
    [ -z "$joined_config" ] || tls-profile leave "$joined_config" >/dev/null 2>&1 || status=1
    [ -z "$made_work" ] || rm -rf "$work"
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a command with its output in a log; on failure shows the log.
logged() {  # name, command...
    log=$work/$1.log
    shift
    "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$* failed"; }
}
expect_equal() {  # what, expected, actual
    [ "$2" = "$3" ] || fail "$1: expected
$2
got
$3"
}

# Joins the service of a registration config, refusing one this host has joined already.
join_own_service() {  # service, registration config
    if tls-profile get "$1" >/dev/null 2>&1; then
        fail "this host has joined a service $1 already; it is left alone"
    fi
    logged join tls-profile join "$2"
    joined_config=$2
}
leave_own_service() {  # service
    logged leave tls-profile leave "$joined_config"
    joined_config=
    ! tls-profile get "$1" >/dev/null 2>&1 || fail "$1 is still joined after leave"
}
