// Format rules of the data store and of registration configs.
#ifndef QELMTLS_VALIDATOR_HPP
#define QELMTLS_VALIDATOR_HPP

#include <vector>

#include <json/value.h>

#include <qelmtls/outcomes.hpp>

namespace qelmtls {

// True when the data store document follows the format; otherwise logs the first broken rule.
bool validate_datastore_format(const Json::Value& document);

// True when the registration config is accepted. Logs nothing and touches no file.
bool validate_registration_config(const Json::Value& config);
// The same check, adding every broken rule to problems in document order.
bool check_registration_config(const Json::Value& config, std::vector<ConfigProblem>& problems);

}  // namespace qelmtls

#endif
