#!/bin/sh
# Reloader of tls-echo-server: SIGHUP makes the running server take a context for its new level.
pidfile="${DEMO_STATE:-/run}/tls-echo-server.pid"
[ -r "$pidfile" ] || exit 0
kill -HUP "$(cat "$pidfile")"
