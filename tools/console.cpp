/*
 * Puts a buffer of its own under std::cout, which writes to standard output and keeps the errno of
 * a failed write, and prints the commands' reports. watch_standard_output has to run before any
 * output whose failure should be explained; standard_output_error then flushes and gives the
 * reason. The quiet flag is shared by the whole process and read when a report is printed.
 */
#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>

#include "json_text.hpp"

namespace tls_profile {
namespace {

// A full disk or a closed descriptor must turn into exit status 1 with its reason; iostreams keep
// only a bad bit, and errno is long gone by the time the tool looks.
class WatchedOutput : public std::streambuf {
public:
    WatchedOutput() { setp(buffer_, buffer_ + sizeof buffer_); }
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override {
        // Draining empties the buffer, so there is room for c afterwards. An eof for c asks only
        // for the flush, and not_eof reports that as success.
        if (!drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        // write may take only part of the buffer, so p moves on by what was taken until nothing is
        // left.
        for (char* p = pbase(); p < pptr();) {
            ssize_t written = write(STDOUT_FILENO, p, static_cast<std::size_t>(pptr() - p));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                // Only the first error is kept, as later ones may just follow from it. A write of
                // 0 bytes sets no errno and counts as EIO.
                if (error_ == 0) error_ = written < 0 ? errno : EIO;
                // The unwritten bytes are dropped, so that the full buffer is not tried again.
                setp(buffer_, buffer_ + sizeof buffer_);
                return false;
            }
            p += written;
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return true;
    }

    char buffer_[8192];
    int error_ = 0;
};

// Never destroyed: std::cout is flushed once more after static objects are gone.
WatchedOutput& watched_output() {
    static WatchedOutput* output = new WatchedOutput;
    return *output;
}

bool quiet_text = false;

}  // namespace

void set_quiet(bool quiet) { quiet_text = quiet; }

bool quiet_output() { return quiet_text; }

void watch_standard_output() { std::cout.rdbuf(&watched_output()); }

int standard_output_error() {
    std::cout.flush();
    if (watched_output().error() != 0) return watched_output().error();
    return std::cout.good() ? 0 : EIO;
}

int fail(const std::string& sentence) {
    // Results already printed go out before the sentence, which keeps the order when both streams
    // share a terminal.
    std::cout.flush();
    std::cerr << "tls-profile: " << sentence << '\n';
    return EXIT_FAILED;
}

int finish(Report& report) {
    if (report.json) {
        if (report.failed()) {
            std::string error;
            for (const std::string& sentence : report.failures)
                error += (error.empty() ? "" : " ") + sentence;
            report.document["error"] = error;
        }
        print_json(report.document);
    } else if (!quiet_text) {
        for (const std::string& text : report.lines) std::cout << text << '\n';
    }
    std::cout.flush();
    // Without quiet the warnings were printed among the lines; in the JSON form they are not
    // printed here at all.
    if (!report.json && quiet_text)
        for (const std::string& text : report.warnings)
            std::cerr << "tls-profile: warning: " << text << '\n';
    for (const std::string& sentence : report.failures) std::cerr << "tls-profile: " << sentence << '\n';
    return report.failed() ? EXIT_FAILED : EXIT_OK;
}

}  // namespace tls_profile
