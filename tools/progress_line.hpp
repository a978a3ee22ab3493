// The line on standard error that shows how far probe or check has got while handshakes run:
// drawn over itself and erased at the end, only where a person watches it (a terminal that
// understands clear-to-end), never with --json or --quiet, so that no file or pipe ever gets it.
#ifndef TLS_PROFILE_PROGRESS_LINE_HPP
#define TLS_PROFILE_PROGRESS_LINE_HPP

#include <chrono>
#include <string>

#include "probe_progress.hpp"

namespace tls_profile {

class ProgressLine {
public:
    // wanted: neither --json nor --quiet; the line stays off all the same off a terminal.
    explicit ProgressLine(bool wanted);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool shown() const { return on_; }
    // Redraws the line, at most ten times a second: a check of many endpoints makes handshakes
    // faster than anyone reads. One caller at a time (the engine's observers are).
    void draw(const std::string& text);
    // Leaves the terminal as it was; before anything else goes to standard error.
    void erase();

private:
    bool on_;
    bool drawn_ = false;
    unsigned width_ = 80;
    std::chrono::steady_clock::time_point last_{};
};

// "37 of about 120 handshakes", without "about" once the count is exact.
std::string handshake_words(const HandshakeCount& count);

}  // namespace tls_profile

#endif
