/*
 * Shows a single line of progress on standard error and wipes it again. The constructor decides
 * once whether to show it, and draw() then replaces the line at a limited rate until erase() or
 * the destructor clears it. Whether a line stands on the terminal is kept in drawn_, which makes
 * repeated erasing harmless.
 */
#include "progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tls_profile {
namespace {

constexpr std::chrono::milliseconds REDRAW_EVERY(100);
// Returns to the first column and clears to the end of the line.
const char CLEAR_LINE[] = "\r\033[K";

bool watched_terminal() {
    if (isatty(STDERR_FILENO) != 1) return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::string(term) != "dumb";
}

unsigned terminal_width() {
    struct winsize size {};
    // Some terminals report 0 columns; 80 is then assumed.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// One write per redraw: the terminal never shows half a line.
void write_all(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t written = write(STDERR_FILENO, text.data() + at, text.size() - at);
        if (written < 0 && errno == EINTR) continue;
        // Other errors drop the rest of the text.
        if (written <= 0) return;
        at += static_cast<std::size_t>(written);
    }
}

}  // namespace

ProgressLine::ProgressLine(bool wanted) : on_(wanted && watched_terminal()) {
    if (on_) width_ = terminal_width();
}

ProgressLine::~ProgressLine() { erase(); }

void ProgressLine::draw(const std::string& text) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first draw passes at once; texts that come too soon are dropped, not queued.
    if (drawn_ && now - last_ < REDRAW_EVERY) return;
    last_ = now;
    drawn_ = true;
    // A line that wrapped could not be drawn over: it stops short of the last column.
    write_all(CLEAR_LINE + text.substr(0, width_ > 1 ? width_ - 1 : 0));
}

void ProgressLine::erase() {
    if (!drawn_) return;
    drawn_ = false;
    write_all(CLEAR_LINE);
}

std::string handshake_words(const HandshakeCount& count) {
    // Gives "3 of about 40 handshakes" while the total is an estimate.
    return std::to_string(count.made) + " of " + (count.exact ? "" : "about ") +
           std::to_string(count.expected) + (count.expected == 1 ? " handshake" : " handshakes");
}

}  // namespace tls_profile
