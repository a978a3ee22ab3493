# Debian's global section sets TLS defaults of its own; parsed after the rendered file they would
# win, so they go (the reloader refuses a main file that keeps them).
sed -i '/^[[:space:]]*ssl-default-bind-/d' /etc/haproxy/haproxy.cfg
# The rendered file first, the main file after it, the master socket kept, and the OpenSSL
# configuration the reloader writes for HAProxy's process (old needs it for its 1024-bit group).
cat >>/etc/default/haproxy <<'END'
CONFIG="/usr/qelm/etc/security-profile/tls-profile/config/haproxy.conf"
EXTRAOPTS="-S /run/haproxy-master.sock -f /etc/haproxy/haproxy.cfg"
OPENSSL_CONF="/usr/qelm/etc/security-profile/tls-profile/config/haproxy-openssl.cnf"
END
