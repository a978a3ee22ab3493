# Include the rendered file in each server block that listens with ssl; in Debian's
# sites-available/default, after its "# SSL configuration" comment. Not in the http block:
# Debian's nginx.conf sets ssl_protocols and ssl_prefer_server_ciphers there, and nginx -t
# refuses the second ssl_prefer_server_ciphers ("is duplicate").
sed -i '/^\t# SSL configuration$/a\	include /usr/qelm/etc/security-profile/tls-profile/config/nginx.conf;' /etc/nginx/sites-available/default
