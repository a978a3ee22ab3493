# A file of conf.d, which Debian's postgresql.conf includes last: TLS on with the certificate
# (Debian's pg_createcluster turns it on only where ssl-cert's certificate exists), then the
# rendered file.
cat >/etc/postgresql/15/main/conf.d/tls-profile.conf <<'END'
ssl = on
ssl_cert_file = '/etc/ssl/certs/ssl-cert-snakeoil.pem'
ssl_key_file = '/etc/ssl/private/ssl-cert-snakeoil.key'
include '/usr/qelm/etc/security-profile/tls-profile/config/postgresql.conf'
END
