# Nothing to change: the reloader sets the rendered lines in /etc/postfix/main.cf itself, with
# postconf -e, and Debian's TLS lines there (smtpd_tls_cert_file, smtpd_tls_key_file,
# smtpd_tls_security_level) are not among them.
:
