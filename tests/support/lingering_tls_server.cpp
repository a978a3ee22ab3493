/*
 * Accepts loopback connections on one thread and gives each its own thread for the handshake. A
 * completed handshake is counted and shut down, while a failed one is held for the linger time,
 * silently or sending bytes. OpenSSL's info callback finds the server through a pointer stored in
 * the context and counts fatal alerts from clients. The counters are atomic because these threads
 * update them while the test reads them.
 */
#include "support/lingering_tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <openssl/err.h>

namespace {

// The static local reserves one slot for the whole process, however many servers are made, so
// storing and looking up use the same index.
int ex_data_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

LingeringTlsServer::LingeringTlsServer(SSL_CTX* ctx, std::chrono::milliseconds linger,
                                       Keeping keeping)
    : ctx_(ctx), linger_(linger), keeping_(keeping) {
    // Applies to the whole process: writing to a connection the client has closed then returns an
    // error instead of killing the tests.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX_set_ex_data(ctx_, ex_data_index(), this);
    SSL_CTX_set_info_callback(ctx_, note_alert);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left 0, so bind picks a free one and getsockname tells which. If a step fails,
    // listener_ stays -1 and no thread starts.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        listen(fd, 64) == 0) {
        listener_ = fd;
        port_ = ntohs(address.sin_port);
        // Started last, since serve() uses listener_ at once.
        thread_ = std::thread(&LingeringTlsServer::serve, this);
    } else if (fd >= 0) {
        close(fd);
    }
}

LingeringTlsServer::~LingeringTlsServer() {
    if (listener_ >= 0) {
        stopping_ = true;
        // The accepting thread ends first, so no connection can be added after the list is taken
        // below.
        thread_.join();
        close(listener_);
    }
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections.swap(connections_);
    }
    for (std::thread& connection : connections) connection.join();
    // Freed only after the joins, because the connection threads create their sessions from it.
    SSL_CTX_free(ctx_);
}

std::string LingeringTlsServer::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void LingeringTlsServer::note_alert(const SSL* ssl, int where, int value) {
    // For an alert, value holds the level in its high byte and the description in the low one:
    // 0x0230 is level 2, fatal, with description 48. Warnings such as close_notify are not
    // counted.
    if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0 || (value >> 8) != SSL3_AL_FATAL)
        return;
    auto* server = static_cast<LingeringTlsServer*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ex_data_index()));
    if (server == nullptr) return;
    ++(SSL_version(ssl) == TLS1_3_VERSION ? server->broken_off_in_tls13_
                                          : server->broken_off_below_tls13_);
}

// Polls, so that the destructor's flag ends the loop within a tenth of a second.
void LingeringTlsServer::serve() {
    while (!stopping_) {
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0) continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int held = ++held_;
        int most = most_held_;
        // Raises the maximum without a lock. With held 5 and most 3, a failed exchange reloads
        // most: if another thread has stored 4 it tries again, if 6 it stops.
        while (held > most && !most_held_.compare_exchange_weak(most, held)) {
        }
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections_.emplace_back(&LingeringTlsServer::handle, this, fd);
    }
}

// Sends for as long as it lingers, or until the client closes the connection: a client that reads
// what it is sent never finds the connection idle.
void LingeringTlsServer::keep_sending(int fd) const {
    const auto until = std::chrono::steady_clock::now() + linger_;
    const std::string bytes(16384, 'x');
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // The time left is recomputed each round, so neither slow polls nor partial sends stretch
        // the total beyond the linger time.
        if (left.count() <= 0) return;
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        // The socket is blocking and may have room for less than the 16384 bytes, so MSG_DONTWAIT
        // keeps send from stalling past the deadline. A full buffer or a signal just leads to
        // another round.
        if (send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;
    }
}

void LingeringTlsServer::handle(int fd) {
    SSL* ssl = SSL_new(ctx_);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        ++finished_;
        SSL_shutdown(ssl);
    } else if (keeping_ == Keeping::sending) {
        keep_sending(fd);
    } else {
        std::this_thread::sleep_for(linger_);
    }
    // Accepts null, and leaves the descriptor open because SSL_set_fd does not hand over its
    // ownership; hence the separate close below.
    SSL_free(ssl);
    ERR_clear_error();
    --held_;
    close(fd);
}
