#ifndef QELMTLS_SERVICE_DESC_HPP
#define QELMTLS_SERVICE_DESC_HPP

#include <string>

#include <json/value.h>

#include <qelmtls/export.h>

namespace qelmtls {

// One service's description and its JSON form, the service descriptor document.
class QELMTLS_API ServiceDesc {
public:
    ServiceDesc();

    std::string get_service_name() const;
    std::string get_display_name() const;
    std::string get_i18n_display_name() const;
    bool has_i18n_display_name() const;
    std::string get_reloader_path() const;
    bool has_reloader() const;
    // The exported name is spelt "mustahce"; callers link against it.
    std::string get_mustahce_path() const;
    bool has_mustache() const;
    bool is_system_service() const;
    void set_system_service();

    Json::Value to_json() const;
    // Replaces the five strings; a member that is not a string reads as empty. Always 0.
    int from_json(const Json::Value& document);

private:
    std::string service_name;
    bool system_service;
    std::string display_name;
    std::string i18n_display_name;
    std::string reloader_path;
    std::string mustache_path;
};

}  // namespace qelmtls

#endif
