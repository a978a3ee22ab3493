// Split out of api_provider.cpp: its log lines keep the source name "api_provider.cpp" that they
// have always carried and that log filters and the tests match. Leave QELMTLS_LOG_SOURCE as it is.
#define QELMTLS_LOG_SOURCE "api_provider.cpp"

// A service's own files: installing and removing its descriptor, its reloader link and its
// rendered configuration, one service at a time or for a whole service list.
#include "service_installers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <qelmtls/paths.hpp>

#include "json_file.hpp"
#include "log.hpp"
#include "service_files.hpp"

namespace qelmtls {
namespace {

// Removes path; a failure is logged as "<failure> [<errno>][<text>]: <path>". False on failure.
bool remove_logged(const std::string& path, const char* failure) {
    errno = 0;
    if (unlink(path.c_str()) == 0) return true;
    // Saved before strerror and the log call, either of which may change errno.
    int error = errno;
    QELMTLS_LOG("%s [%d][%s]: %s", failure, error, strerror(error), path.c_str());
    return false;
}

// A system service gets no link even when it names a reloader. Keeping, installing and removing a
// service list all use this one test, so they agree on which links exist; a change to it reaches
// all three.
bool gets_reloader_link(const ServiceDesc& service) {
    return service.has_reloader() && !service.is_system_service();
}

}  // namespace

// This only removes. A file that an install overwrote comes back through ReplacedFiles::restore,
// which treats a missing path as one to put back. If two services share a name, their path is
// listed twice, and the second removal fails and is logged.
void rollback_installed_files(const std::vector<std::string>& installed_files) {
    for (const std::string& path : installed_files)
        remove_logged(path, "Fallback installed file failed..");
}

// Has to run before install_service_files, because keep reads what is on disk at that moment; run
// later, it would keep the new files. Rendered configurations are not included, since installing
// does not write them.
ReplacedFiles files_replaced_by(const std::vector<ServiceDesc>& services) {
    ReplacedFiles replaced;
    for (const ServiceDesc& service : services) {
        replaced.keep(descriptor_path(service.get_service_name()));
        if (gets_reloader_link(service))
            replaced.keep(reloader_link_path(service.get_service_name()));
    }
    return replaced;
}

// For services A and B, both with reloaders, a failure on B's link leaves A's descriptor, A's link
// and B's descriptor in installed_files, in that order.
int install_service_files(const APIProvider& api, const std::vector<ServiceDesc>& services,
                          std::vector<std::string>& installed_files) {
    for (const ServiceDesc& service : services) {
        const std::string name = service.get_service_name();
        if (api.install_service_descriptor(name, service, installed_files) != 0) {
            QELMTLS_LOG("Install service descriptor failed.");
            return -1;
        }
        if (gets_reloader_link(service) &&
            api.install_service_reloader(name, service.get_reloader_path(), installed_files) != 0) {
            QELMTLS_LOG("Install service reloader failed.");
            return -1;
        }
    }
    return 0;
}

void remove_service_files(const APIProvider& api, const std::vector<ServiceDesc>& services) {
    for (const ServiceDesc& service : services) {
        const std::string name = service.get_service_name();
        // The results of both uninstall calls are dropped, as each logs its own failure, so one
        // file that cannot be removed does not keep the rest in place.
        if (gets_reloader_link(service)) api.uninstall_service_reloader(name);
        api.uninstall_service_descriptor(name);
        if (service.has_mustache() && api.cleanup_service_template(name) != 0)
            QELMTLS_LOG("Cleanup service template failed.");
    }
}

int APIProvider::install_service_descriptor(const std::string& service_name,
                                            const ServiceDesc& desc,
                                            std::vector<std::string>& installed_files) const {
    if (!accepted_name("install_service_descriptor", service_name)) return -1;
    const std::string path = descriptor_path(service_name);
    errno = 0;
    if (!QELM::JsonSaveFile(path, desc.to_json())) {
        int error = errno;
        QELMTLS_LOG("Install service desc failed. [%d][%s]: %s", error, strerror(error),
                    path.c_str());
        return -1;
    }
    // Recorded only after the save succeeded, so a roll-back does not try to remove a path for a
    // descriptor that was never written.
    installed_files.push_back(path);
    return 0;
}

// Returns -1 only for a rejected name. A failed unlink, including one for a descriptor that is
// already gone, is logged and still gives 0.
int APIProvider::uninstall_service_descriptor(const std::string& service_name) const {
    if (!accepted_name("uninstall_service_descriptor", service_name)) return -1;
    remove_logged(descriptor_path(service_name), "Uninstall service desc failed.");
    return 0;
}

int APIProvider::install_service_reloader(const std::string& service_name,
                                          const std::string& reloader_path,
                                          std::vector<std::string>& installed_files) const {
    if (!accepted_name("install_service_reloader", service_name)) return -1;
    const std::string link = reloader_link_path(service_name);
    struct stat st {};
    // symlink fails with EEXIST when the path is taken, so an earlier link is removed first. lstat
    // looks at the link itself and so finds one whose target no longer exists. Anything other than
    // a link is left in place and makes the symlink call below fail.
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        !remove_logged(link, "Unlink service reloader failed."))
        return -1;
    errno = 0;
    // The target is stored as given, without a check that it exists; a relative one is resolved
    // from the link's own directory.
    if (symlink(reloader_path.c_str(), link.c_str()) != 0) {
        int error = errno;
        QELMTLS_LOG("Install service reloader failed. [%d][%s]: %s -> %s", error, strerror(error),
                    reloader_path.c_str(), link.c_str());
        return -1;
    }
    installed_files.push_back(link);
    return 0;
}

int APIProvider::uninstall_service_reloader(const std::string& service_name) const {
    if (!accepted_name("uninstall_service_reloader", service_name)) return -1;
    remove_logged(reloader_link_path(service_name), "uninstall service reloader failed.");
    return 0;
}

// Unlike the uninstall methods, this reports a failed removal as -1. A configuration that was
// never rendered counts as a failure too, as unlink then fails with ENOENT.
int APIProvider::cleanup_service_template(const std::string& service_name) const {
    if (!accepted_name("cleanup_service_template", service_name)) return -1;
    return remove_logged(rendered_config_path(service_name), "cleanup render path failed.") ? 0
                                                                                            : -1;
}

}  // namespace qelmtls
