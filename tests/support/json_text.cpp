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
        return Json::Value();
    }
    return document;
}

std::string filler_entries(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::string(i == 0 ? "" : ",") + "\"filler-" + std::to_string(i) +
                "\":{\"display-name\":\"Filler service number " + std::to_string(i) + "\"}";
    return text;
}

}  // namespace jsontext
