# TLS on Debian's turnserver.conf: its TLS port, the certificate and key; the reloader writes the
# level's lines at the end of the file. /etc/default/coturn turns the server on for Debian's init
# script. (Debian's coturn.service runs turnserver as the user turnserver, who is not in the group
# ssl-cert that may read the snakeoil key: "adduser turnserver ssl-cert" lets it, or name a key
# turnserver may read.)
sed -i 's|^#TURNSERVER_ENABLED=1$|TURNSERVER_ENABLED=1|' /etc/default/coturn
sed -i -e 's|^#tls-listening-port=5349$|tls-listening-port=5349|' \
    -e 's|^#cert=.*|cert=/etc/ssl/certs/ssl-cert-snakeoil.pem|' \
    -e 's|^#pkey=.*|pkey=/etc/ssl/private/ssl-cert-snakeoil.key|' /etc/turnserver.conf
