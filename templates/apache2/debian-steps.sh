a2enmod ssl
a2ensite default-ssl
# Include the rendered file in each <VirtualHost> with "SSLEngine on"; in default-ssl.conf after it.
sed -i '/^\tSSLEngine on$/a\	Include /usr/qelm/etc/security-profile/tls-profile/config/apache2.conf' /etc/apache2/sites-available/default-ssl.conf
# The level's DH group: name your certificate for the reloader, which then makes a copy of it
# with the level's DH parameters on every apply, and point the first SSLCertificateFile at the copy.
echo 'export QELMTLS_APACHE2_CERT=/etc/ssl/certs/ssl-cert-snakeoil.pem' >>/etc/apache2/envvars
sed -i 's|^\(\tSSLCertificateFile *\).*|\1/usr/qelm/etc/security-profile/tls-profile/config/apache2-cert.pem|' /etc/apache2/sites-available/default-ssl.conf
