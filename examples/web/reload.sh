#!/bin/sh
# Reloader of the sample web server. A real one would run "nginx -s reload"; this one records that
# it ran and which protocols the configuration it would load allows.
config="${DEMO_ROOT:-}/usr/qelm/etc/security-profile/tls-profile/config/demo-web.conf"
record="${DEMO_STATE:-/tmp}/demo-web-reloads.log"
protocols=$(sed -n 's/^ssl_protocols \(.*\);$/\1/p' "$config" 2>/dev/null)
echo "demo-web reloaded: ssl_protocols ${protocols:-(no configuration)}" >>"$record"
