# The scratch root a test build compiles in, as QELMTLS_PATH_PREFIX. Sourced by scripts.
# Tests that act as another local user fork a child that becomes nobody, and real servers drop to
# their own users: they must reach the scratch root, and a clone in a home directory of mode 0700
# (/root, any home on Debian 12) is out of their reach. The root is therefore "root" in a directory of its own under /tmp: made by mktemp, mode
# 0755, owned by whoever runs the tests, with only the sticky /tmp above it, so that no other user
# can change anything on the way to it either. A build directory keeps the one it was configured
# with while that one is still sound, so that a second run does not rebuild everything.
test_scratch_prefix() {  # build directory
    local build=$1 cached dir
    cached=$(sed -n 's/^QELMTLS_PATH_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    dir=${cached%/root}
    if [[ $dir == /tmp/qelmtls-test.* && $cached == "$dir/root" ]] && [ ! -L "$dir" ] && [ -d "$dir" ] &&
        [ "$(stat -c '%u %a' "$dir")" = "$(id -u) 755" ] &&
        [ "$(cat "$dir/build-directory" 2>/dev/null)" = "$build" ]; then
        echo "$cached"
        return 0
    fi
    dir=$(mktemp -d /tmp/qelmtls-test.XXXXXXXX) || return 1
    chmod 755 "$dir" || return 1
    # Says whose directory this is to someone who finds it in /tmp.
    printf '%s\n' "$build" >"$dir/build-directory" || return 1
    echo "$dir/root"
}
