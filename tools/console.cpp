#include "console.hpp"

#include <iostream>

namespace tls_profile {

int fail(const std::string& sentence) {
    std::cout.flush();
    std::cerr << "tls-profile: " << sentence << '\n';
    return EXIT_FAILED;
}

}  // namespace tls_profile
