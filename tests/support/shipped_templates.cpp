/*
 * Finds templates by reading the registration configs in the build's copy of a server directory,
 * then checks the other way round that each template file there is named by a config or reached
 * through includes. What does not fit is added as a sentence to a list of problems, so one pass
 * reports everything it finds. Rendering sets up a scratch root with a single joined service, lets
 * the library render it, and rewrites host paths so that the text can be compared with a stored
 * snapshot.
 */
#include "support/shipped_templates.hpp"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include <json/writer.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/outcomes.hpp>
#include <qelmtls/paths.hpp>

#include "support/json_text.hpp"
#include "support/scratch_root.hpp"

namespace fs = std::filesystem;

namespace shipped {
namespace {

const char MUSTACHE_SUFFIX[] = ".mustache";
// Where the Debian package installs the templates: the snapshots read as its files do on any host.
const char PACKAGE_TEMPLATE_DIR[] = "/usr/share/qelmtls/templates";

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Names of the entries of a directory that pass keep, in name order; none when it cannot be read.
template <typename Keep>
std::vector<std::string> entries(const std::string& directory, Keep keep) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms do not throw: a directory that cannot be opened gives the end iterator
    // at once, and a failed step ends the loop with the names found so far.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        if (keep(*it)) names.push_back(it->path().filename().string());
    // Directory order differs between file systems; sorting gives the callers the same order on
    // every host.
    std::sort(names.begin(), names.end());
    return names;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // An empty search text matches at every position, and with an empty replacement the loop would
    // never move on.
    if (from.empty()) return text;
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again: "a" to "aa" turns "a" into "aa" and stops.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The names a template includes as partials ({{>name}}), read from beside it.
std::vector<std::string> partials_of(const std::string& text) {
    static const std::regex partial(R"(\{\{>\s*([^}\s]+)\s*\}\})");
    std::vector<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), partial), end; it != end; ++it)
        names.push_back((*it)[1].str());
    return names;
}

// The templates and partials of a server directory that its named templates reach.
std::set<std::string> reached_files(const std::string& directory, const std::vector<Template>& named) {
    std::set<std::string> reached;
    std::vector<std::string> pending;
    // Template names are kept without their suffix, so it is put back here. Partial names are
    // taken as file names just as the template writes them.
    for (const Template& shipped : named) pending.push_back(shipped.name + MUSTACHE_SUFFIX);
    while (!pending.empty()) {
        const std::string file = pending.back();
        pending.pop_back();
        // A file seen before is not read again, which also ends the walk when partials include
        // each other.
        if (!reached.insert(file).second) continue;
        for (const std::string& partial : partials_of(scratch::read_file(directory + "/" + file)))
            pending.push_back(partial);
    }
    return reached;
}

// The entries of one registration config that name a template.
void add_named_templates(const std::string& server, const std::string& config_path,
                         std::vector<Template>& found, std::vector<std::string>& problems) {
    // Being const matters: looking up a missing key then gives a null value instead of adding the
    // key. The lookup is made only on an object, as jsoncpp does not allow it on an array or a
    // string.
    const Json::Value config = jsontext::parse(scratch::read_file(config_path));
    const Json::Value& services =
        config.isObject() ? config["services"] : Json::Value::nullSingleton();
    if (!services.isArray()) {
        problems.push_back(config_path + " has no \"services\" array");
        return;
    }
    for (const Json::Value& entry : services) {
        if (!entry.isObject() || !entry["mustache-path"].isString()) continue;
        const std::string named = entry["mustache-path"].asString();
        const std::string tail = "/" + server + "/";
        // For server "nginx" and "/usr/share/qelmtls/templates/nginx/nginx-tls.conf.mustache", the
        // tail is "/nginx/", the file is "nginx-tls.conf.mustache" and the install directory is
        // "/usr/share/qelmtls/templates". The last match is taken, so a directory of the same name
        // earlier in the path does no harm.
        const size_t at = named.rfind(tail);
        const std::string file = at == std::string::npos ? "" : named.substr(at + tail.size());
        if (file.empty() || !ends_with(file, MUSTACHE_SUFFIX) ||
            file.find('/') != std::string::npos) {
            problems.push_back(config_path + " names a template outside templates/" + server +
                               "/: " + named);
            continue;
        }
        Template shipped;
        shipped.server = server;
        // sizeof counts the NUL, so 10 - 1 = 9 characters are cut and "nginx-tls.conf.mustache"
        // becomes "nginx-tls.conf".
        shipped.name = file.substr(0, file.size() - (sizeof MUSTACHE_SUFFIX - 1));
        shipped.built_path = std::string(QELMTLS_BUILT_TEMPLATES_DIR) + "/" + server + "/" + file;
        shipped.install_dir = named.substr(0, at);
        shipped.entry = entry;
        if (!fs::is_regular_file(shipped.built_path))
            problems.push_back(config_path + " names " + file + ", which the build does not make");
        else
            found.push_back(shipped);
    }
}

}  // namespace

std::vector<std::string> servers() {
    return entries(QELMTLS_TEMPLATE_SOURCE_DIR,
                   [](const fs::directory_entry& entry) { return entry.is_directory(); });
}

std::vector<Template> templates_of(const std::string& server, std::vector<std::string>& problems) {
    const std::string built = std::string(QELMTLS_BUILT_TEMPLATES_DIR) + "/" + server;
    if (!fs::is_directory(built)) {
        problems.push_back("templates/" + server +
                           " is not configured by the build (QELMTLS_TEMPLATE_SERVERS)");
        return {};
    }
    std::vector<Template> found;
    const auto regular = [](const fs::directory_entry& entry) { return entry.is_regular_file(); };
    for (const std::string& file : entries(built, regular))
        if (ends_with(file, ".json")) add_named_templates(server, built + "/" + file, found, problems);
    // Needs the templates of all configs: checked after each config, a template named by a later
    // one would be reported as unused.
    const std::set<std::string> reached = reached_files(built, found);
    for (const std::string& file : entries(built, regular))
        if (ends_with(file, MUSTACHE_SUFFIX) && reached.count(file) == 0)
            problems.push_back("templates/" + server + "/" + file +
                               " is installed, but no registration config names it and no "
                               "template includes it");
    return found;
}

std::string snapshot_root() { return std::string(QELMTLS_TEST_DATA_DIR) + "/render"; }

std::string snapshot_path(const Template& shipped, size_t templates_of_server,
                          const qelmtls::LevelPolicy& level) {
    std::string directory = snapshot_root() + "/" + shipped.server + "/";
    // With two templates, "nginx-tls.conf" gets the directory "nginx-tls/", so their files for one
    // level do not collide. Two names equal up to the first dot would share a directory.
    if (templates_of_server > 1) directory += shipped.name.substr(0, shipped.name.find('.')) + "/";
    return directory + level.name + ".conf";
}

// Sets text only on success and problem only on failure. It empties the scratch root, so a caller
// must not keep files of its own there across a call.
bool render(const Template& shipped, const qelmtls::LevelPolicy& level, std::string& text,
            std::string& problem) {
    if (!shipped.entry["service"].isString()) {
        problem = shipped.server + ": the registration config's entry names no service";
        return false;
    }
    const std::string service = shipped.entry["service"].asString();
    // Comes before the store and the descriptor are written, since it removes both. It also leaves
    // this service as the only one, which is why exactly one outcome is expected below.
    scratch::reset();
    Json::Value store;
    store["default-level"] = 2;
    store["services"][service]["display-name"] = "Snapshot";
    store["services"][service]["current-level"] = level.level;
    scratch::write_store(Json::writeString(Json::StreamWriterBuilder(), store));
    // The descriptor joining writes is the registration config's entry; only its template is
    // this build's copy rather than the installed one.
    Json::Value descriptor = shipped.entry;
    descriptor["mustache-path"] = shipped.built_path;
    scratch::write_file(scratch::descriptor_path(service),
                        Json::writeString(Json::StreamWriterBuilder(), descriptor));

    std::vector<qelmtls::RenderOutcome> outcomes;
    qelmtls::APIProvider().render_service_templates(outcomes);
    if (outcomes.size() != 1 || outcomes[0].status != qelmtls::RenderStatus::rendered) {
        problem = shipped.built_path + " was not rendered at " + level.name;
        return false;
    }
    text = scratch::read_file(scratch::rendered_path(service));
    // The install directory goes first: where it begins with the scratch prefix, removing the
    // prefix beforehand would leave text that no longer matches it.
    text = replaced(text, shipped.install_dir, PACKAGE_TEMPLATE_DIR);
    text = replaced(text, qelmtls::PATH_PREFIX, "");
    return true;
}

}  // namespace shipped
