# GnuTLS priority strings of the levels, for the servers built on GnuTLS (Exim, slapd). They are
# derived from the level table itself: each level's row in src/level_policy.cpp (its minimum
# version and security level) and its cipher list and groups in src/level_lists.inc, expanded by
# this system's OpenSSL (`openssl ciphers`) into the suites the library's context offers at each
# version. Each suite's key exchange, cipher and MAC become the string's tokens.
#
# A priority string enables every suite GnuTLS knows whose key exchange, cipher and MAC are all
# enabled; it cannot take one suite out. So what the string yields is listed beside what the level
# has, per version, as GnuTLS itself reports it (gnutls-cli --list): the level's suites GnuTLS does
# not implement, and those the string enables that the level leaves out. That list is written to
# QELMTLS_GNUTLS_SUITES_FILE, which the GnuTLS templates name; scripts/test.d/47-more-servers proves
# it against gnutls-serv, suite by suite.

find_program(QELMTLS_OPENSSL_PROGRAM openssl)
find_program(QELMTLS_GNUTLS_CLI_PROGRAM gnutls-cli)
if(NOT QELMTLS_OPENSSL_PROGRAM OR NOT QELMTLS_GNUTLS_CLI_PROGRAM)
  message(FATAL_ERROR "templates: the GnuTLS priority strings need the openssl and gnutls-cli "
                      "programs (Debian packages openssl and gnutls-bin)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/level_policy.cpp)

# OpenSSL's names of the parts of a suite (openssl ciphers -v) and GnuTLS's for the same.
set(QELMTLS_GNUTLS_KX_ECDH_RSA ECDHE-RSA)
set(QELMTLS_GNUTLS_KX_ECDH_ECDSA ECDHE-ECDSA)
set(QELMTLS_GNUTLS_KX_DH_RSA DHE-RSA)
set(QELMTLS_GNUTLS_KX_DH_DSS DHE-DSS)
set(QELMTLS_GNUTLS_KX_RSA_RSA RSA)
set(QELMTLS_GNUTLS_ENC_AESGCM128 AES-128-GCM)
set(QELMTLS_GNUTLS_ENC_AESGCM256 AES-256-GCM)
set(QELMTLS_GNUTLS_ENC_AES128 AES-128-CBC)
set(QELMTLS_GNUTLS_ENC_AES256 AES-256-CBC)
set(QELMTLS_GNUTLS_ENC_AESCCM128 AES-128-CCM)
set(QELMTLS_GNUTLS_ENC_AESCCM256 AES-256-CCM)
set(QELMTLS_GNUTLS_ENC_AESCCM8128 AES-128-CCM-8)
set(QELMTLS_GNUTLS_ENC_AESCCM8256 AES-256-CCM-8)
set(QELMTLS_GNUTLS_ENC_CHACHA20POLY1305256 CHACHA20-POLY1305)
set(QELMTLS_GNUTLS_ENC_Camellia128 CAMELLIA-128-CBC)
set(QELMTLS_GNUTLS_ENC_Camellia256 CAMELLIA-256-CBC)
set(QELMTLS_GNUTLS_ENC_3DES168 3DES-CBC)
set(QELMTLS_GNUTLS_MAC_AEAD AEAD)
set(QELMTLS_GNUTLS_MAC_SHA1 SHA1)
set(QELMTLS_GNUTLS_MAC_SHA256 SHA256)
set(QELMTLS_GNUTLS_MAC_SHA384 SHA384)
set(QELMTLS_GNUTLS_GROUP_prime256v1 SECP256R1)
set(QELMTLS_GNUTLS_GROUP_secp384r1 SECP384R1)
set(QELMTLS_GNUTLS_GROUP_secp521r1 SECP521R1)
set(QELMTLS_GNUTLS_GROUP_X25519 X25519)
set(QELMTLS_GNUTLS_GROUP_X448 X448)
# Versions as OpenSSL's option, GnuTLS's token and the probe's name. Debian's OpenSSL 3 has no
# SSL 3.0, so a level without a minimum starts at TLS 1.0, as the library's context does.
set(QELMTLS_TLS_VERSIONS tls1 tls1_1 tls1_2 tls1_3)
set(QELMTLS_GNUTLS_VERS_tls1 TLS1.0)
set(QELMTLS_GNUTLS_VERS_tls1_1 TLS1.1)
set(QELMTLS_GNUTLS_VERS_tls1_2 TLS1.2)
set(QELMTLS_GNUTLS_VERS_tls1_3 TLS1.3)
set(QELMTLS_PROBE_VERS_tls1 "TLS 1.0")
set(QELMTLS_PROBE_VERS_tls1_1 "TLS 1.1")
set(QELMTLS_PROBE_VERS_tls1_2 "TLS 1.2")
set(QELMTLS_PROBE_VERS_tls1_3 "TLS 1.3")
set(QELMTLS_FIRST_VERSION_0 0)
set(QELMTLS_FIRST_VERSION_TLS1_VERSION 0)
set(QELMTLS_FIRST_VERSION_TLS1_1_VERSION 1)
set(QELMTLS_FIRST_VERSION_TLS1_2_VERSION 2)
set(QELMTLS_FIRST_VERSION_TLS1_3_VERSION 3)

# The row of a level in src/level_policy.cpp: minimum version, security level, cipher constant,
# group constant.
function(qelmtls_level_row key minimum seclevel ciphers groups)
  file(READ ${PROJECT_SOURCE_DIR}/src/level_policy.cpp text)
  string(REGEX REPLACE "[ \n]+" " " text "${text}")
  if(NOT text MATCHES "\"${key}\",[^}]*, ([A-Z0-9_]+), ([0-9]+), ([A-Z_]+), ([A-Z_]+), ")
    message(FATAL_ERROR "templates: src/level_policy.cpp no longer has a row for ${key}")
  endif()
  set(${minimum} ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(${seclevel} ${CMAKE_MATCH_2} PARENT_SCOPE)
  set(${ciphers} ${CMAKE_MATCH_3} PARENT_SCOPE)
  set(${groups} ${CMAKE_MATCH_4} PARENT_SCOPE)
endfunction()

function(qelmtls_append_new list_name value)
  if(NOT value IN_LIST ${list_name})
    list(APPEND ${list_name} ${value})
    set(${list_name} ${${list_name}} PARENT_SCOPE)
  endif()
endfunction()

# Suite codes ("0xC0,0x2F") GnuTLS enables with the priority string, at one version; the variable
# gnutls_name_CODE of the caller takes GnuTLS's name of each.
function(qelmtls_gnutls_suites priority variable)
  execute_process(COMMAND ${QELMTLS_GNUTLS_CLI_PROGRAM} --priority ${priority} --list
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "templates: GnuTLS refuses the priority string ${priority}: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(codes)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Z0-9_]+)[ \t]+0x([0-9a-f][0-9a-f]), 0x([0-9a-f][0-9a-f])\t")
      set(name ${CMAKE_MATCH_1})
      string(TOUPPER "0x${CMAKE_MATCH_2},0x${CMAKE_MATCH_3}" code)
      string(REPLACE "0X" "0x" code "${code}")
      list(APPEND codes ${code})
      set(gnutls_name_${code} ${name} PARENT_SCOPE)
    endif()
  endforeach()
  set(${variable} ${codes} PARENT_SCOPE)
endfunction()

# OpenSSL's name of every suite it knows, by code, to name the suites GnuTLS adds as the probe does.
execute_process(COMMAND ${QELMTLS_OPENSSL_PROGRAM} ciphers -V "ALL:COMPLEMENTOFALL:@SECLEVEL=0"
                OUTPUT_VARIABLE QELMTLS_OPENSSL_ALL RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "templates: openssl ciphers could not list its suites")
endif()

# A TLS 1.3 suite OpenSSL does not list under ALL has GnuTLS's name, which is OpenSSL's too.
function(qelmtls_openssl_name code gnutls_name variable)
  if(QELMTLS_OPENSSL_ALL MATCHES "${code} - ([^ ]+) ")
    set(${variable} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${variable} "${gnutls_name}" PARENT_SCOPE)
  endif()
endfunction()

# Sets PREFIX_PRIORITY to the level's priority string and appends the level's rows to the text of
# the suites file (variable suites_text in the caller).
function(qelmtls_gnutls_priority key level prefix)
  qelmtls_level_row(${key} minimum seclevel cipher_constant group_constant)
  qelmtls_policy_string(${cipher_constant} cipher_list)
  qelmtls_policy_string(${group_constant} group_list)
  set(first ${QELMTLS_FIRST_VERSION_${minimum}})
  if(first STREQUAL "")
    message(FATAL_ERROR "templates: the minimum version ${minimum} of ${key} has no GnuTLS name")
  endif()
  list(SUBLIST QELMTLS_TLS_VERSIONS ${first} -1 versions)

  set(kxs)
  set(encs)
  set(macs)
  # The highest version first, so that the tokens come in the order of its list.
  set(newest_first ${versions})
  list(REVERSE newest_first)
  foreach(version IN LISTS newest_first)
    set(option -${version})
    execute_process(COMMAND ${QELMTLS_OPENSSL_PROGRAM} ciphers -V -s ${option} "${cipher_list}:@SECLEVEL=${seclevel}"
                    OUTPUT_VARIABLE expanded RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "templates: openssl ciphers refuses the ${level} list")
    endif()
    string(REPLACE "\n" ";" lines "${expanded}")
    set(level_codes_${version})
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "(0x[0-9A-F]+,0x[0-9A-F]+) - ([^ ]+) +(TLSv1.3)? *[A-Za-z0-9.]* *Kx=([^ ]+) +Au=([^ ]+) +Enc=([^ ]+) +Mac=([^ ]+)")
        continue()
      endif()
      set(code ${CMAKE_MATCH_1})
      set(name ${CMAKE_MATCH_2})
      set(is13 "${CMAKE_MATCH_3}")
      set(kx "${CMAKE_MATCH_4}_${CMAKE_MATCH_5}")
      set(mac ${CMAKE_MATCH_7})
      string(REGEX REPLACE "[()/]" "" enc "${CMAKE_MATCH_6}")
      if((version STREQUAL tls1_3) AND NOT is13)
        continue()
      endif()
      if((NOT version STREQUAL tls1_3) AND is13)
        continue()
      endif()
      list(APPEND level_codes_${version} ${code})
      set(name_${code} ${name})
      set(gnutls_enc "${QELMTLS_GNUTLS_ENC_${enc}}")
      set(gnutls_mac "${QELMTLS_GNUTLS_MAC_${mac}}")
      if(is13)
        set(gnutls_kx any)
      else()
        set(gnutls_kx "${QELMTLS_GNUTLS_KX_${kx}}")
      endif()
      if(gnutls_enc STREQUAL "" OR gnutls_mac STREQUAL "" OR gnutls_kx STREQUAL "")
        continue()  # a part GnuTLS has no token for: the comparison below lists the suite
      endif()
      if(NOT is13)
        qelmtls_append_new(kxs ${gnutls_kx})
      endif()
      qelmtls_append_new(encs ${gnutls_enc})
      qelmtls_append_new(macs ${gnutls_mac})
    endforeach()
  endforeach()

  set(groups)
  string(REPLACE ":" ";" group_names "${group_list}")
  foreach(group IN LISTS group_names)
    if(QELMTLS_GNUTLS_GROUP_${group} STREQUAL "")
      message(FATAL_ERROR "templates: the group ${group} has no GnuTLS name")
    endif()
    list(APPEND groups GROUP-${QELMTLS_GNUTLS_GROUP_${group}})
  endforeach()

  # Everything but the versions; sessions without tickets and compression, as the library's.
  set(rest)
  foreach(token IN LISTS kxs encs macs)
    string(APPEND rest ":+${token}")
  endforeach()
  string(APPEND rest ":+SIGN-ALL:+COMP-NULL")
  foreach(group IN LISTS groups)
    string(APPEND rest ":+${group}")
  endforeach()
  string(APPEND rest ":%NO_TICKETS")
  set(vers)
  foreach(version IN LISTS newest_first)
    string(APPEND vers ":+VERS-${QELMTLS_GNUTLS_VERS_${version}}")
  endforeach()
  set(priority "NONE${vers}${rest}")

  set(rows)
  foreach(version IN LISTS versions)
    qelmtls_gnutls_suites("NONE:+VERS-${QELMTLS_GNUTLS_VERS_${version}}${rest}" gnutls_codes)
    set(unimplemented)
    set(added)
    foreach(code IN LISTS level_codes_${version})
      if(NOT code IN_LIST gnutls_codes)
        list(APPEND unimplemented ${name_${code}})
      endif()
    endforeach()
    foreach(code IN LISTS gnutls_codes)
      if(NOT code IN_LIST level_codes_${version})
        qelmtls_openssl_name(${code} "${gnutls_name_${code}}" name)
        list(APPEND added ${name})
      endif()
    endforeach()
    list(JOIN unimplemented " " unimplemented)
    list(JOIN added " " added)
    if(unimplemented STREQUAL "")
      set(unimplemented "none")
    endif()
    if(added STREQUAL "")
      set(added "none")
    endif()
    string(APPEND rows "| ${level} | ${QELMTLS_PROBE_VERS_${version}} | ${unimplemented} | ${added} |\n")
  endforeach()
  set(suites_text "${suites_text}${rows}" PARENT_SCOPE)
  set(${prefix}_PRIORITY "${priority}" PARENT_SCOPE)
endfunction()

set(suites_text "")
qelmtls_gnutls_priority(mozilla_modern modern QELMTLS_MODERN_GNUTLS)
qelmtls_gnutls_priority(mozilla_intermediate intermediate QELMTLS_INTERMEDIATE_GNUTLS)
qelmtls_gnutls_priority(mozilla_old old QELMTLS_OLD_GNUTLS)
execute_process(COMMAND ${QELMTLS_GNUTLS_CLI_PROGRAM} --version OUTPUT_VARIABLE gnutls_version)
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" gnutls_version "${gnutls_version}")
set(QELMTLS_GNUTLS_SUITES_NAME gnutls-suites.md)
set(QELMTLS_GNUTLS_SUITES_FILE ${QELMTLS_TEMPLATE_DIR}/${QELMTLS_GNUTLS_SUITES_NAME})
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${QELMTLS_GNUTLS_SUITES_NAME}.new
"# The levels' GnuTLS priority strings beside the levels' suites

Generated when the library was built, from the level table and GnuTLS ${gnutls_version}
(gnutls-cli --list). A GnuTLS server given a level's priority string (the Exim and slapd
templates) serves the level's suites but for these, per version; suites in OpenSSL's names.
\"Not in GnuTLS\": the level has them, GnuTLS does not implement them (or has no token for a
part of them). \"Added\": the string enables them, the level leaves them out; a priority string
enables every suite of its key exchanges, ciphers and MACs together and cannot take one out.

| level | version | not in GnuTLS | added |
|---|---|---|---|
${suites_text}
Priority strings:

- modern: `${QELMTLS_MODERN_GNUTLS_PRIORITY}`
- intermediate: `${QELMTLS_INTERMEDIATE_GNUTLS_PRIORITY}`
- old: `${QELMTLS_OLD_GNUTLS_PRIORITY}`
")
# Rewritten only when it changes, so that an unchanged table rebuilds nothing.
configure_file(${CMAKE_CURRENT_BINARY_DIR}/${QELMTLS_GNUTLS_SUITES_NAME}.new
               ${CMAKE_CURRENT_BINARY_DIR}/${QELMTLS_GNUTLS_SUITES_NAME} COPYONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${QELMTLS_GNUTLS_SUITES_NAME} DESTINATION ${QELMTLS_TEMPLATE_INSTALL_DIR})
