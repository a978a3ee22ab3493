# TLS on with the certificate, then the rendered file, in Debian's exim4.conf.localmacros, which
# update-exim4.conf puts at the top of the configuration it generates, split or not; then the
# configuration generated anew. Exim reads the key as Debian-exim: Debian's snakeoil key is for
# the group ssl-cert, which Debian-exim is not in (adduser Debian-exim ssl-cert).
cat >>/etc/exim4/exim4.conf.localmacros <<'END'
MAIN_TLS_ENABLE = yes
MAIN_TLS_CERTIFICATE = /etc/ssl/certs/ssl-cert-snakeoil.pem
MAIN_TLS_PRIVATEKEY = /etc/ssl/private/ssl-cert-snakeoil.key
.include /usr/qelm/etc/security-profile/tls-profile/config/exim.conf
END
update-exim4.conf
