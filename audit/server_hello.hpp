// The first message of a server's answer to a ClientHello, read from the records as they arrive:
// the ServerHello, or the HelloRetryRequest that asks for another key share. Some handshakes of a
// probe ask only what it says, and end there.
#ifndef TLS_PROFILE_SERVER_HELLO_HPP
#define TLS_PROFILE_SERVER_HELLO_HPP

#include <string>

namespace tls_profile {

struct ServerHello {
    int version = 0;      // the version agreed on: supported_versions, else legacy_version
    unsigned cipher = 0;  // the suite's two bytes
    unsigned group = 0;   // TLS 1.3: the key share's group, or the group a retry asks for
    bool retry = false;   // a HelloRetryRequest
};

enum class HelloState {
    incomplete,  // more records to come
    hello,
    alert,       // the server's answer opens with an alert: it refused the hello
    malformed,   // TLS records, but not a ServerHello
};

struct HelloReading {
    HelloState state = HelloState::incomplete;
    ServerHello hello;
};

// What the server's bytes so far, from the first, say.
HelloReading read_server_hello(const std::string& records);

}  // namespace tls_profile

#endif
