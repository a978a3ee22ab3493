// The lock that writers of the data store take in turn and that rendering shares: a file beside
// the store that only root may open, so no other user can hold it and stop the writers.
#ifndef QELMTLS_WRITER_LOCK_HPP
#define QELMTLS_WRITER_LOCK_HPP

#include <chrono>
#include <string>

namespace qelmtls {

// How long a writer waits for the lock before it gives up.
constexpr std::chrono::seconds WRITER_LOCK_WAIT{30};

// The lock file: ".datastore.lock" in the data store's directory.
std::string writer_lock_path();

class WriterLock {
public:
    enum class Mode { exclusive, shared };
    enum class State {
        held,
        not_opened,   // the lock file could not be opened: error() says why
        timed_out,    // another holder kept it past the wait (logged)
        unavailable,  // no lock can exist here: a read-only file system without a lock file, or no
                      // data store directory. No writer can commit there either, so callers go on
                      // without it and meet the failure where the store is loaded or saved.
        failed,       // flock itself failed (ENOLCK on a network file system, say; logged)
    };

    // Opens the lock file (created with mode 0600 when missing, never removed; opened read-only
    // when it exists on a file system that refuses writing, as flock needs no write access) and
    // waits at most WRITER_LOCK_WAIT for the lock. A timeout or a failed flock is logged here; a
    // file that cannot be opened is the caller's to report, with error().
    explicit WriterLock(Mode mode);
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    State state() const { return state_; }
    bool locked() const { return state_ == State::held; }
    int error() const { return error_; }  // errno of the failed open or flock

private:
    int fd_ = -1;
    State state_ = State::not_opened;
    int error_ = 0;
};

// Tests shorten the wait with this; nothing else calls it.
void set_writer_lock_wait_for_tests(std::chrono::milliseconds wait);

}  // namespace qelmtls

#endif
