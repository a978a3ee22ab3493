# Debian's mosquitto.conf includes conf.d last. A file there declares the TLS listener; the link to
# the rendered file sorts after it, so that its settings apply to that listener.
cat >/etc/mosquitto/conf.d/tls.conf <<'END'
listener 8883
certfile /etc/ssl/certs/ssl-cert-snakeoil.pem
keyfile /etc/ssl/private/ssl-cert-snakeoil.key
END
ln -s /usr/qelm/etc/security-profile/tls-profile/config/mosquitto.conf /etc/mosquitto/conf.d/zz-tls-profile.conf
