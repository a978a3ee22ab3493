// Which registration configs join and leave accept, and the service list built from one.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_list.hpp"
#include "support/json_text.hpp"
#include "support/test_log.hpp"
#include "validator.hpp"

namespace {

// The config is the JSON text of a whole registration config, the top-level "system-service"
// member included.
struct Case {
    const char* name;
    const char* config;
    bool accepted;
};

// An empty display name passes, but an optional member that is present must be a string with
// content. Unknown members are ignored, and so is a "system-service" inside an element, even as a
// string. At the top level it may be a boolean, a number or null, the kinds jsoncpp can turn into
// a boolean, and not a string, array or object. One faulty element refuses the whole config.
const Case CASES[] = {
    {"empty services", R"({"services": []})", true},
    {"every member", R"({"services": [{"service": "web", "display-name": "Web",
        "display-name-i18n": "web_name", "mustache-path": "/t/web", "reloader-path": "/r/web"}]})",
     true},
    {"empty display name", R"({"services": [{"service": "web", "display-name": ""}]})", true},
    {"service of one blank", R"({"services": [{"service": " ", "display-name": "W"}]})", true},
    {"other members", R"({"site": 1, "services": [{"service": "web", "display-name": "W",
        "note": [1], "system-service": "yes"}]})",
     true},
    {"system-service true", R"({"system-service": true, "services": []})", true},
    {"system-service false", R"({"system-service": false, "services": []})", true},
    {"system-service integer", R"({"system-service": 1, "services": []})", true},
    {"system-service real", R"({"system-service": 0.5, "services": []})", true},
    {"system-service null", R"({"system-service": null, "services": []})", true},

    {"config is an array", R"([{"services": []}])", false},
    {"config is null", "null", false},
    {"no services", R"({"system-service": true})", false},
    {"services null", R"({"services": null})", false},
    {"services an object", R"({"services": {"web": {"service": "web", "display-name": "W"}}})",
     false},
    {"services a string", R"({"services": "web"})", false},
    {"element a string", R"({"services": ["web"]})", false},
    {"element null", R"({"services": [null]})", false},
    {"no service", R"({"services": [{"display-name": "W"}]})", false},
    {"service null", R"({"services": [{"service": null, "display-name": "W"}]})", false},
    {"service a number", R"({"services": [{"service": 7, "display-name": "W"}]})", false},
    {"service empty", R"({"services": [{"service": "", "display-name": "W"}]})", false},
    {"service with slash", R"({"services": [{"service": "a/b", "display-name": "W"}]})", false},
    {"service with NUL", R"({"services": [{"service": "a\u0000b", "display-name": "W"}]})",
     false},
    {"no display name", R"({"services": [{"service": "web"}]})", false},
    {"display name a number", R"({"services": [{"service": "web", "display-name": 1}]})", false},
    {"i18n name empty",
     R"({"services": [{"service": "web", "display-name": "W", "display-name-i18n": ""}]})", false},
    {"i18n name null",
     R"({"services": [{"service": "web", "display-name": "W", "display-name-i18n": null}]})",
     false},
    {"mustache path empty",
     R"({"services": [{"service": "web", "display-name": "W", "mustache-path": ""}]})", false},
    {"mustache path an array",
     R"({"services": [{"service": "web", "display-name": "W", "mustache-path": ["/t"]}]})", false},
    {"reloader path empty",
     R"({"services": [{"service": "web", "display-name": "W", "reloader-path": ""}]})", false},
    {"reloader path a number",
     R"({"services": [{"service": "web", "display-name": "W", "reloader-path": 5}]})", false},
    {"second element faulty", R"({"services": [{"service": "web", "display-name": "W"},
        {"display-name": "X"}]})",
     false},
    {"system-service a string", R"({"system-service": "true", "services": []})", false},
    {"system-service an array", R"({"system-service": [true], "services": []})", false},
    {"system-service an object", R"({"system-service": {}, "services": []})", false},
};

TEST(RegistrationConfig, AcceptedAndRejectedConfigs) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        testlog::clear();
        const Json::Value config = jsontext::parse(c.config);
        // Starts as the opposite of what is expected. If the validator throws, the assignment does
        // not happen and the comparison below fails too.
        bool accepted = !c.accepted;

        // jsoncpp throws when a string or an array is indexed by a member name, so configs of the
        // wrong shape must be recognised before their members are read. They have to come back as
        // false, not as an exception.
        EXPECT_NO_THROW(accepted = qelmtls::validate_registration_config(config));

        EXPECT_EQ(accepted, c.accepted);
        // A refusal is told by the return value alone; reporting it is left to the caller.
        EXPECT_TRUE(testlog::lines().empty()) << testlog::dump();
    }
}

TEST(RegistrationConfig, ServiceListKeepsOrderDuplicatesAndTheSystemMark) {
    // The flag is read by its truth value: null, false and 0 count as not set, and any other
    // number counts as set, so 0.5 marks the services just as 1 does.
    const struct {
        const char* flag;  // the top-level "system-service" member, nullptr for none
        bool system;
    } flags[] = {{nullptr, false}, {"null", false}, {"false", false}, {"0", false},
                 {"true", true},   {"1", true},     {"0.5", true}};
    for (const auto& flag : flags) {
        SCOPED_TRACE(flag.flag ? flag.flag : "absent");
        // The mail element carries a "system-service" of its own that says false. With a true flag
        // at the top it still has to come out as a system service, so the member inside the
        // element has no say.
        Json::Value config = jsontext::parse(R"({"services": [
            {"service": "web", "display-name": "First"},
            {"service": "mail", "display-name": "Mail", "system-service": false},
            {"service": "web", "display-name": "Second"}]})");
        // For nullptr the member is left out altogether, which must give the same as an explicit
        // null.
        if (flag.flag != nullptr) config["system-service"] = jsontext::parse(flag.flag);

        const std::vector<qelmtls::ServiceDesc> list = qelmtls::service_list_of(config);

        // Service and display name are joined, because the two "web" elements can only be told
        // apart by the second part.
        std::vector<std::string> names;
        for (const qelmtls::ServiceDesc& service : list) {
            names.push_back(service.get_service_name() + "/" + service.get_display_name());
            // The mark belongs to the whole config, so every service of the list has the same one.
            EXPECT_EQ(service.is_system_service(), flag.system);
        }
        // Both "web" elements stay, in the order of the config; the list does not merge or sort.
        EXPECT_EQ(names, (std::vector<std::string>{"web/First", "mail/Mail", "web/Second"}));
    }
}

}  // namespace
