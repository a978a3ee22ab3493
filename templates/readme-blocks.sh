#!/bin/sh
# The README's copies of the files it shows: between "<!-- file: PATH -->" and "<!-- end -->" it
# holds PATH (relative to templates/) word for word, a shell file inside a ```sh fence. With
# --write the copies are made anew; without, the README is compared with what they would be, and
# the differences are printed (exit 1).
set -eu
dir=$(dirname -- "$0")
readme=$dir/README.md
expected=$(mktemp)
trap 'rm -f -- "$expected"' EXIT
awk -v dir="$dir" '
    function show(path,   line, fenced) {
        fenced = path ~ /\.sh$/
        if (fenced) print "```sh"
        while ((getline line < (dir "/" path)) > 0) print line
        close(dir "/" path)
        if (fenced) print "```"
    }
    skipping && /^<!-- end -->$/ { skipping = 0 }
    skipping { next }
    { print }
    /^<!-- file: [^ ]+ -->$/ {
        path = $3
        if ((getline probe < (dir "/" path)) < 0) { print "readme-blocks: no file " path > "/dev/stderr"; exit 2 }
        close(dir "/" path)
        show(path); skipping = 1
    }
' "$readme" >"$expected"
if [ "${1:-}" = --write ]; then
    cat -- "$expected" >"$readme"
    exit 0
fi
diff -u -- "$readme" "$expected" || {
    echo "readme-blocks: $readme differs from the files it shows; templates/readme-blocks.sh --write makes its copies anew" >&2
    exit 1
}
