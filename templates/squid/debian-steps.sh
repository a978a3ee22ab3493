# The site's https_port lines in a file outside conf.d, for the reloader to write with the
# rendered options into conf.d/tls-profile.conf, which Debian's squid.conf includes. Squid reads
# the key as root, before it leaves root for proxy.
cat >/etc/squid/https-ports.conf <<'END'
https_port 3129 tls-cert=/etc/ssl/certs/ssl-cert-snakeoil.pem tls-key=/etc/ssl/private/ssl-cert-snakeoil.key
END
