#include "bench_root.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <qelmtls/paths.hpp>

#include "direct_ops.hpp"

namespace bench {
namespace {

namespace fs = std::filesystem;

const char* const LIBRARY_DIRECTORIES[] = {qelmtls::SERVICES_DIR, qelmtls::CONFIG_DIR,
                                           qelmtls::SYSTEM_RELOADER_DIR,
                                           qelmtls::LOCAL_RELOADER_DIR, qelmtls::DHPARAM_DIR};

std::string host_file(const char* name) { return std::string(qelmtls::PATH_PREFIX) + "/bench/" + name; }

// Renders like a service's TLS configuration: a block per level and settings common to all. The
// section tags share their lines with text, so no line is standalone and every mustache renderer
// gives these bytes, the floor's too.
const char TEMPLATE_TEXT[] =
    "# TLS settings of this service, written for the host's TLS profile level.\n"
    "ssl_certificate /etc/ssl/certs/service.pem;\n"
    "ssl_certificate_key /etc/ssl/private/service.key;\n"
    "{{#mozilla_modern}}ssl_protocols TLSv1.2 TLSv1.3;\n"
    "ssl_ciphers ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;\n"
    "ssl_prefer_server_ciphers on;\n"
    "{{/mozilla_modern}}{{#mozilla_intermediate}}ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;\n"
    "ssl_ciphers ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256;\n"
    "ssl_dhparam /etc/ssl/dh2048.pem;\n"
    "{{/mozilla_intermediate}}{{#mozilla_old}}ssl_protocols SSLv3 TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;\n"
    "ssl_ciphers ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:HIGH:SEED:!aNULL:!eNULL;\n"
    "ssl_dhparam /etc/ssl/dh1024.pem;\n"
    "{{/mozilla_old}}ssl_session_timeout 1d;\n"
    "ssl_session_cache shared:TLS:10m;\n"
    "ssl_stapling on;\n";

const char RELOADER_TEXT[] = "#!/bin/sh\nexit 0\n";

// Well-known groups, so the files take no generation time: RFC 7919 ffdhe2048 and the 1024-bit
// group of RFC 5114.
bool write_dh_parameters(const std::string& path, const char* group) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* params = nullptr;
    bool made = ctx != nullptr && EVP_PKEY_paramgen_init(ctx) == 1;
    if (made) {
        OSSL_PARAM settings[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
            OSSL_PARAM_construct_end()};
        made = EVP_PKEY_CTX_set_params(ctx, settings) == 1 && EVP_PKEY_paramgen(ctx, &params) == 1;
    }
    BIO* file = made ? BIO_new_file(path.c_str(), "w") : nullptr;
    made = file != nullptr && PEM_write_bio_Parameters(file, params) == 1;
    BIO_free(file);
    EVP_PKEY_free(params);
    EVP_PKEY_CTX_free(ctx);
    return made;
}

bool fail(const std::string& what) {
    std::cerr << "bench set-up: " << what << "\n";
    return false;
}

}  // namespace

bool prepare_root() {
    if (std::string(qelmtls::PATH_PREFIX).empty())
        return fail("the library was built without a path prefix; refusing to write system files");
    std::error_code error;
    for (const char* directory : LIBRARY_DIRECTORIES) fs::create_directories(directory, error);
    fs::create_directories(host_file(""), error);
    if (error) return fail("cannot create directories under " + std::string(qelmtls::PATH_PREFIX));
    // Two runs in one root would clear each other's files. The lock lasts as long as the process.
    const int lock = open(host_file("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0)
        return fail("another benchmark run is using " + std::string(qelmtls::PATH_PREFIX));
    const std::string dh = qelmtls::DHPARAM_DIR;
    if (!write_dh_parameters(dh + "dh2048.pem", "ffdhe2048") ||
        !write_dh_parameters(dh + "dh1024.pem", "dh_1024_160"))
        return fail("cannot write DH parameters in " + dh);
    if (!write_plain(template_path(), TEMPLATE_TEXT) ||
        !write_plain(reloader_program_path(), RELOADER_TEXT) ||
        chmod(reloader_program_path().c_str(), 0755) != 0)
        return fail("cannot write the template and the reloader program");
    clear_library_files();
    return true;
}

std::string template_path() { return host_file("service.mustache"); }
std::string reloader_program_path() { return host_file("reload-service"); }

std::string stored_service_name(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "svc-%05d", index);
    return name;
}

std::string joining_service_name(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "new-%05d", index);
    return name;
}

Json::Value stored_services_document(int count) {
    static const int LEVEL_CYCLE[] = {1, 2, 3, 0};
    Json::Value document(Json::objectValue);
    document["default-level"] = 2;
    Json::Value& services = document["services"] = Json::Value(Json::objectValue);
    for (int i = 0; i < count; ++i) {
        Json::Value& entry = services[stored_service_name(i)];
        entry["display-name"] = "Stored service " + std::to_string(i);
        entry["display-name-i18n"] = "services.stored." + std::to_string(i);
        entry["current-level"] = LEVEL_CYCLE[i % 4];
    }
    return document;
}

Json::Value registration_config(int count) {
    Json::Value config(Json::objectValue);
    Json::Value& services = config["services"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < count; ++i) {
        Json::Value service(Json::objectValue);
        service["service"] = joining_service_name(i);
        service["display-name"] = "Joining service " + std::to_string(i);
        service["display-name-i18n"] = "services.joining." + std::to_string(i);
        service["mustache-path"] = template_path();
        service["reloader-path"] = reloader_program_path();
        services.append(service);
    }
    return config;
}

void clear_library_files() {
    std::error_code error;
    for (const char* directory : LIBRARY_DIRECTORIES) {
        if (std::string(directory) == qelmtls::DHPARAM_DIR) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory, error))
            fs::remove_all(entry.path(), error);
    }
    fs::remove(qelmtls::DATASTORE_PATH, error);
}

bool write_plain(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

bool link_plain(const std::string& target, const std::string& path) {
    unlink(path.c_str());
    return symlink(target.c_str(), path.c_str()) == 0;
}

void flush_to_disk() {
    int fd = open(qelmtls::PATH_PREFIX, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    syncfs(fd);
    close(fd);
}

std::map<std::string, std::string> library_files() {
    std::map<std::string, std::string> files;
    std::error_code error;
    std::string text;
    for (const char* directory : LIBRARY_DIRECTORIES) {
        if (std::string(directory) == qelmtls::DHPARAM_DIR) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
            const std::string path = entry.path().string();
            if (entry.is_symlink(error))
                files[path] = "-> " + fs::read_symlink(entry.path(), error).string();
            else if (direct::read_file(path, text))
                files[path] = text;
        }
    }
    if (direct::read_file(qelmtls::DATASTORE_PATH, text)) files[qelmtls::DATASTORE_PATH] = text;
    return files;
}

std::string first_difference(const std::map<std::string, std::string>& library,
                             const std::map<std::string, std::string>& floor) {
    std::map<std::string, std::string> paths(library);
    paths.insert(floor.begin(), floor.end());
    for (const auto& [path, unused] : paths) {
        auto in_library = library.find(path), in_floor = floor.find(path);
        const std::string library_text = in_library != library.end() ? in_library->second : "(none)";
        const std::string floor_text = in_floor != floor.end() ? in_floor->second : "(none)";
        if (library_text != floor_text)
            return path + "\n--- library:\n" + library_text + "\n--- floor:\n" + floor_text;
    }
    return std::string();
}

}  // namespace bench
