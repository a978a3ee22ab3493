# The TLS listener in a file outside conf.d, for the reloader to join with the rendered file into
# conf.d/tls-profile.conf, which Debian's mosquitto.conf includes last.
cat >/etc/mosquitto/tls-listener.conf <<'END'
listener 8883
certfile /etc/ssl/certs/ssl-cert-snakeoil.pem
keyfile /etc/ssl/private/ssl-cert-snakeoil.key
END
