#include "json_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include <qelmtls/qelmtls.hpp>

#include "escaped_text.hpp"
#include "file_checks.hpp"
#include "outcome_text.hpp"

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

bool parse(const std::string& text, const std::string& shown_name, Json::Value& document,
           std::string& error, bool comments = false) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["allowComments"] = comments;
    std::string errors;
    std::istringstream in(text);
    try {
        if (Json::parseFromStream(builder, in, &document, &errors)) return true;
    } catch (const std::exception&) {
        // JsonCpp throws past its nesting limit instead of reporting it.
        errors = "nested too deeply";
    }
    error = shown_name + " is not a JSON document (" + first_error(errors) + ")";
    return false;
}

// At most MAX_DOCUMENT_BYTES + 1 bytes of fd, so that a larger input is seen as such.
bool read_capped(int fd, std::string& text, int& error) {
    char buffer[65536];
    while (text.size() <= MAX_DOCUMENT_BYTES) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// A file opened for its path only, looked at, and opened for reading through that descriptor only
// when it is a regular file: neither a FIFO nor a device is ever opened for reading, whatever is
// swapped in between the look and the open. fd, or -1 with error set (0 for "not a regular file").
int open_regular(const std::string& path, int& error) {
    const int named = open(path.c_str(), O_PATH | O_CLOEXEC);
    struct stat status {};
    error = named < 0 ? errno : fstat(named, &status) != 0 ? errno : 0;
    if (error == 0 && S_ISDIR(status.st_mode)) error = EISDIR;
    int fd = -1;
    if (error == 0 && S_ISREG(status.st_mode)) {
        const std::string reopened = "/proc/self/fd/" + std::to_string(named);
        fd = open(reopened.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) error = errno;
    }
    if (named >= 0) close(named);
    return fd;
}

// The whole document from fd (closed after), or false with error saying why.
bool read_opened(int fd, const std::string& shown_name, std::string& text, std::string& error) {
    int read_error = 0;
    bool done = read_capped(fd, text, read_error);
    if (fd != STDIN_FILENO) close(fd);
    if (!done) {
        error = "cannot read " + printable(shown_name) + ": " + std::strerror(read_error);
        return false;
    }
    if (text.size() > MAX_DOCUMENT_BYTES) {
        error = printable(shown_name) + " is larger than " +
                std::to_string(MAX_DOCUMENT_BYTES >> 20) + " MiB";
        return false;
    }
    return true;
}

bool read_input(const std::string& path, std::string& text, std::string& error) {
    if (path == "-") return read_opened(STDIN_FILENO, "standard input", text, error);
    int open_error = 0;
    const int fd = open_regular(path, open_error);
    if (fd >= 0) return read_opened(fd, path, text, error);
    error = "cannot read " + printable(path) + ": " +
            (open_error != 0 ? std::strerror(open_error) : "not a regular file");
    return false;
}

// The file as read_input reads it, once the trust rule lets it be read.
bool read_trusted_input(const std::string& path, std::string& text, std::string& error) {
    if (path == "-") return read_input(path, text, error);
    qelmtls::TrustFinding finding;
    const int fd = qelmtls::APIProvider().open_trusted_file(path, finding);
    if (fd >= 0) return read_opened(fd, path, text, error);
    if (distrusted(finding))
        error = printable(path) + " is not trusted: " + distrust_text(finding);
    else if (finding.reason == qelmtls::TrustReason::not_regular && finding.error != EISDIR)
        error = "cannot read " + printable(path) + ": not a regular file";
    else
        error = "cannot read " + printable(path) + ": " + std::strerror(finding.error);
    return false;
}

// Strings and member names as valid UTF-8.
Json::Value with_valid_text(const Json::Value& value) {
    if (value.isString()) return Json::Value(valid_utf8(value.asString()));
    if (value.isArray()) {
        Json::Value array(Json::arrayValue);
        for (const Json::Value& item : value) array.append(with_valid_text(item));
        return array;
    }
    if (value.isObject()) {
        Json::Value object(Json::objectValue);
        for (auto it = value.begin(); it != value.end(); ++it)
            object[valid_utf8(it.name())] = with_valid_text(*it);
        return object;
    }
    return value;
}

}  // namespace

bool read_json_document(const std::string& path, Json::Value& document, std::string& error) {
    std::string text;
    if (!read_input(path, text, error)) return false;
    return parse(text, path == "-" ? std::string("standard input") : printable(path), document,
                 error);
}

bool read_commented_json_document(const std::string& path, Json::Value& document,
                                  std::string& error) {
    std::string text;
    if (!read_input(path, text, error)) return false;
    return parse(text, path == "-" ? std::string("standard input") : printable(path), document,
                 error, true);
}

bool read_trusted_json_document(const std::string& path, Json::Value& document,
                                std::string& error) {
    std::string text;
    if (!read_trusted_input(path, text, error)) return false;
    return parse(text, path == "-" ? std::string("standard input") : printable(path), document,
                 error);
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
    writer->write(with_valid_text(document), &std::cout);
    std::cout << '\n';
}

}  // namespace tls_profile
