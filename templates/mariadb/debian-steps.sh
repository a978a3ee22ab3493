# An option file of its own, the last of mariadb.conf.d, which Debian's mariadb.cnf includes last:
# the certificate, then the rendered file. (MariaDB reads the key as its user, mysql: Debian's
# snakeoil key is for the group ssl-cert, which mysql is not in.)
cat >/etc/mysql/mariadb.conf.d/99-tls-profile.cnf <<'END'
[mariadbd]
ssl_cert = /etc/ssl/certs/ssl-cert-snakeoil.pem
ssl_key = /etc/ssl/private/ssl-cert-snakeoil.key
!include /usr/qelm/etc/security-profile/tls-profile/config/mariadb.conf
END
