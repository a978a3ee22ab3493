#include "json_file.hpp"

#include <cerrno>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "atomic_file.hpp"

namespace QELM {
namespace {

std::unique_ptr<Json::CharReader> strict_reader() {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Standard JSON allows any value as the document; strict mode alone would refuse scalars.
    builder.settings_["strictRoot"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

Json::StreamWriterBuilder text_writer_builder() {
    Json::StreamWriterBuilder builder;
    builder.settings_["indentation"] = "    ";
    builder.settings_["emitUTF8"] = true;
    return builder;
}

std::string json_text(const Json::Value& value) {
    // Building the settings cost more than writing a descriptor; a const builder only hands out
    // new writers, so threads can share it.
    static const Json::StreamWriterBuilder builder = text_writer_builder();
    return Json::writeString(builder, value) + "\n";
}

}  // namespace

bool JsonParseText(const std::string& text, Json::Value& value) {
    try {
        // A reader keeps parse state: one per thread.
        thread_local const std::unique_ptr<Json::CharReader> reader = strict_reader();
        Json::Value parsed;
        // No message is asked for: the reader would format one (counting lines up to every
        // error) on each call, and a caller only learns that the text is not JSON.
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr)) {
            // The reader keeps its errors, with pointers into the text, until its next parse: a
            // parse of a bare number lets them go now rather than with whatever comes next.
            static const char settled[] = "0";
            Json::Value ignored;
            reader->parse(settled, settled + 1, &ignored, nullptr);
            errno = EBADMSG;
            return false;
        }
        value.swap(parsed);
        return true;
    } catch (...) {
        // JsonCpp throws past its nesting limit.
        errno = EBADMSG;
        return false;
    }
}

bool JsonLoadFile(const std::string& path, Json::Value& value) {
    std::string text;
    return ReadFileText(path, text) && JsonParseText(text, value);
}

bool JsonSaveFile(const std::string& path, const Json::Value& value, FileMode mode) {
    std::string text;
    try {
        text = json_text(value);
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
    return WriteFileAtomic(path, text, mode);
}

bool JsonSaveFile(const std::string& path, const Json::Value& value) {
    return JsonSaveFile(path, value, FileMode{0644, false});
}

}  // namespace QELM
