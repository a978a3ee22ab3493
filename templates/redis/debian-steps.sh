# At the end of Debian's redis.conf: a TLS port, the certificate, clients without certificates of
# their own (Debian's file asks for them, tls-auth-clients yes by default), then the rendered file.
cat >>/etc/redis/redis.conf <<'END'
tls-port 6380
tls-cert-file /etc/ssl/certs/ssl-cert-snakeoil.pem
tls-key-file /etc/ssl/private/ssl-cert-snakeoil.key
tls-auth-clients no
include /usr/qelm/etc/security-profile/tls-profile/config/redis.conf
END
