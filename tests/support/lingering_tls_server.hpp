// A TLS server on 127.0.0.1 with a thread for each connection that, as Exim on GnuTLS does, keeps
// a connection whose handshake failed for a while before it closes it, and tells what the clients
// did: the handshakes they broke off after its first flight, the most connections it held at once.
#ifndef QELMTLS_TESTS_LINGERING_TLS_SERVER_HPP
#define QELMTLS_TESTS_LINGERING_TLS_SERVER_HPP

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

class LingeringTlsServer {
public:
    // How a failed connection is kept: in silence, or sending bytes all the while.
    enum class Keeping { silent, sending };

    // Takes over ctx, which must hold a certificate, and sets its info callback; listens on a
    // free port.
    LingeringTlsServer(SSL_CTX* ctx, std::chrono::milliseconds linger,
                       Keeping keeping = Keeping::silent);
    // Stops accepting and waits for every connection's thread.
    ~LingeringTlsServer();
    LingeringTlsServer(const LingeringTlsServer&) = delete;
    LingeringTlsServer& operator=(const LingeringTlsServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    std::string endpoint() const;  // "127.0.0.1:<port>"

    // Handshakes the client ended with a fatal alert once it had the server's first flight, by
    // the version they had agreed on.
    int broken_off_below_tls13() const { return broken_off_below_tls13_; }
    int broken_off_in_tls13() const { return broken_off_in_tls13_; }
    int finished() const { return finished_; }
    int most_held() const { return most_held_; }

private:
    static void note_alert(const SSL* ssl, int where, int value);
    void serve();
    void handle(int fd);

    SSL_CTX* ctx_;
    void keep_sending(int fd) const;

    std::chrono::milliseconds linger_;
    Keeping keeping_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> broken_off_below_tls13_{0};
    std::atomic<int> broken_off_in_tls13_{0};
    std::atomic<int> finished_{0};
    std::atomic<int> held_{0};
    std::atomic<int> most_held_{0};
    std::mutex connections_mutex_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

#endif
