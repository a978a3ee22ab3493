# The processes a script started: found, stopped and checked for by their ids. Sourced by scripts.
# A process is named by "PID:START", START being its start time in clock ticks since boot, so that
# a pid that has ended and been given to another process is never signalled in its place.

# The identity of a running process; fails for one that has ended (a zombie included).
process_identity() {  # pid
    local stat fields
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    # shellcheck disable=SC2206
    fields=(${stat##*) })  # the fields after the command name, from the state on
    [ "${fields[0]}" != Z ] || return 1
    echo "$1:${fields[19]}"
}

process_alive() {  # identity
    [ "$(process_identity "${1%%:*}")" = "$1" ]
}

# A process and every process below it, parents first. A server that runs its daemon as a child
# (postfix start-fg runs master from a shell) would otherwise outlive its stop.
process_tree() {  # pid
    local -A children=()
    local entry pid stat fields
    for entry in /proc/[0-9]*; do
        { read -r stat <"$entry/stat"; } 2>/dev/null || continue
        # shellcheck disable=SC2206
        fields=(${stat##*) })
        children[${fields[1]}]+=" ${entry#/proc/}"
    done
    local queue=("$1") next=0
    while [ $next -lt ${#queue[@]} ]; do
        pid=${queue[$next]}
        next=$((next + 1))
        process_identity "$pid" || continue
        # shellcheck disable=SC2206
        queue+=(${children[$pid]:-})
    done
}

# Asks every process to end (SIGTERM), gives them 10 seconds together and kills the ones left,
# saying so on standard error.
stop_processes() {  # identity...
    local identity waited=0 left=()
    for identity in "$@"; do
        if process_alive "$identity"; then kill -TERM "${identity%%:*}" 2>/dev/null || true; fi
    done
    while :; do
        left=()
        for identity in "$@"; do
            if process_alive "$identity"; then left+=("$identity"); fi
        done
        [ ${#left[@]} -gt 0 ] && [ $waited -lt 100 ] || break
        sleep 0.1
        waited=$((waited + 1))
    done
    for identity in "${left[@]}"; do
        echo "process ${identity%%:*} did not end within 10 seconds of SIGTERM: killed" >&2
        kill -KILL "${identity%%:*}" 2>/dev/null || true
    done
}

# The processes working in directory or naming it on their command line: a script's servers, which
# it starts there, and whatever they started. The calling shell is not among them.
processes_in() {  # directory
    local entry pid cwd arguments
    for entry in /proc/[0-9]*; do
        pid=${entry#/proc/}
        [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] || continue
        cwd=$(readlink "$entry/cwd" 2>/dev/null) || cwd=
        { mapfile -d '' -t arguments <"$entry/cmdline"; } 2>/dev/null || arguments=()
        case "$cwd/ ${arguments[*]:-}" in
            *"$1/"*) process_identity "$pid" || true ;;
        esac
    done
}

# "PID ARGUMENTS" of a process, for a message.
process_line() {  # identity
    local arguments
    { mapfile -d '' -t arguments <"/proc/${1%%:*}/cmdline"; } 2>/dev/null || arguments=()
    echo "${1%%:*} ${arguments[*]:-}"
}

# Those of the given TCP ports that something listens on, on 127.0.0.1 or every IPv4 address.
listening_ports() {  # port...
    local port hex
    for port in "$@"; do
        printf -v hex '%04X' "$port"
        grep -qE "^ *[0-9]+: (0100007F|00000000):$hex 00000000:0000 0A " /proc/net/tcp && echo "$port"
    done
    return 0
}
