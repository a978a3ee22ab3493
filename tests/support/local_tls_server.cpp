#include "support/local_tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <openssl/err.h>

namespace {

// A loopback socket bound to a free port; -1 when that fails.
int bound_loopback_socket(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

LocalTlsServer::LocalTlsServer(SSL_CTX* ctx, std::chrono::milliseconds delay)
    : ctx_(ctx), delay_(delay) {
    // A client that hangs up mid-handshake must fail that handshake, not end the test process.
    signal(SIGPIPE, SIG_IGN);
    listener_ = bound_loopback_socket(port_);
    if (listener_ >= 0 && listen(listener_, 16) != 0) {
        close(listener_);
        listener_ = -1;
    }
    if (listener_ >= 0) thread_ = std::thread(&LocalTlsServer::serve, this);
}

LocalTlsServer::~LocalTlsServer() {
    if (listener_ >= 0) {
        // Ends the accept() the thread waits in.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    SSL_CTX_free(ctx_);
}

std::string LocalTlsServer::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void LocalTlsServer::serve() {
    for (;;) {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) break;
        // A client that stops talking must not keep the server from shutting down.
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::this_thread::sleep_for(delay_);
        SSL* ssl = SSL_new(ctx_);
        if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
        close(fd);
    }
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
    signal(SIGPIPE, SIG_IGN);
    listener_ = bound_loopback_socket(port_);
    if (listener_ >= 0 && listen(listener_, 16) != 0) {
        close(listener_);
        listener_ = -1;
    }
    if (listener_ >= 0) thread_ = std::thread(&ScriptedServer::serve, this);
}

ScriptedServer::~ScriptedServer() {
    if (listener_ >= 0) {
        stopping_ = true;
        thread_.join();
        close(listener_);
    }
}

std::string ScriptedServer::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::serve() {
    while (!stopping_) {
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0) continue;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        // A client that stops talking must not keep the server from shutting down.
        timeval timeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        script_(fd, stopping_);
        close(fd);
    }
}

ConcurrentTlsServer::ConcurrentTlsServer(SSL_CTX* ctx, std::chrono::milliseconds delay)
    : ctx_(ctx), delay_(delay) {
    signal(SIGPIPE, SIG_IGN);
    listener_ = bound_loopback_socket(port_);
    if (listener_ >= 0 && listen(listener_, 64) != 0) {
        close(listener_);
        listener_ = -1;
    }
    if (listener_ >= 0) thread_ = std::thread(&ConcurrentTlsServer::serve, this);
}

ConcurrentTlsServer::~ConcurrentTlsServer() {
    if (listener_ >= 0) {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    // Each answer ends within its receive timeout.
    for (std::thread& answering : answering_) answering.join();
    SSL_CTX_free(ctx_);
}

std::string ConcurrentTlsServer::endpoint() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void ConcurrentTlsServer::serve() {
    for (;;) {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) break;
        const int now = ++open_;
        for (int most = most_; now > most && !most_.compare_exchange_weak(most, now);) {
        }
        std::lock_guard<std::mutex> lock(mutex_);
        answering_.emplace_back(&ConcurrentTlsServer::answer, this, fd);
    }
}

void ConcurrentTlsServer::answer(int fd) {
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::this_thread::sleep_for(delay_);
    // Counted out before the handshake: a client's next connection on the same thread of its own
    // can only follow this handshake, so each client thread is counted once at most.
    --open_;
    SSL* ssl = SSL_new(ctx_);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
    close(fd);
}

ClosedPort::ClosedPort() { fd_ = bound_loopback_socket(port_); }

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) close(fd_);
}

std::string ClosedPort::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
