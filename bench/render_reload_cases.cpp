// render_service_template over every joined service and execute_service_reloader over every
// reloader, beside rendering the same templates and spawning the same programs directly.
#include <qelmtls/api_provider.hpp>
#include <qelmtls/paths.hpp>

#include "bench_root.hpp"
#include "cases.hpp"
#include "direct_ops.hpp"
#include "paired_cases.hpp"

namespace bench {
namespace {

// A store of count services, each with a descriptor that names the template.
std::function<void()> services_with_templates(int count) {
    return [count] {
        clear_library_files();
        write_plain(qelmtls::DATASTORE_PATH, direct::json_text(stored_services_document(count)));
        for (int i = 0; i < count; ++i) {
            Json::Value descriptor(Json::objectValue);
            descriptor["service"] = stored_service_name(i);
            descriptor["display-name"] = "Stored service " + std::to_string(i);
            descriptor["mustache-path"] = template_path();
            write_plain(qelmtls::descriptor_path(stored_service_name(i)),
                        direct::json_text(descriptor));
        }
        flush_to_disk();
    };
}

// count reloader links to one program, as joins leave them.
std::function<void()> reloader_links(int count) {
    return [count] {
        clear_library_files();
        for (int i = 0; i < count; ++i)
            link_plain(reloader_program_path(),
                       qelmtls::reloader_link_path(stored_service_name(i)));
        flush_to_disk();
    };
}

int effective_level(const Json::Value& document, const std::string& name) {
    const Json::Value& entry = document["services"][name];
    int level = entry["current-level"].asInt();
    return level != 0 ? level : document["default-level"].asInt();
}

// Floor of a rendering: parse the store; for each service parse its descriptor, read and render
// its template for its level, and durably replace its rendered file (temp + fsync + rename +
// directory fsync).
bool direct_render() {
    Json::Value document;
    if (!direct::load_json(qelmtls::DATASTORE_PATH, document)) return false;
    for (const std::string& name : document["services"].getMemberNames()) {
        Json::Value descriptor;
        std::string template_text, output;
        if (!direct::load_json(qelmtls::descriptor_path(name), descriptor) ||
            !direct::read_file(descriptor["mustache-path"].asString(), template_text) ||
            !direct::render_text(template_text, direct::level_key(effective_level(document, name)),
                                 output) ||
            !direct::durable_replace(qelmtls::rendered_config_path(name), output))
            return false;
    }
    return true;
}

// Floor of a reload: list both directories, then spawn each program and wait for it.
bool direct_reload() {
    std::vector<std::string> paths;
    for (const char* directory : {qelmtls::SYSTEM_RELOADER_DIR, qelmtls::LOCAL_RELOADER_DIR}) {
        std::vector<std::string> names;
        if (!direct::list_names(directory, names)) return false;
        for (const std::string& name : names) paths.push_back(directory + name);
    }
    bool all_succeeded = true;
    for (const std::string& path : paths) all_succeeded = direct::spawn_and_wait(path) == 0 && all_succeeded;
    return all_succeeded;
}

}  // namespace

void register_render_reload_cases() {
    for (const CallSize& size : CALL_SIZES)
        register_pair({"render_service_template", size.services, "services", 1.3, size.iterations,
                       size.repetitions},
                      {services_with_templates(size.services), nullptr,
                       [] { return qelmtls::APIProvider().render_service_template() == 0; },
                       direct_render});
    for (const CallSize& size : CALL_SIZES)
        register_pair({"execute_service_reloader", size.services, "reloaders", 1.3,
                       size.iterations, size.repetitions},
                      {reloader_links(size.services), nullptr,
                       [] { return qelmtls::APIProvider().execute_service_reloader() == 0; },
                       direct_reload});
}

bool check_render_reload_floors(std::string& problem) {
    services_with_templates(12)();
    qelmtls::APIProvider().render_service_template();
    const auto after_library = library_files();
    services_with_templates(12)();
    if (!direct_render() || library_files() != after_library) {
        problem = "render_service_template: the floor renders other files than the library: " +
                  first_difference(after_library, library_files());
        return false;
    }
    if (after_library.size() != 1 + 2 * 12) {
        problem = "render_service_template: the library did not render every service";
        return false;
    }
    return true;
}

}  // namespace bench
