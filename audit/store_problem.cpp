#include "store_problem.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <json/reader.h>
#include <json/value.h>

#include <qelmtls/paths.hpp>

#include "atomic_file.hpp"
#include "escaped_text.hpp"

namespace tls_profile {
namespace {

// The parser's own message on one line, "Line 1, Column 2: Syntax error: ...", from JsonCpp's
// "* Line 1, Column 2\n  Syntax error: ...".
std::string parse_error(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["strictRoot"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    bool parsed_ok = false;
    try {
        parsed_ok = reader->parse(text.data(), text.data() + text.size(), &parsed, &errors);
    } catch (...) {
        return "it nests deeper than the parser allows";
    }
    if (parsed_ok) return "";
    std::string line;
    bool first_break = true;
    for (char c : errors) {
        if (c == '\n' && first_break) {
            line += ':';
            first_break = false;
        }
        if (c == '\n') c = ' ';
        if (c == '*' && line.empty()) continue;
        if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
        line += c;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '.')) line.pop_back();
    return "it is not JSON (" + line + ")";
}

// The rules of src/validator.cpp's validate_datastore_format, said.
std::string shape_error(const Json::Value& document) {
    if (!document.isObject() || !document.isMember("default-level"))
        return "it has no \"default-level\"";
    const Json::Value& services = document["services"];
    if (!services.isObject()) return "its \"services\" is missing or not an object";
    for (const std::string& name : services.getMemberNames()) {
        const Json::Value& entry = services[name];
        const std::string where = "the entry of service " + printable(name) + " ";
        if (!entry.isObject() || !entry["display-name"].isString())
            return where + "has no \"display-name\" text";
        const Json::Value& i18n = entry["display-name-i18n"];
        if (!i18n.isNull() && (!i18n.isString() || i18n.asString().empty()))
            return where + "has a \"display-name-i18n\" that is not a text";
        const Json::Value& level = entry["current-level"];
        if (!level.isNull() && !level.isInt())
            return where + "has a \"current-level\" that is not a whole number";
    }
    return "";
}

}  // namespace

std::string store_unloadable_text() {
    const std::string path = qelmtls::DATASTORE_PATH;
    std::string text, reason;
    errno = 0;
    if (!QELM::ReadFileText(path, text)) {
        reason = std::strerror(errno != 0 ? errno : EIO);
    } else {
        reason = parse_error(text);
        if (reason.empty()) {
            Json::Value document;
            Json::CharReaderBuilder builder;
            std::string ignored;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            try {
                reader->parse(text.data(), text.data() + text.size(), &document, &ignored);
            } catch (...) {
            }
            reason = shape_error(document);
        }
        // It loads now: it changed since the library read it.
        if (reason.empty()) reason = "it changed while it was read";
    }
    return "the data store " + printable(path) + " cannot be loaded: " + reason;
}

}  // namespace tls_profile
