#include "json_text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace tls_profile {
namespace {

// JsonCpp reports every error as "* Line 1, Column 1\n  Syntax error: ...\n"; the first one, on
// one line, reads better in a sentence.
std::string first_error(const std::string& text) {
    std::string line;
    for (char c : text.substr(0, text.find("\n*"))) {
        if (c == '\n') c = ' ';
        if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
        if (c == '*' && line.empty()) continue;
        line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

bool parse(std::istream& in, const std::string& shown_name, Json::Value& document,
           std::string& error) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::string errors;
    if (Json::parseFromStream(builder, in, &document, &errors)) return true;
    error = shown_name + " is not a JSON document (" + first_error(errors) + ")";
    return false;
}

}  // namespace

bool read_json_document(const std::string& path, Json::Value& document, std::string& error) {
    if (path == "-") return parse(std::cin, "standard input", document, error);
    // A directory opens as a stream that reads nothing; say so instead of "not JSON".
    struct stat status {};
    errno = 0;
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) errno = EISDIR;
    std::ifstream file;
    if (errno == 0) file.open(path, std::ios::binary);
    if (!file.is_open()) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return parse(file, path, document, error);
}

const Json::Value& member(const Json::Value& object, const std::string& key) {
    if (!object.isObject()) return Json::Value::nullSingleton();
    const Json::Value* found = object.find(key.data(), key.data() + key.size());
    return found != nullptr ? *found : Json::Value::nullSingleton();
}

void print_json(const Json::Value& document) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    writer->write(document, &std::cout);
    std::cout << '\n';
}

}  // namespace tls_profile
