# Debian ships no configuration, only the sample; /etc/stunnel/README says to start from it. The
# rendered file is included, through a directory of its own, before the first service.
cp /usr/share/doc/stunnel4/examples/stunnel.conf-sample /etc/stunnel/stunnel.conf
mkdir -p /etc/stunnel/tls-profile.d
ln -s /usr/qelm/etc/security-profile/tls-profile/config/stunnel.conf /etc/stunnel/tls-profile.d/00-tls-profile.conf
sed -i '0,/^\[/s|^\[|include = /etc/stunnel/tls-profile.d\n\n[|' /etc/stunnel/stunnel.conf
