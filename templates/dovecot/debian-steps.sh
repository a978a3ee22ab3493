# After everything else, conf.d/10-ssl.conf and local.conf among it:
echo '!include /usr/qelm/etc/security-profile/tls-profile/config/dovecot.conf' >>/etc/dovecot/dovecot.conf
