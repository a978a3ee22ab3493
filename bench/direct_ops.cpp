/*
 * Does the file, JSON, template, process and TLS context work that the floors are timed on, with
 * no layer above the system and library calls. Reading a store goes from read_file through the
 * strict parser; writing goes from json_text to durable_replace. Failures come back as false, null
 * or -1 without a message. The JSON reader and writer settings are built once and shared by later
 * calls.
 */
#include "direct_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>
#include <kainjow/mustache.hpp>
#include <openssl/pem.h>
#include <qelmtls/levels.hpp>

// POSIX leaves this declaration to the program; spawn_and_wait passes it on so that the child
// inherits the environment.
extern char** environ;

namespace direct {
namespace {

std::unique_ptr<Json::CharReader> strict_reader() {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Must follow strictMode, which turns strictRoot on; with it off, a document such as 5 parses
    // as well as an object or array.
    builder.settings_["strictRoot"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool write_all(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        // A write may take only part of the text: if 4 of 10 bytes go out, data moves on by 4 and
        // 6 are left for the next round.
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool fsync_directory(const std::string& directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// Best effort: when the file is absent or unusable the context simply stays without these
// parameters, and level_context still returns it.
void install_dh(SSL_CTX* ctx, const std::string& path) {
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) return;
    // BIO_NOCLOSE leaves the file to the fclose below, so it is closed once whether or not the BIO
    // could be made.
    BIO* bio = BIO_new_fp(file, BIO_NOCLOSE);
    EVP_PKEY* params = bio != nullptr ? PEM_read_bio_Parameters(bio, nullptr) : nullptr;
    BIO_free(bio);
    fclose(file);
    // On success the context owns the parameters, so they must not be freed here. Every other
    // outcome falls through to the free, which accepts null.
    if (params != nullptr && EVP_PKEY_is_a(params, "DH") && SSL_CTX_set0_tmp_dh_pkey(ctx, params) == 1)
        return;
    EVP_PKEY_free(params);
}

}  // namespace

bool read_file(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    // Zero is the end of the file and a negative count is a read error, after which text may hold
    // only the beginning.
    return n == 0;
}

bool parse_json(const std::string& text, Json::Value& value) {
    // Parsing changes the reader's state, so calls must not overlap in different threads.
    static const std::unique_ptr<Json::CharReader> reader = strict_reader();
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

bool load_json(const std::string& path, Json::Value& value) {
    std::string text;
    return read_file(path, text) && parse_json(text, value);
}

std::string json_text(const Json::Value& value) {
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder settings;
        settings.settings_["indentation"] = "    ";
        settings.settings_["emitUTF8"] = true;
        return settings;
    }();
    return Json::writeString(builder, value) + "\n";
}

bool durable_replace(const std::string& path, const std::string& text) {
    const std::string::size_type slash = path.rfind('/');
    const std::string directory = path.substr(0, slash + 1);
    // For "/a/b.json" this is "/a/.b.json.tmp". The same directory keeps the rename within one
    // file system, and the leading dot hides a leftover from list_names. The path must contain a
    // slash.
    const std::string temp = directory + "." + path.substr(slash + 1) + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The data is synced before the rename; otherwise a crash could leave the final name on an
    // incomplete file.
    bool written = write_all(fd, text) && fsync(fd) == 0;
    close(fd);
    return written && rename(temp.c_str(), path.c_str()) == 0 && fsync_directory(directory);
}

bool list_names(const std::string& directory, std::vector<std::string>& names) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return false;
    // Names are appended to what the caller passed in, and the sort below covers them all.
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return true;
}

int spawn_and_wait(const std::string& path) {
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid;
    // posix_spawn returns an error number instead of setting errno, so anything but 0 is a
    // failure.
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A program ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool render_text(const std::string& template_text, const std::string& level_key,
                 std::string& output) {
    kainjow::mustache::mustache compiled(template_text);
    if (!compiled.is_valid()) return false;
    kainjow::mustache::data context{kainjow::mustache::data::type::object};
    // Sections for other level keys find no value and are left out, while their inverted sections
    // are rendered.
    context.set(level_key, true);
    output = compiled.render(context);
    return true;
}

// The same settings in the same order as the library's factory, from the same level table.
SSL_CTX* level_context(int level, const std::string& dh_directory) {
    const qelmtls::LevelPolicy* row = qelmtls::policy_for(level);
    if (row == nullptr) return nullptr;
    const qelmtls::LevelPolicy& policy = *row;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_options(ctx, policy.options);
    bool configured = SSL_CTX_set_min_proto_version(ctx, policy.min_version) == 1;
    SSL_CTX_set_security_level(ctx, policy.security_level);
    // After one refused setting the remaining calls are skipped, and the half-configured context
    // is freed below.
    configured = configured && SSL_CTX_set_cipher_list(ctx, policy.ciphers) == 1 &&
                 SSL_CTX_set1_groups_list(ctx, policy.groups) == 1;
    if (!configured) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Comes after the security level is set, because OpenSSL checks the strength of the parameters
    // against it.
    if (policy.dh_file != nullptr) install_dh(ctx, dh_directory + policy.dh_file);
    return ctx;
}

const char* level_key(int level) {
    const qelmtls::LevelPolicy* policy = qelmtls::policy_for(level);
    // An empty string instead of null lets callers pass the result straight on as a std::string.
    return policy ? policy->key : "";
}

}  // namespace direct
