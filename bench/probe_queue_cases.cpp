// check's endpoint probes over 32 loopback endpoints beside the same probes of one of them. Each
// endpoint answers a connection only after 20 ms, standing in for a round trip over a network,
// and serves its clients side by side as a real server does: the handshakes of the 32 then overlap
// within check's bounds (--jobs, a few per endpoint), and 32 endpoints must take little more than
// one.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/err.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/paths.hpp>

#include "bench_root.hpp"
#include "cases.hpp"
#include "paired_cases.hpp"
#include "probe_queue.hpp"
#include "service_context.hpp"
#include "throwaway_identity.hpp"

namespace bench {
namespace {

constexpr int ENDPOINTS = 32;
constexpr auto ANSWER_DELAY = std::chrono::milliseconds(20);
const char SERVICE[] = "bench-endpoint";

// Loopback listeners that serve the library's context of SERVICE, each connection on a thread of
// its own after ANSWER_DELAY.
class DelayedServers {
public:
    explicit DelayedServers(int count) {
        std::signal(SIGPIPE, SIG_IGN);
        ctx_ = qelmtls::APIProvider().acquire_server_context(SERVICE);
        if (ctx_ == nullptr || !tls_profile::add_throwaway_identity(ctx_)) return;
        for (int i = 0; i < count; ++i) {
            const int fd = listener(ports_);
            if (fd < 0) return;
            listeners_.push_back(fd);
        }
        accepting_ = std::thread(&DelayedServers::accept_all, this);
    }

    ~DelayedServers() {
        stopping_ = true;
        if (accepting_.joinable()) accepting_.join();
        for (std::thread& answering : answering_) answering.join();
        for (int fd : listeners_) close(fd);
        if (ctx_ != nullptr) qelmtls::APIProvider().release_context(ctx_);
    }

    bool ready(int count) const { return static_cast<int>(ports_.size()) == count; }
    const std::vector<int>& ports() const { return ports_; }

private:
    static int listener(std::vector<int>& ports) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        ports.push_back(ntohs(address.sin_port));
        return fd;
    }

    void accept_all() {
        std::vector<pollfd> entries;
        for (int fd : listeners_) entries.push_back({fd, POLLIN, 0});
        while (!stopping_) {
            if (poll(entries.data(), entries.size(), 20) <= 0) continue;
            for (const pollfd& entry : entries) {
                if ((entry.revents & POLLIN) == 0) continue;
                const int fd = accept(entry.fd, nullptr, nullptr);
                if (fd < 0) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                answering_.emplace_back(&DelayedServers::answer, this, fd);
            }
        }
    }

    void answer(int fd) {
        timeval timeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::this_thread::sleep_for(ANSWER_DELAY);
        SSL* ssl = SSL_new(ctx_);
        if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
        close(fd);
    }

    SSL_CTX* ctx_ = nullptr;
    std::vector<int> listeners_;
    std::vector<int> ports_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::thread> answering_;
    std::thread accepting_;
};

struct Fixture {
    std::unique_ptr<DelayedServers> servers;
    std::optional<tls_profile::ServiceContext> level;
};

// The store holds SERVICE at the intermediate level, the default.
bool set_up(Fixture& fixture) {
    clear_library_files();
    const char store[] =
        R"({"default-level": 2, "services": {"bench-endpoint": {"display-name": "Bench"}}})";
    if (!write_plain(qelmtls::DATASTORE_PATH, store)) return false;
    fixture.servers = std::make_unique<DelayedServers>(ENDPOINTS);
    tls_profile::ContextFailure error;
    fixture.level = tls_profile::read_service_context(SERVICE, error);
    return fixture.servers->ready(ENDPOINTS) && fixture.level.has_value();
}

// check's probes of the first count endpoints, with its default bounds; all must match the level.
bool check_endpoints(const Fixture& fixture, int count) {
    std::vector<tls_profile::QueuedProbe> probes;
    for (int i = 0; i < count; ++i)
        probes.push_back({{"127.0.0.1", std::to_string(fixture.servers->ports()[i])},
                          tls_profile::Starttls::none,
                          &*fixture.level});
    tls_profile::ProbeQueueLimits limits;
    limits.probe_seconds = tls_profile::PROBE_TIMEOUTS * limits.step_seconds;
    for (const tls_profile::QueuedFindings& found : tls_profile::probe_queue(probes, limits))
        if (!found.reached || !found.findings.error.empty() || found.findings.differences() != 0)
            return false;
    return true;
}

}  // namespace

void register_probe_queue_cases() {
    auto fixture = std::make_shared<Fixture>();
    register_pair({"check endpoints", ENDPOINTS, "endpoints", 2.5, 1, 5},
                  {[fixture] {
                       fixture->servers.reset();
                       if (!set_up(*fixture)) fixture->level.reset();
                   },
                   nullptr,
                   [fixture] { return fixture->level && check_endpoints(*fixture, ENDPOINTS); },
                   [fixture] { return fixture->level && check_endpoints(*fixture, 1); }});
}

}  // namespace bench
