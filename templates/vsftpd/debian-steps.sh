# TLS on in Debian's vsftpd.conf, which already names the snakeoil certificate and key; the
# reloader writes the level's lines at its end.
sed -i 's|^ssl_enable=NO$|ssl_enable=YES|' /etc/vsftpd.conf
