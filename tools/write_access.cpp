#include "write_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <qelmtls/paths.hpp>

#include "escaped_text.hpp"

namespace tls_profile {
namespace {

std::string writer_lock() { return std::string(qelmtls::DATASTORE_DIR) + ".datastore.lock"; }

// What each writer changes, in the order it would meet them. The writers' lock is a file every
// store writer opens for writing; rendering shares it but renders without it when it may not open
// it, so render and apply need only the rendered files' directory. reload writes nothing, but the
// reloaders it runs belong to whoever may change the directory of their links: for anyone else
// they would run without the rights they need.
std::vector<std::string> changed_paths(const std::string& command) {
    const std::string store = qelmtls::DATASTORE_DIR;
    if (command == "set-default" || command == "set" || command == "regen")
        return {store, writer_lock()};
    if (command == "join")
        return {store, writer_lock(), qelmtls::SERVICES_DIR, qelmtls::LOCAL_RELOADER_DIR};
    if (command == "leave")
        return {store, writer_lock(), qelmtls::SERVICES_DIR, qelmtls::LOCAL_RELOADER_DIR,
                qelmtls::CONFIG_DIR};
    if (command == "render") return {qelmtls::CONFIG_DIR};
    if (command == "reload") return {qelmtls::LOCAL_RELOADER_DIR};
    if (command == "apply") return {qelmtls::CONFIG_DIR, qelmtls::LOCAL_RELOADER_DIR};
    return {};
}

}  // namespace

std::optional<std::string> write_denied(const std::string& command, bool writes_files) {
    if (!writes_files) return std::nullopt;
    for (const std::string& path : changed_paths(command)) {
        // The effective ids, as the writes will use; root passes except on a read-only mount,
        // which is no matter of who runs the tool.
        if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) continue;
        if (errno == EACCES || errno == EPERM)
            return "permission denied: this user may not write " + printable(path) +
                   " (run as root).";
    }
    return std::nullopt;
}

}  // namespace tls_profile
