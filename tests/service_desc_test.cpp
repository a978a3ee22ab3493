// The service descriptor and its JSON form.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/service_desc.hpp>

#include "support/json_text.hpp"

namespace {

using qelmtls::ServiceDesc;

using Getter = std::function<std::string(const ServiceDesc&)>;

// Ties a JSON member name to the getter that shows what was read from it, so the tests can go
// through the fields by index.
struct Field {
    const char* member;
    Getter get;
};

// The order matters: strings_of follows it, and the tests use an index here as the index into its
// result. A new field also changes the count of 5 that two tests compare with.
const std::vector<Field>& fields() {
    static const std::vector<Field> all = {
        {"service", &ServiceDesc::get_service_name},
        {"display-name", &ServiceDesc::get_display_name},
        {"display-name-i18n", &ServiceDesc::get_i18n_display_name},
        {"mustache-path", &ServiceDesc::get_mustahce_path},
        {"reloader-path", &ServiceDesc::get_reloader_path},
    };
    return all;
}

// Every member is non-empty and different from the others, so a value that is kept by mistake or
// lands in the wrong field shows up in a comparison.
const char FULL[] = R"({"service": "web", "display-name": "Web", "display-name-i18n": "web_name",
    "mustache-path": "/t/web.mustache", "reloader-path": "/r/web"})";

// A descriptor that already holds values, so that every read shows it replaces them.
ServiceDesc filled_descriptor() {
    ServiceDesc service;
    service.from_json(jsontext::parse(FULL));
    return service;
}

// One string per entry of fields(), in that order, so a single vector comparison covers the whole
// descriptor and names the element that differs.
std::vector<std::string> strings_of(const ServiceDesc& service) {
    std::vector<std::string> values;
    for (const Field& field : fields()) values.push_back(field.get(service));
    return values;
}

TEST(ServiceDesc, DefaultDescriptorIsEmpty) {
    const ServiceDesc service;

    // Five empty strings, one for each entry of fields().
    EXPECT_EQ(strings_of(service), std::vector<std::string>(5));
    EXPECT_FALSE(service.has_i18n_display_name());
    EXPECT_FALSE(service.has_mustache());
    EXPECT_FALSE(service.has_reloader());
    EXPECT_FALSE(service.is_system_service());
    // The service and display name are written even when empty; the three optional members are
    // left out.
    EXPECT_EQ(service.to_json(), jsontext::parse(R"({"service": "", "display-name": ""})"));
}

// Each document is read over a filled descriptor, written out and read into a fresh one. Null,
// absent and empty optional members all end up the same, as fields that are empty and not written,
// while a single blank is a value like any other.
TEST(ServiceDesc, DocumentsReadWrittenAndReadBack) {
    const struct {
        const char* name;
        const char* document;
        const char* written;  // what to_json gives afterwards
    } cases[] = {
        {"every member", FULL, FULL},
        {"empty optional members are left out",
         R"({"service": "a", "display-name": "A", "display-name-i18n": "", "mustache-path": "",
             "reloader-path": ""})",
         R"({"service": "a", "display-name": "A"})"},
        {"empty display name is still written", R"({"service": "a", "display-name": ""})",
         R"({"service": "a", "display-name": ""})"},
        {"null members read as absent",
         R"({"service": null, "display-name": null, "display-name-i18n": null,
             "mustache-path": null, "reloader-path": null})",
         R"({"service": "", "display-name": ""})"},
        {"absent members empty the fields", "{}", R"({"service": "", "display-name": ""})"},
        {"blanks count as present",
         R"({"service": " ", "display-name": " ", "display-name-i18n": " ", "mustache-path": " ",
             "reloader-path": " "})",
         R"({"service": " ", "display-name": " ", "display-name-i18n": " ", "mustache-path": " ",
             "reloader-path": " "})"},
        {"other members are dropped",
         R"({"service": "a", "display-name": "A", "system-service": true, "note": "x"})",
         R"({"service": "a", "display-name": "A"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDesc service = filled_descriptor();

        EXPECT_EQ(service.from_json(jsontext::parse(c.document)), 0);

        const Json::Value written = service.to_json();
        EXPECT_EQ(written, jsontext::parse(c.written));
        // The has_ functions must agree with what to_json writes: each is true exactly when its
        // member is in the output.
        EXPECT_EQ(service.has_i18n_display_name(), written.isMember("display-name-i18n"));
        EXPECT_EQ(service.has_mustache(), written.isMember("mustache-path"));
        EXPECT_EQ(service.has_reloader(), written.isMember("reloader-path"));
        // Starts empty, unlike the descriptor above, so its strings can only come from the written
        // form.
        ServiceDesc read_back;
        read_back.from_json(written);
        EXPECT_EQ(strings_of(read_back), strings_of(service));
    }
}

// Puts 11 values into each of the 5 members in turn, 55 documents in all. Only a JSON string is
// taken; numbers and booleans are not converted to text, so 42 reads as "" and not "42".
TEST(ServiceDesc, MemberOfAnotherTypeReadsAsEmpty) {
    const struct {
        const char* value;
        const char* read_as;
    } values[] = {
        {"null", ""},         {"true", ""},          {"false", ""},  {"42", ""},
        {"-1.5", ""},         {"\"text\"", "text"},  {"\"\"", ""},   {"[]", ""},
        {"[\"text\"]", ""},   {"{}", ""},            {"{\"service\": \"text\"}", ""},
    };
    const std::vector<std::string> full = strings_of(filled_descriptor());
    for (size_t i = 0; i < fields().size(); ++i) {
        for (const auto& value : values) {
            SCOPED_TRACE(std::string(fields()[i].member) + ": " + value.value);
            // Parsed anew for every value, so only the member under test differs from FULL.
            Json::Value document = jsontext::parse(FULL);
            document[fields()[i].member] = jsontext::parse(value.value);
            ServiceDesc service;
            // Starts at a value that is not the expected one, so a call that throws cannot pass
            // the check for 0 below.
            int result = -1;

            EXPECT_NO_THROW(result = service.from_json(document));

            EXPECT_EQ(result, 0);
            // All fields keep their FULL values except the one at index i, which shows that a bad
            // member does not disturb its neighbours.
            std::vector<std::string> expected = full;
            expected[i] = value.read_as;
            EXPECT_EQ(strings_of(service), expected);
        }
    }
}

// Such a document is not an error: from_json returns 0 and clears what the descriptor held, just
// as it does for "{}".
TEST(ServiceDesc, DocumentThatIsNoObjectGivesAnEmptyDescriptor) {
    // An array that holds a whole descriptor is still no descriptor.
    const std::string documents[] = {"null", "true", "7",  "2.5",
                                     "\"web\"", "[]", std::string("[") + FULL + "]"};
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        ServiceDesc service = filled_descriptor();
        int result = -1;

        EXPECT_NO_THROW(result = service.from_json(jsontext::parse(document)));

        EXPECT_EQ(result, 0);
        // The descriptor was filled beforehand, so these empty strings show that the old values
        // were cleared.
        EXPECT_EQ(strings_of(service), std::vector<std::string>(5));
    }
}

// The mark is set before the read to show that from_json leaves it alone, although it replaces
// every string. It is not written either, so a copy made through JSON comes back without it.
TEST(ServiceDesc, SystemServiceMarkLivesOnlyInMemory) {
    ServiceDesc service;
    service.set_system_service();

    service.from_json(jsontext::parse(FULL));

    EXPECT_TRUE(service.is_system_service());
    EXPECT_EQ(service.to_json(), jsontext::parse(FULL));
    ServiceDesc read_back;
    read_back.from_json(service.to_json());
    EXPECT_FALSE(read_back.is_system_service());
}

}  // namespace
