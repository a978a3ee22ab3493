/*
 * Asks a reloader whether its rendered file is in effect and turns the reply into an
 * EffectFinding. verify_effect reads the program's head under the trust rule, looks there for the
 * verify mode's line, and only then runs it with --verify, its two output streams going to capped
 * files in memory. A normal exit leads to read_answer, which wants the printed word and the exit
 * status to agree; the other ways of ending become a failed finding with the reason in words.
 */
#include "effect_check.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <qelmtls/qelmtls.hpp>

#include "atomic_file.hpp"
#include "process_runner.hpp"
#include "trusted_file.hpp"

namespace tls_profile {
namespace {

using Kind = EffectFinding::Kind;

// Where a run's output goes: a file in memory of a fixed size that cannot grow, so that a program
// that prints without end fills it and then meets a failed write, never the host's memory.
class CappedOutput {
public:
    // The size is set before the seals, as F_SEAL_GROW would make this ftruncate fail. F_SEAL_SEAL
    // keeps the program that inherits the file from adding seals of its own. If a step fails the
    // descriptor is dropped, so valid() covers them all.
    explicit CappedOutput(std::size_t cap)
        : fd_(memfd_create("tls-profile-verify", MFD_CLOEXEC | MFD_ALLOW_SEALING)), cap_(cap) {
        if (fd_.valid() && (ftruncate(fd_.get(), static_cast<off_t>(cap)) != 0 ||
                            fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0))
            fd_.reset();
    }
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // What the program wrote: the file's shared offset says how much.
    std::string text() const {
        const off_t written = lseek(fd_.get(), 0, SEEK_CUR);
        if (written <= 0) return std::string();
        // Clamped to the cap because the offset can be moved past the end of the file without
        // writing anything.
        std::string text(static_cast<std::size_t>(written) < cap_ ? static_cast<std::size_t>(written) : cap_, '\0');
        // pread leaves the shared offset where it is, so a second call finds the same length.
        const ssize_t got = pread(fd_.get(), &text[0], text.size(), 0);
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return text;
    }

private:
    QELM::FileDescriptor fd_;
    std::size_t cap_;
};

// Whether the text's first lines hold the verify mode's line.
bool says_verify_mode(const std::string& head) {
    std::size_t start = 0;
    // A line has to match as a whole: leading blanks or a trailing carriage return make it another
    // line. When the last line has no newline, start ends up one past the text and the loop
    // condition stops the walk.
    for (int line = 0; line < VERIFY_MODE_LINES && start < head.size(); ++line) {
        std::size_t end = head.find('\n', start);
        if (end == std::string::npos) end = head.size();
        if (head.compare(start, end - start, VERIFY_MODE_LINE) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The reloader's first lines, read through the trust rule: false with finding set when root must
// not read (and so not run) it, or it cannot be read.
bool read_head(const std::string& path, std::string& head, qelmtls::TrustFinding& finding) {
    const int fd = qelmtls::APIProvider().open_trusted_file(path, finding);
    if (fd < 0) return false;
    QELM::FileDescriptor file(fd);
    head.assign(8192, '\0');
    std::size_t have = 0;
    // One read may return less than was asked for, so reading goes on until the buffer is full or
    // nothing more comes. Only the first 8192 bytes count, and a marker line cut off there does
    // not match.
    while (have < head.size()) {
        const ssize_t got = read(file.get(), &head[have], head.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    head.resize(have);
    return true;
}

struct Verdict {
    const char* word;
    Kind kind;
    int exit_status;
};

// The words and statuses of the verify mode's interface. A new verdict needs a row here, a Kind
// and a case in EffectFinding::status().
const Verdict VERDICTS[] = {{"in-effect", Kind::in_effect, 0},   {"unknown", Kind::unknown, 1},
                            {"not-included", Kind::not_included, 2}, {"overridden", Kind::overridden, 3},
                            {"refused", Kind::refused, 4}};

// Takes the finding by value and changes two fields, so the reloader's path and any captured error
// text stay in the result.
EffectFinding failed(EffectFinding finding, const std::string& why) {
    finding.kind = Kind::failed;
    finding.why = why;
    return finding;
}

// The answer line against the exit status: both must say the same verdict.
EffectFinding read_answer(EffectFinding finding, const std::string& output, int exit_status) {
    // For "overridden a.conf:3 KEY" and status 3, word is "overridden" and detail becomes
    // "a.conf:3 KEY"; the same line with status 0 is a failure. Lines after the first are ignored.
    // Without a newline or a space, find returns npos and substr takes all there is.
    const std::string line = output.substr(0, output.find('\n'));
    const std::string word = line.substr(0, line.find(' '));
    for (const Verdict& verdict : VERDICTS) {
        if (word != verdict.word) continue;
        if (exit_status != verdict.exit_status)
            return failed(finding, "it answered " + word + " but exited with status " +
                                       std::to_string(exit_status));
        finding.kind = verdict.kind;
        finding.detail = word.size() < line.size() ? line.substr(word.size() + 1) : std::string();
        return finding;
    }
    return failed(finding, line.empty() ? "it exited with status " + std::to_string(exit_status) +
                                              " and gave no answer"
                                        : "its answer is none of in-effect, not-included, "
                                          "overridden, refused or unknown");
}

}  // namespace

const char* EffectFinding::status() const {
    // There is no default label, so that a compiler can warn about a Kind without a case.
    switch (kind) {
        case Kind::not_asked: return "-";
        case Kind::no_verify_mode: return "unknown";
        case Kind::in_effect: return "in-effect";
        case Kind::unknown: return "unknown";
        case Kind::not_included: return "not-included";
        case Kind::overridden: return "overridden";
        case Kind::refused: return "refused";
        case Kind::untrusted: return "untrusted";
        case Kind::failed: break;
    }
    return "failed";
}

EffectFinding verify_effect(const std::string& path, long timeout_ms) {
    EffectFinding finding;
    finding.reloader = path;
    std::string head;
    if (!read_head(path, head, finding.trust)) {
        // These two reasons mean the file was judged unfit to run; any other is reported as a
        // failure to read, with its errno text.
        const bool distrusted = finding.trust.reason == qelmtls::TrustReason::not_owned ||
                                finding.trust.reason == qelmtls::TrustReason::writable;
        if (distrusted) {
            finding.kind = Kind::untrusted;
            return finding;
        }
        return failed(finding, std::string("it cannot be read: ") + std::strerror(finding.trust.error));
    }
    if (!says_verify_mode(head)) {
        finding.kind = Kind::no_verify_mode;
        return finding;
    }
    // Two files, so that messages on standard error cannot get in front of the verdict, which must
    // be the first word of the answer.
    CappedOutput answer(VERIFY_OUTPUT_CAP), errors(16 * 1024);
    if (!answer.valid() || !errors.valid())
        return failed(finding, std::string("its output cannot be captured: ") + std::strerror(errno));
    static const char* const ARGUMENTS[] = {"--verify", nullptr};
    BoundedRun run;
    run.timeout_ms = timeout_ms;
    run.kill_grace_ms = 1000;
    run.output_fd = answer.fd();
    run.error_fd = errors.fd();
    run.args = ARGUMENTS;
    const ProgramEnd end = RunProgramBounded(path.c_str(), run);
    // Taken before the switch, so that each outcome below carries the error text, failures
    // included.
    finding.errors = errors.text();
    using End = ProgramEnd::Kind;
    switch (end.kind) {
        case End::exited: return read_answer(finding, answer.text(), end.exit_status);
        case End::timed_out:
            // Whole seconds are shown as such: 5000 gives "5 s", 1500 gives "1500 ms".
            return failed(finding, "it gave no answer within " +
                                       (timeout_ms % 1000 == 0 ? std::to_string(timeout_ms / 1000) + " s"
                                                               : std::to_string(timeout_ms) + " ms") +
                                       ", and was stopped");
        case End::signalled:
            return failed(finding, "it was ended by signal " + std::to_string(end.signal) + " (" +
                                       strsignal(end.signal) + ")");
        case End::not_started:
            return failed(finding, std::string("it could not be started: ") + std::strerror(end.error));
        case End::status_unknown: break;
    }
    // While SIGCHLD is ignored the kernel reaps children itself and keeps no status for a later
    // wait.
    return failed(finding, "its exit status is unknown: the tool ignores SIGCHLD");
}

}  // namespace tls_profile
