// APIProvider's operations live in files by concern: service_installers.cpp (a service's own
// files), join_leave.cpp, regeneration.cpp, rendering.cpp and reloading.cpp, with the descriptor
// reader in service_files.cpp; their log lines all carry this file's name. Here are the members
// that only read: a service's descriptor and the check of a registration config.
#include <qelmtls/api_provider.hpp>

#include <cerrno>

#include "service_files.hpp"
#include "validator.hpp"

namespace qelmtls {

// A document that is no JSON object is still handed back: the caller reads what it needs from it.
int APIProvider::read_service_descriptor(const std::string& service_name,
                                         Json::Value& descriptor) const {
    if (!accepted_name("read_service_descriptor", service_name)) {
        errno = EINVAL;
        return -1;
    }
    int error = 0;
    if (read_service_descriptor_file(service_name, descriptor, error) ==
        DescriptorRead::unreadable) {
        errno = error;
        return -1;
    }
    return 0;
}

bool APIProvider::check_registration_config(const Json::Value& registration_config,
                                            std::vector<ConfigProblem>& problems) const {
    problems.clear();
    return qelmtls::check_registration_config(registration_config, problems);
}

}  // namespace qelmtls
