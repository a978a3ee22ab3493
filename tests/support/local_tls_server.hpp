// A TLS server on 127.0.0.1 in a thread of the test process, serving one server context: the
// endpoint that probes audit. Every connection gets a handshake and is closed.
#ifndef QELMTLS_TEST_LOCAL_TLS_SERVER_HPP
#define QELMTLS_TEST_LOCAL_TLS_SERVER_HPP

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

class LocalTlsServer {
public:
    // Takes over ctx, which must hold a certificate; listens on a free port. Each handshake starts
    // after the delay: a slow server.
    explicit LocalTlsServer(SSL_CTX* ctx,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ~LocalTlsServer();
    LocalTlsServer(const LocalTlsServer&) = delete;
    LocalTlsServer& operator=(const LocalTlsServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    std::string endpoint() const;  // "127.0.0.1:<port>"

private:
    void serve();

    SSL_CTX* ctx_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A TCP server on 127.0.0.1 in a thread of the test process that runs a script on every connection
// it accepts, one connection at a time: the endpoints that are not plain TLS servers (silent,
// HTTP, trickling, STARTTLS fronts).
class ScriptedServer {
public:
    // Gets the connected (blocking) socket, which the server closes afterwards, and whether the
    // server is being stopped: a script that waits must look at it.
    using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;

    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    std::string endpoint() const;  // "127.0.0.1:<port>"

private:
    void serve();

    Script script_;
    std::atomic<bool> stopping_{false};
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A TLS server on 127.0.0.1 that serves every connection on a thread of its own, each handshake
// after the delay, as a server that handles clients side by side; it counts the most connections
// it had open at once, to show that a client kept within its bound.
class ConcurrentTlsServer {
public:
    // Takes over ctx, which must hold a certificate.
    explicit ConcurrentTlsServer(SSL_CTX* ctx, std::chrono::milliseconds delay);
    ~ConcurrentTlsServer();
    ConcurrentTlsServer(const ConcurrentTlsServer&) = delete;
    ConcurrentTlsServer& operator=(const ConcurrentTlsServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    std::string endpoint() const;  // "127.0.0.1:<port>"
    int most_at_once() const { return most_; }

private:
    void serve();
    void answer(int fd);

    SSL_CTX* ctx_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> open_{0};
    std::atomic<int> most_{0};
    std::mutex mutex_;
    std::vector<std::thread> answering_;
    std::thread thread_;
};

// A loopback port that refuses connections: bound, never listening, for as long as it lives.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::string endpoint() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

#endif
