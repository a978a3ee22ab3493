// The bare work that the library's operations wrap, done directly with JsonCpp, OpenSSL, the
// mustache renderer and system calls. Each floor of the benchmarks is built from these, and each
// does what the library must do at the least: the same parse, the same serialisation (the same
// JsonCpp settings, so the bytes on disk are the same) and the same durable replacement of a file.
#ifndef QELMTLS_BENCH_DIRECT_OPS_HPP
#define QELMTLS_BENCH_DIRECT_OPS_HPP

#include <string>
#include <vector>

#include <json/value.h>
#include <openssl/ssl.h>

namespace direct {

bool read_file(const std::string& path, std::string& text);
// Strict standard JSON, any value as the document.
bool parse_json(const std::string& text, Json::Value& value);
bool load_json(const std::string& path, Json::Value& value);
// Four-space indentation, UTF-8 kept as it is, and a final newline.
std::string json_text(const Json::Value& value);

// Crash-safe replacement: the text goes to ".<name>.tmp" beside the target, is fsync'ed and
// renamed over the target, and the directory is fsync'ed so that the rename itself is on disk.
bool durable_replace(const std::string& path, const std::string& text);

// The names in a directory that do not begin with ".", in ascending byte order.
bool list_names(const std::string& directory, std::vector<std::string>& names);
// posix_spawn of the program alone, then waitpid. Its exit status, or -1 when it cannot be run.
int spawn_and_wait(const std::string& path);

// The template text rendered against a context that holds only level_key, true.
bool render_text(const std::string& template_text, const std::string& level_key,
                 std::string& output);

// A server context configured from the level's row of the library's table, with DH parameters
// read from dh_directory where the row names a file. Null for a negative level or when a setting
// is refused.
SSL_CTX* level_context(int level, const std::string& dh_directory);
// The rendering-context key of an effective level ("" for a negative one).
const char* level_key(int level);

}  // namespace direct

#endif
