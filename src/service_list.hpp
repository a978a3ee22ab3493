// The services of a registration config, as descriptors.
#ifndef QELMTLS_SERVICE_LIST_HPP
#define QELMTLS_SERVICE_LIST_HPP

#include <vector>

#include <json/value.h>

#include <qelmtls/service_desc.hpp>

namespace qelmtls {

// One descriptor per element of the validated config's "services", in array order, duplicates
// kept, each marked as a system service when the config's "system-service" is true.
std::vector<ServiceDesc> service_list_of(const Json::Value& registration_config);

}  // namespace qelmtls

#endif
