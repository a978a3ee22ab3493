// The servers' templates this source tree ships (templates/<server>/), found as their registration
// configs name them, and rendered through the library as an administrator's host renders them.
#ifndef QELMTLS_TEST_SHIPPED_TEMPLATES_HPP
#define QELMTLS_TEST_SHIPPED_TEMPLATES_HPP

#include <string>
#include <vector>

#include <json/value.h>

#include <qelmtls/levels.hpp>

namespace shipped {

struct Template {
    std::string server;       // its directory under templates/
    std::string name;         // its file name without ".mustache": "nginx-tls.conf"
    std::string built_path;   // the build's configured copy, the file that gets installed
    std::string install_dir;  // the template directory the registration config names
    Json::Value entry;        // the registration config's entry of its service
};

// Every server directory of templates/, in name order.
std::vector<std::string> servers();

// The templates the server's registration configs name, in file and entry order. A server the
// build does not configure, a config that does not parse, or a template installed beside them
// that no config names and no template includes adds a sentence to problems.
std::vector<Template> templates_of(const std::string& server, std::vector<std::string>& problems);

// Where the snapshot of a template at a level is kept: render/<server>/<level>.conf for the one
// template of a server, render/<server>/<template>/<level>.conf (the template's name up to its
// first dot) when the server has more.
std::string snapshot_path(const Template& shipped, size_t templates_of_server,
                          const qelmtls::LevelPolicy& level);
// The directory that holds the servers' snapshot directories.
std::string snapshot_root();

// Renders the template for the level in a fresh scratch root, with the library's own rendering
// of a joined service, and gives the rendered file with the machine's paths replaced by those of
// the Debian package (no scratch root prefix, templates in /usr/share/qelmtls/templates). False,
// with the reason in problem, when nothing was rendered.
bool render(const Template& shipped, const qelmtls::LevelPolicy& level, std::string& text,
            std::string& problem);

}  // namespace shipped

#endif
