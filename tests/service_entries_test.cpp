// Writing a service list's entries into a loaded data store document.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/service_desc.hpp>

#include "datastore.hpp"
#include "support/json_text.hpp"
#include "support/test_log.hpp"

namespace {

// The document before and after the update, both as JSON text. They are compared once parsed, so
// spacing does not matter.
struct Case {
    const char* name;
    const char* document;
    std::vector<const char*> descriptors;  // the service list, in order
    const char* expected;
};

// Keeps the order and any duplicates, which the cases with two descriptors for one service depend
// on. The result of from_json is not checked, so each text has to be a valid descriptor.
std::vector<qelmtls::ServiceDesc> service_list(const std::vector<const char*>& descriptors) {
    std::vector<qelmtls::ServiceDesc> list;
    for (const char* text : descriptors) {
        qelmtls::ServiceDesc service;
        service.from_json(jsontext::parse(text));
        list.push_back(service);
    }
    return list;
}

// An entry is rebuilt from its descriptor, and only current-level is carried over from the old
// one. A new service gets level 0, not a copy of the default: with default-level 2 the entry still
// says 0. Levels are not checked for range, so -3 stays -3. The mustache and reloader paths never
// reach the store. For duplicates the second pass finds the entry the first one made, so the last
// names win and the level stays.
TEST(ServiceEntries, KeepLevelsAndReplaceEntriesWhole) {
    const Case cases[] = {
        {"new service follows the default level", R"({"default-level": 2, "services": {}})",
         {R"({"service": "mail", "display-name": "Mail", "display-name-i18n": "mail_name",
              "mustache-path": "/t/mail", "reloader-path": "/r/mail"})"},
         R"({"default-level": 2, "services": {
              "mail": {"display-name": "Mail", "display-name-i18n": "mail_name",
                       "current-level": 0}}})"},
        {"present entry keeps its level, loses i18n name and other members",
         R"({"default-level": 2, "services": {
              "mail": {"display-name": "Old", "display-name-i18n": "old_name", "current-level": 3,
                       "note": "hand-made"}}})",
         {R"({"service": "mail", "display-name": "Mail", "display-name-i18n": ""})"},
         R"({"default-level": 2, "services": {
              "mail": {"display-name": "Mail", "current-level": 3}}})"},
        {"present entry without a level gets 0",
         R"({"default-level": 2, "services": {"mail": {"display-name": "Mail"}}})",
         {R"({"service": "mail", "display-name": "Mail"})"},
         R"({"default-level": 2, "services": {
              "mail": {"display-name": "Mail", "current-level": 0}}})"},
        {"unlisted entries and other members stay",
         R"({"default-level": 1, "site": "north", "services": {
              "ldap": {"display-name": "LDAP", "current-level": 7, "note": "kept"}}})",
         {R"({"service": "mail", "display-name": ""})"},
         R"({"default-level": 1, "site": "north", "services": {
              "ldap": {"display-name": "LDAP", "current-level": 7, "note": "kept"},
              "mail": {"display-name": "", "current-level": 0}}})"},
        {"empty list changes nothing",
         R"({"default-level": 1, "services": {"ldap": {"display-name": "LDAP"}}})", {},
         R"({"default-level": 1, "services": {"ldap": {"display-name": "LDAP"}}})"},
        {"duplicate of a new service: second names, first pass's level",
         R"({"default-level": 1, "services": {}})",
         {R"({"service": "mail", "display-name": "First", "display-name-i18n": "first"})",
          R"({"service": "mail", "display-name": "Second"})"},
         R"({"default-level": 1, "services": {
              "mail": {"display-name": "Second", "current-level": 0}}})"},
        {"duplicate of a present service keeps its level through both passes",
         R"({"default-level": 1,
              "services": {"mail": {"display-name": "Old", "current-level": -3}}})",
         {R"({"service": "mail", "display-name": "First"})",
          R"({"service": "mail", "display-name": "Second", "display-name-i18n": "second"})"},
         R"({"default-level": 1, "services": {
              "mail": {"display-name": "Second", "display-name-i18n": "second",
                       "current-level": -3}}})"},
        {"document that is not a store is left as it is", "[1]",
         {R"({"service": "mail", "display-name": "Mail"})"}, "[1]"},
        {"services that are not an object are left as they are",
         R"({"default-level": 1, "services": "mail"})",
         {R"({"service": "mail", "display-name": "Mail"})"},
         R"({"default-level": 1, "services": "mail"})"},
    };
    // Each case has its own document and an emptied log, so none depends on the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::clear();
        Json::Value document = jsontext::parse(c.document);

        // The result is 0 in every case, also for "[1]" and for services given as a string, where
        // nothing is written. A caller cannot tell from it whether entries were stored; only the
        // document shows that.
        EXPECT_EQ(qelmtls::update_service_entries(document, service_list(c.descriptors)), 0);

        // The whole document is compared, so a change to an unlisted entry such as "ldap" or to a
        // member such as "site" fails the case too.
        EXPECT_EQ(document, jsontext::parse(c.expected));
        // The update must also be silent, including when it leaves the document as it was.
        EXPECT_TRUE(testlog::lines().empty()) << testlog::dump();
    }
}

}  // namespace
