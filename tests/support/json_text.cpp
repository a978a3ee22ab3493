/*
 * Turns text into JSON values for tests and builds the JSON they need: bulk entries as raw text,
 * and configs as values.
 */
#include "support/json_text.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <json/reader.h>

namespace jsontext {

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value document;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &document, &errors)) {
        ADD_FAILURE() << "not JSON: " << text;
        // The failure recorded above does not stop the test, so the caller goes on with a null
        // value.
        return Json::Value();
    }
    return document;
}

std::string filler_entries(int count) {
    std::string text;
    // A count of 2 gives "filler-0":{...},"filler-1":{...} with no braces around it, so the caller
    // supplies them; 0 or less gives empty text.
    for (int i = 0; i < count; ++i)
        text += std::string(i == 0 ? "" : ",") + "\"filler-" + std::to_string(i) +
                "\":{\"display-name\":\"Filler service number " + std::to_string(i) + "\"}";
    return text;
}

std::string display_name(const std::string& service) { return "The " + service + " service"; }

Json::Value registration_config(const std::vector<std::string>& services) {
    Json::Value config;
    // Set explicitly so that an empty list still gives an array, not null.
    config["services"] = Json::Value(Json::arrayValue);
    for (const std::string& service : services) {
        Json::Value object;
        object["service"] = service;
        object["display-name"] = display_name(service);
        object["reloader-path"] = "/bin/true";
        config["services"].append(object);
    }
    return config;
}

}  // namespace jsontext
