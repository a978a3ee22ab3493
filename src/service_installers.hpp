// Installing and removing the files of a whole service list, as joining and leaving do; the
// single-service installers are APIProvider's members (service_installers.cpp).
#ifndef QELMTLS_SERVICE_INSTALLERS_HPP
#define QELMTLS_SERVICE_INSTALLERS_HPP

#include <string>
#include <vector>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/service_desc.hpp>

#include "replaced_files.hpp"

namespace qelmtls {

// Removes every file and link of a join's installed-file list, logging each one that cannot be.
void rollback_installed_files(const std::vector<std::string>& installed_files);

// What installing the services' files would replace: their descriptors and reloader links.
ReplacedFiles files_replaced_by(const std::vector<ServiceDesc>& services);

// 0 when every service's descriptor and reloader link are installed; -1 (logged) at the first
// failure, with what was installed left in installed_files for the roll-back.
int install_service_files(const APIProvider& api, const std::vector<ServiceDesc>& services,
                          std::vector<std::string>& installed_files);

// Removes each service's reloader link, descriptor and rendered configuration; failures are
// logged and the others still removed.
void remove_service_files(const APIProvider& api, const std::vector<ServiceDesc>& services);

}  // namespace qelmtls

#endif
