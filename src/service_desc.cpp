/*
 * Keeps one service's descriptor as plain strings and converts it to and from a JSON object.
 * from_json fills the text members, the getters hand out copies of them, and to_json writes them
 * back under the same keys. An empty string stands for an optional member that was not given,
 * which is what the has_ methods test. The system-service mark stays outside both conversions and
 * is set through its own method.
 */
#include <qelmtls/service_desc.hpp>

#include "json_access.hpp"

namespace qelmtls {

ServiceDesc::ServiceDesc() : system_service(false) {}

std::string ServiceDesc::get_service_name() const { return service_name; }
std::string ServiceDesc::get_display_name() const { return display_name; }
std::string ServiceDesc::get_i18n_display_name() const { return i18n_display_name; }
bool ServiceDesc::has_i18n_display_name() const { return !i18n_display_name.empty(); }
std::string ServiceDesc::get_reloader_path() const { return reloader_path; }
bool ServiceDesc::has_reloader() const { return !reloader_path.empty(); }
std::string ServiceDesc::get_mustahce_path() const { return mustache_path; }
bool ServiceDesc::has_mustache() const { return !mustache_path.empty(); }
bool ServiceDesc::is_system_service() const { return system_service; }
void ServiceDesc::set_system_service() { system_service = true; }

Json::Value ServiceDesc::to_json() const {
    Json::Value document;
    document["service"] = service_name;
    document["display-name"] = display_name;
    if (!i18n_display_name.empty()) document["display-name-i18n"] = i18n_display_name;
    if (!mustache_path.empty()) document["mustache-path"] = mustache_path;
    if (!reloader_path.empty()) document["reloader-path"] = reloader_path;
    return document;
}

// Assigns every text member, so nothing from an earlier load survives. It validates nothing and
// returns 0 for any document.
int ServiceDesc::from_json(const Json::Value& document) {
    service_name = json::string_or_empty(json::find_member(document, "service"));
    display_name = json::string_or_empty(json::find_member(document, "display-name"));
    i18n_display_name = json::string_or_empty(json::find_member(document, "display-name-i18n"));
    mustache_path = json::string_or_empty(json::find_member(document, "mustache-path"));
    reloader_path = json::string_or_empty(json::find_member(document, "reloader-path"));
    return 0;
}

}  // namespace qelmtls
