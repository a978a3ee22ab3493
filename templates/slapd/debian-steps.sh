# Debian's slapd keeps its configuration in cn=config: the certificate goes there, written as
# slapd's user with slapd stopped (systemctl stop slapd; or with ldapmodify -Y EXTERNAL -H ldapi:///
# on a running one). slapd reads the key as openldap: Debian's snakeoil key is for the group
# ssl-cert, which openldap is not in. For ldaps besides StartTLS, add ldaps:/// to SLAPD_SERVICES
# in /etc/default/slapd.
setpriv --reuid=openldap --regid=openldap --init-groups -- slapmodify -F /etc/ldap/slapd.d -n 0 <<'END'
dn: cn=config
changetype: modify
replace: olcTLSCertificateFile
olcTLSCertificateFile: /etc/ssl/certs/ssl-cert-snakeoil.pem
-
replace: olcTLSCertificateKeyFile
olcTLSCertificateKeyFile: /etc/ssl/private/ssl-cert-snakeoil.key
-
END
