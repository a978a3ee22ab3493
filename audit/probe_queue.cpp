#include "probe_queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "side_by_side.hpp"

namespace tls_profile {
namespace {

// One probe of the list. Its start (the deadline, the time limits, resolving the host) comes
// before its chains of handshakes, which then run on whichever workers are free.
struct Slot {
    enum class State { waiting, starting, running, done };
    State state = State::waiting;
    std::string server;  // the endpoint's HOST:PORT: the per-endpoint bound counts by it
    std::size_t chains = 0;  // once it has started
    std::size_t next_chain = 0;
    std::size_t chains_left = 0;  // not yet finished
    ProbeTarget target;
    Addresses addresses;
    std::unique_ptr<ProbeRun> run;
    HandshakeCount count;  // as the observer last heard it
};

struct Task {
    std::size_t slot;
    bool start;
    std::size_t chain;
};

class ProbeQueue {
public:
    ProbeQueue(const std::vector<QueuedProbe>& probes, const ProbeQueueLimits& limits,
               const QueueObserver& observer)
        : probes_(probes), limits_(limits), slots_(probes.size()), results_(probes.size()),
          overlap_(std::max(1, std::min(ENDPOINT_OVERLAP, limits.jobs))), observer_(observer) {
        for (std::size_t i = 0; i < probes.size(); ++i) {
            slots_[i].server = endpoint_text(probes[i].endpoint);
            slots_[i].target.endpoint = probes[i].endpoint;
            slots_[i].target.starttls = probes[i].starttls;
            slots_[i].count.expected = expected_handshakes(*probes[i].level);
            total_.expected += slots_[i].count.expected;
        }
        inexact_ = static_cast<std::ptrdiff_t>(probes.size());
    }

    // One worker: takes the first task in list order that the bounds allow until none is left.
    void work() {
        for (std::optional<Task> task = take(); task; task = take()) {
            if (task->start)
                start(task->slot);
            else
                run_chain(task->slot, task->chain);
        }
    }

    std::vector<QueuedFindings> results() { return std::move(results_); }

private:
    std::optional<Task> take() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (first_open_ < slots_.size() && handed_out(slots_[first_open_])) ++first_open_;
            if (first_open_ == slots_.size()) return std::nullopt;
            for (std::size_t i = first_open_; i < slots_.size(); ++i) {
                Slot& slot = slots_[i];
                if (handed_out(slot) || slot.state == Slot::State::starting) continue;
                int& under_way = under_way_[slot.server];
                if (under_way >= overlap_) continue;
                ++under_way;
                if (slot.state == Slot::State::waiting) {
                    slot.state = Slot::State::starting;
                    return Task{i, true, 0};
                }
                return Task{i, false, slot.next_chain++};
            }
            // Everything left waits for a bound that a task under way will free.
            freed_.wait(lock);
        }
    }

    static bool handed_out(const Slot& slot) {
        return slot.state == Slot::State::done ||
               (slot.state == Slot::State::running && slot.next_chain == slot.chains);
    }

    void start(std::size_t index) {
        Slot& slot = slots_[index];
        QueuedFindings& result = results_[index];
        bool ready = false;
        if (Clock::now() >= limits_.deadline) {
            result.reached = false;
        } else {
            slot.target.limits = limits_from_now(limits_.step_seconds, limits_.probe_seconds,
                                                 limits_.deadline, limits_.deadline_seconds);
            std::optional<Addresses> addresses =
                resolve_within(slot.target.endpoint, slot.target.limits, result.findings.error);
            if (addresses) {
                slot.addresses = std::move(*addresses);
                slot.run = std::make_unique<ProbeRun>(slot.target.endpoint, *probes_[index].level);
                ready = true;
                slot.run->observe([this, index](const HandshakeCount& count) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    recount(index, count);
                    tell(index);
                });
                ready = true;
            } else {
                // The lookup is the first handshake's first step, as a probe counts it.
                result.findings.handshakes = 1;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --under_way_[slot.server];
        if (ready) {
            slot.chains = slot.chains_left = slot.run->chains();
            slot.state = Slot::State::running;
        } else {
            slot.state = Slot::State::done;
            recount(index, HandshakeCount{result.findings.handshakes, result.findings.handshakes, true});
            ++done_;
            tell(index);
        }
        freed_.notify_all();
    }

    // The slot's count replaces what the totals held of it; called under the lock.
    void recount(std::size_t index, const HandshakeCount& count) {
        HandshakeCount& held = slots_[index].count;
        total_.made += count.made - held.made;
        total_.expected += count.expected - held.expected;
        if (count.exact != held.exact) inexact_ += count.exact ? -1 : 1;
        held = count;
    }

    // Under the lock: the observer hears one call at a time.
    void tell(std::size_t index) {
        if (!observer_) return;
        HandshakeCount total = total_;
        total.exact = inexact_ == 0;
        observer_(QueueProgress{index, done_, slots_.size(), total});
    }

    void run_chain(std::size_t index, std::size_t chain) {
        Slot& slot = slots_[index];
        ProbeFailure error;
        slot.run->run_chain(chain, tcp_handshaker(slot.target, slot.addresses, &error), error);
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --under_way_[slot.server];
            last = --slot.chains_left == 0;
            freed_.notify_all();
        }
        if (!last) return;
        // Only the last chain's worker gets here, and no other touches the slot again.
        results_[index].findings = slot.run->finish();
        slot.run.reset();
        slot.addresses.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        slot.state = Slot::State::done;
        ++done_;
        tell(index);
    }

    const std::vector<QueuedProbe>& probes_;
    const ProbeQueueLimits limits_;
    std::vector<Slot> slots_;
    std::vector<QueuedFindings> results_;
    const int overlap_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::map<std::string, int> under_way_;
    std::size_t first_open_ = 0;
    const QueueObserver& observer_;
    HandshakeCount total_;
    std::ptrdiff_t inexact_ = 0;  // slots whose count is an estimate
    std::size_t done_ = 0;
};

}  // namespace

std::vector<QueuedFindings> probe_queue(const std::vector<QueuedProbe>& probes,
                                        const ProbeQueueLimits& limits,
                                        const QueueObserver& observer) {
    ProbeQueue queue(probes, limits, observer);
    // A worker for each task that could be under way at once, one handshake each at most.
    const std::size_t most = probes.size() * (protocol_versions().size() + 3);
    const int workers = static_cast<int>(std::min<std::size_t>(std::max(1, limits.jobs), most));
    run_side_by_side(static_cast<std::size_t>(workers), workers,
                     [&queue](std::size_t) { queue.work(); });
    return queue.results();
}

}  // namespace tls_profile
