# Debian's conf-available/10-ssl.conf sets ssl.pemfile in the global scope and turns ssl.engine on
# in $SERVER["socket"] blocks, which inherit it. The rendered file goes in the scope that sets
# ssl.pemfile, the global one: a file of its own in conf-available, enabled after 10-ssl.conf.
# ("lighty-enable-mod ssl tls-profile" makes the same links.)
echo 'include "/usr/qelm/etc/security-profile/tls-profile/config/lighttpd.conf"' >/etc/lighttpd/conf-available/11-tls-profile.conf
ln -s ../conf-available/10-ssl.conf /etc/lighttpd/conf-enabled/10-ssl.conf
ln -s ../conf-available/11-tls-profile.conf /etc/lighttpd/conf-enabled/11-tls-profile.conf
