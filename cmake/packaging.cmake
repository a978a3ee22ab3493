# Installation: the library, headers, pkg-config file and CMake package. The tool installs itself
# from tools/; debian/ turns an installation into the Debian packages.
include(CMakePackageConfigHelpers)

set(QELMTLS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qelmtls)

install(TARGETS qelmtls EXPORT qelmtlsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/qelmtls/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qelmtls
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/include/qelmtls/paths.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qelmtls)

# CMake package. The library links jsoncpp through its pkg-config imported target, so the package
# recreates that target the same way before the exported targets refer to it.
install(EXPORT qelmtlsTargets NAMESPACE qelmtls:: FILE qelmtlsTargets.cmake
  DESTINATION ${QELMTLS_CMAKE_DIR})
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/qelmtlsConfig.cmake @ONLY CONTENT [=[
include(CMakeFindDependencyMacro)
find_dependency(OpenSSL 3.0)
find_dependency(PkgConfig)
if(NOT TARGET PkgConfig::JSONCPP)
  pkg_check_modules(JSONCPP QUIET IMPORTED_TARGET jsoncpp)
  if(NOT TARGET PkgConfig::JSONCPP)
    set(qelmtls_FOUND FALSE)
    set(qelmtls_NOT_FOUND_MESSAGE "qelmtls needs jsoncpp, which pkg-config does not find")
    return()
  endif()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/qelmtlsTargets.cmake")
]=])
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qelmtlsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qelmtlsConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/qelmtlsConfigVersion.cmake
  DESTINATION ${QELMTLS_CMAKE_DIR})

# pkg-config file. Written when installing, so that it names the prefix actually installed to
# (cmake --install --prefix, or the package's /usr), not the one configured: the prefix survives
# this first substitution as a placeholder.
set(QELMTLS_PC_PREFIX "@QELMTLS_PC_PREFIX@")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/qelmtls.pc.in @ONLY CONTENT [=[
prefix=@QELMTLS_PC_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: qelmtls
Description: TLS profile levels chosen by the administrator for the network services of one host
Version: @PROJECT_VERSION@
Requires: openssl >= 3.0, jsoncpp
Libs: -L${libdir} -lqelmtls
Cflags: -I${includedir}
]=])
install(CODE "
  set(QELMTLS_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(_qelmtls_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/qelmtls.pc\")
  message(STATUS \"Installing: \${_qelmtls_pc}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/qelmtls.pc.in\" \"\${_qelmtls_pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_qelmtls_pc}\")
")
