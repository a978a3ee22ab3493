/*
 * Runs the commands that show or change levels, turning the data store's answers into printed
 * output and an exit code. status builds its JSON document first and prints the text from it, so
 * both forms tell the same. The set commands read the stored level, write only when it differs,
 * and end in finish_level_change, which may hand the same report on to run_apply_after. Failures
 * of the store get their words mostly from store_result_ok, which must see a result code and not a
 * level.
 */
#include "store_commands.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <qelmtls/qelmtls.hpp>

#include "console.hpp"
#include "framework_commands.hpp"
#include "json_text.hpp"
#include "level_names.hpp"
#include "store_problem.hpp"

namespace tls_profile {
namespace {

// The result by which a store that could not be loaded is told apart from one that could not be
// written.
constexpr int STORE_UNLOADABLE = -2;


// Anything but an integer reads as 0, which as a service's own level means that it follows the
// default.
int int_member(const Json::Value& object, const char* key) {
    const Json::Value& value = member(object, key);
    return value.isInt() ? value.asInt() : 0;
}

// A default-constructed Json::Value is null, so an empty path shows as null in JSON and as none in
// the text.
Json::Value path_or_null(const std::string& path) {
    return path.empty() ? Json::Value() : Json::Value(path);
}

// The descriptor the service joined with; the store does not keep its paths. The library reads
// it, so a FIFO or a huge file there cannot hold the tool.
qelmtls::ServiceDesc read_descriptor(const std::string& service) {
    Json::Value document;
    qelmtls::ServiceDesc descriptor;
    if (qelmtls::APIProvider().read_service_descriptor(service, document) != 0) {
        // Copied at once, since the output below and the calls in it may overwrite errno.
        int error = errno;
        std::cerr << "tls-profile: service " << printable(service) << ": cannot read "
                  << printable(qelmtls::descriptor_path(service)) << ": " << std::strerror(error)
                  << '\n';
        // The service stays in the status with what a default-constructed descriptor holds; only
        // standard error tells of the problem.
        return descriptor;
    }
    descriptor.from_json(document);
    return descriptor;
}

// Joins three sources: entry gives the display name and the own level, the store is asked for the
// effective level, and the descriptor gives the paths. The effective level is not worked out from
// current-level here, so the library alone decides how the two relate.
Json::Value service_status(const std::string& service, const Json::Value& entry) {
    const Json::Value& display_name = member(entry, "display-name");
    int effective = qelmtls::DataStoreProvider().get_service_level(service);
    const qelmtls::ServiceDesc descriptor = read_descriptor(service);
    Json::Value status(Json::objectValue);
    status["service"] = service;
    // Made a string whatever the store holds, so that print_status_text can call asString without
    // a type test.
    status["display-name"] = display_name.isString() ? display_name.asString() : std::string();
    status["current-level"] = int_member(entry, "current-level");
    add_level_members(status, "effective-level", effective);
    status["mustache-path"] = path_or_null(descriptor.get_mustahce_path());
    status["reloader-path"] = path_or_null(descriptor.get_reloader_path());
    return status;
}

std::string text_or_none(const Json::Value& value) {
    return value.isString() ? printable(value.asString()) : std::string("none");
}

// As an own level, 0 is no level but a pointer to the default, so it gets words of its own.
std::string describe_own_level(int level) {
    return level == 0 ? std::string("default (0)") : describe_level(level);
}

// Takes only a document that status_document filled: the members are read unchecked, so a null
// status must be turned away first, as run_status does.
void print_status_text(const Json::Value& status) {
    std::cout << "default level: " << describe_level(status["default-level"].asInt()) << '\n';
    const Json::Value& services = status["services"];
    if (services.empty()) std::cout << "services: none\n";
    for (const Json::Value& service : services) {
        std::cout << '\n' << printable(service["service"].asString()) << " ("
                  << printable(service["display-name"].asString()) << ")\n"
                  << "  own level:       " << describe_own_level(service["current-level"].asInt())
                  << '\n'
                  << "  effective level: " << describe_level(service["effective-level"].asInt())
                  << '\n'
                  << "  template:        " << text_or_none(service["mustache-path"]) << '\n'
                  << "  reloader:        " << text_or_none(service["reloader-path"]) << '\n';
    }
}

// Whether the service is joined, asked before a change so that the answer is a clear sentence
// rather than the library's -1, which also means a failed write.
bool is_joined(const std::string& service, const Json::Value& services) {
    // The type test goes first because isMember may not be asked of an array, a string or a
    // number.
    return services.isObject() && services.isMember(service);
}

}  // namespace

// Both the default level and the list of services can show that the store is unloadable, and
// either makes the whole result null. A store without services still gives an object.
Json::Value status_document() {
    qelmtls::DataStoreProvider store;
    int default_level = store.get_default_level();
    if (default_level == STORE_UNLOADABLE) return Json::Value();
    Json::Value services = store.list_services();
    if (!services.isObject()) return Json::Value();
    Json::Value status(Json::objectValue);
    add_level_members(status, "default-level", default_level);
    // Set explicitly so that a store without services shows an empty array and not a missing
    // member.
    status["services"] = Json::Value(Json::arrayValue);
    // getMemberNames returns the keys sorted, which is where the name order comes from.
    for (const std::string& name : services.getMemberNames())
        status["services"].append(service_status(name, member(services, name)));
    return status;
}

// A Report is made only for the failure; a good status is printed directly. Quiet output silences
// the text but not the JSON.
int run_status(bool as_json) {
    Json::Value status = status_document();
    if (status.isNull()) {
        Report report(as_json);
        report.failure(store_unloadable_text() + ".");
        return finish(report);
    }
    if (as_json)
        print_json(status);
    else if (!quiet_output())
        print_status_text(status);
    // A descriptor that could not be read leaves the exit code as it is.
    return EXIT_OK;
}

namespace {

// The load, write and join failures every level command can meet; true when none happened.
bool store_result_ok(int result, Report& report) {
    // 0 is success, STORE_UNLOADABLE a failed load, and any other value counts as a failed write.
    // A report that had already failed gives false even for 0.
    if (result == STORE_UNLOADABLE)
        report.failure(store_unloadable_text() + ".");
    else if (result != 0)
        report.failure("the data store could not be written.");
    return !report.failed();
}

}  // namespace

int run_get_default(bool as_json) {
    Report report(as_json);
    int level = qelmtls::DataStoreProvider().get_default_level();
    // A level is not a result code: level 2 passed as it is would be reported as a failed write,
    // so all but the unloadable value go in as 0.
    if (store_result_ok(level == STORE_UNLOADABLE ? level : 0, report)) {
        add_level_members(report.document, "default-level", level);
        report.line(describe_level(level));
    }
    return finish(report);
}

namespace {

const char APPLY_REMINDER[] = "tls-profile apply renders and reloads it (set --apply does both)";

// Ends a level command that changed something: with apply, renders and reloads; otherwise says
// that nothing has reached the services yet.
int finish_level_change(Report& report, bool changed, const LevelChangeOptions& options) {
    // changed decides only about the reminder. With apply, an unchanged level is still rendered
    // and reloaded, so repeating a set with --apply brings services up to date after an earlier
    // set without it. A failed report is finished here and never applied.
    if (report.failed() || !options.apply) {
        if (changed && !report.failed()) report.line(APPLY_REMINDER);
        return finish(report);
    }
    return run_apply_after(report, options.timeout_seconds, false);
}

}  // namespace

// The empty braces are LevelChangeOptions with its defaults, so nothing is applied.
int run_set_default(int level, bool as_json) { return run_set_default(level, {}, as_json); }

int run_set_default(int level, const LevelChangeOptions& options, bool as_json) {
    Report report(as_json);
    // Put in before the store is touched, so that a failed command carries the member too.
    report.document["changed"] = false;
    qelmtls::DataStoreProvider store;
    const int before = store.get_default_level();
    if (before == level) {
        add_level_members(report.document, "default-level", level);
        report.line("default level is already " + describe_level(level) + "; nothing changed");
        return finish_level_change(report, false, options);
    }
    int result = store.set_default_level(static_cast<qelmtls::TlsProfileLevel>(level));
    if (store_result_ok(result, report)) {
        report.document["changed"] = true;
        add_level_members(report.document, "default-level", level);
        report.line("default level set to " + describe_level(level));
    }
    // Reached only after a write was tried, so a report without a failure means that the level did
    // change.
    return finish_level_change(report, !report.failed(), options);
}

int run_get_service(const std::string& service, bool as_json) {
    Report report(as_json);
    report.document["service"] = service;
    // A level stored as -1 or -2 is a level, not a failure: ask for presence apart.
    using Status = qelmtls::ServiceLevelLookup::Status;
    const qelmtls::ServiceLevelLookup lookup =
        qelmtls::DataStoreProvider().lookup_service_level(service);
    if (lookup.status == Status::not_joined) {
        report.failure("service " + printable(service) + " has not joined the framework.");
    } else if (store_result_ok(lookup.status == Status::store_unloadable ? STORE_UNLOADABLE : 0,
                               report)) {
        // Reached only when the status is neither not_joined nor store_unloadable, so the number
        // is a level whatever its value.
        add_level_members(report.document, "effective-level", lookup.level);
        report.line(describe_level(lookup.level));
    }
    return finish(report);
}

int run_set_service(const std::string& service, int level, bool as_json) {
    return run_set_service(service, level, {}, as_json);
}

// The order matters: the store must load, then the service must be joined, then the level must
// differ, and only then is anything written. The first two failures return at once, so no apply
// follows them.
int run_set_service(const std::string& service, int level, const LevelChangeOptions& options,
                    bool as_json) {
    Report report(as_json);
    report.document["service"] = service;
    report.document["changed"] = false;
    qelmtls::DataStoreProvider store;
    Json::Value services = store.list_services();
    if (!services.isObject()) {
        report.failure(store_unloadable_text() + ".");
        return finish(report);
    }
    if (!is_joined(service, services)) {
        report.failure("service " + printable(service) + " has not joined the framework.");
        return finish(report);
    }
    // The service's own level as stored: a level that is already what is asked changes nothing,
    // and nothing is written.
    const Json::Value& own = member(member(services, service), "current-level");
    // Asking 2 where 2 is stored, or 0 where nothing is stored, changes nothing; asking 2 where
    // nothing is stored is written. A stored value of another type, such as a string, never counts
    // as unchanged and so leads to a write.
    const bool unchanged = own.isInt() ? own.asInt() == level : level == 0 && own.isNull();
    // Filled in before the outcome is known, because the unchanged and the changed case both
    // report them.
    report.document["current-level"] = level;
    report.document["follows-default"] = level == 0;
    if (unchanged) {
        report.line(level == 0 ? printable(service) + " already follows the default level; nothing changed"
                               : printable(service) + " is already set to " + describe_level(level) +
                                     "; nothing changed");
        return finish_level_change(report, false, options);
    }
    int result = store.set_service_level(service, static_cast<qelmtls::TlsProfileLevel>(level));
    if (store_result_ok(result, report)) {
        report.document["changed"] = true;
        report.line(level == 0 ? printable(service) + " follows the default level"
                               : printable(service) + " set to " + describe_level(level));
    } else {
        // After a failed write the asked level is not known to be stored, so the document must not
        // claim it.
        report.document.removeMember("current-level");
        report.document.removeMember("follows-default");
    }
    return finish_level_change(report, !report.failed(), options);
}

}  // namespace tls_profile
