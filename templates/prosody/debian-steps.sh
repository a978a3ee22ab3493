# The rendered file in the global section, before Debian's VirtualHost "localhost"; the host's
# certificate where Prosody looks for it (certificates = "certs"). Prosody reads the key as
# prosody: Debian's snakeoil key is for the group ssl-cert, which prosody is not in.
sed -i 's|^VirtualHost "localhost"$|Include "/usr/qelm/etc/security-profile/tls-profile/config/prosody.conf"\n\n&|' /etc/prosody/prosody.cfg.lua
ln -s /etc/ssl/certs/ssl-cert-snakeoil.pem /etc/prosody/certs/localhost.crt
ln -s /etc/ssl/private/ssl-cert-snakeoil.key /etc/prosody/certs/localhost.key
