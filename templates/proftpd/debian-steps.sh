# mod_tls (package proftpd-mod-crypto) loaded and Debian's tls.conf included; in its
# <IfModule mod_tls.c> block, TLS on with the certificate, then the rendered file.
sed -i 's|^#LoadModule mod_tls.c$|LoadModule mod_tls.c|' /etc/proftpd/modules.conf
sed -i 's|^#\(Include [^ ]*/tls\.conf\)$|\1|' /etc/proftpd/proftpd.conf
sed -i 's|^</IfModule>$|TLSEngine on\nTLSRSACertificateFile /etc/ssl/certs/ssl-cert-snakeoil.pem\nTLSRSACertificateKeyFile /etc/ssl/private/ssl-cert-snakeoil.key\nInclude /usr/qelm/etc/security-profile/tls-profile/config/proftpd.conf\n&|' /etc/proftpd/tls.conf
