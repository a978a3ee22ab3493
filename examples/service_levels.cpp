// An administration program on the C++ interface of libqelmtls: prints the effective TLS profile
// level of each service named on the command line, or of every joined service.
//
//   service-levels [SERVICE...]
#include <iostream>
#include <string>
#include <vector>

#include <qelmtls/qelmtls.hpp>

int main(int argc, char** argv) {
    qelmtls::DataStoreProvider store;
    std::vector<std::string> services(argv + 1, argv + argc);
    if (services.empty()) {
        Json::Value joined = store.list_services();
        if (!joined.isObject()) {
            std::cerr << "service-levels: the data store cannot be loaded (see the system log)\n";
            return 1;
        }
        services = joined.getMemberNames();
    }
    int status = 0;
    for (const std::string& service : services) {
        int level = store.get_service_level(service);
        if (level < 0) {
            std::cerr << "service-levels: " << service << ": no level (see the system log)\n";
            status = 1;
            continue;
        }
        std::cout << service << ' ' << level << '\n';
    }
    return status;
}
