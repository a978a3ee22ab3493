// The compiled-in paths: every path of a service's files is its directory, the name and the
// suffix, and the data store lies in the directory named for it.
#include <string>

#include <gtest/gtest.h>

#include <qelmtls/paths.hpp>

namespace {

TEST(PathsTest, ServiceFilesAreDirectoryNameAndSuffix) {
    struct Case {
        const char* name;
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"descriptor", qelmtls::descriptor_path("web"),
         std::string(qelmtls::SERVICES_DIR) + "web.conf"},
        {"reloader link", qelmtls::reloader_link_path("web"),
         std::string(qelmtls::LOCAL_RELOADER_DIR) + "web.conf"},
        {"rendered configuration", qelmtls::rendered_config_path("web"),
         std::string(qelmtls::CONFIG_DIR) + "web.conf"},
        {"a name with dots stays as it is", qelmtls::descriptor_path(".."),
         std::string(qelmtls::SERVICES_DIR) + "...conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.path, c.expected);
    }
}

TEST(PathsTest, DataStoreIsInItsDirectory) {
    EXPECT_EQ(std::string(qelmtls::DATASTORE_DIR) + "datastore.json", qelmtls::DATASTORE_PATH);
}

}  // namespace
