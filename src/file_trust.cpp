// Its log lines carry the source name "api_provider.cpp", as those of the other parts of
// APIProvider do, so that one log filter finds them all. Leave QELMTLS_LOG_SOURCE as it is.
#define QELMTLS_LOG_SOURCE "api_provider.cpp"

#include "file_trust.hpp"

#include <cerrno>

#include <qelmtls/api_provider.hpp>

#include "log.hpp"

namespace qelmtls {
namespace {

// Reason none returns the default finding early, so path, owner and error are copied only for a
// failure; open_trusted_file then compares that default with TrustReason::trusted.
TrustFinding finding_of(const QELM::TrustFailure& failure) {
    TrustFinding finding;
    switch (failure.reason) {
        case QELM::TrustFailure::Reason::none: return finding;
        case QELM::TrustFailure::Reason::not_owned: finding.reason = TrustReason::not_owned; break;
        case QELM::TrustFailure::Reason::writable: finding.reason = TrustReason::writable; break;
        case QELM::TrustFailure::Reason::not_regular: finding.reason = TrustReason::not_regular; break;
        case QELM::TrustFailure::Reason::unreachable: finding.reason = TrustReason::unreachable; break;
    }
    finding.path = failure.path;
    finding.owner = static_cast<unsigned>(failure.owner);
    finding.error = failure.error;
    return finding;
}

}  // namespace

// Call it only once IsDistrust holds: every reason except not_owned gets the second wording, so
// even unreachable would read as writable by others.
const char* distrust_words(const QELM::TrustFailure& failure) {
    return failure.reason == QELM::TrustFailure::Reason::not_owned
               ? "is owned by another user"
               : "may be written by its group or by others";
}

bool program_trusted(const std::string& path, QELM::TrustFailure& why) {
    // Clears what an earlier call left in why, since the verdict below is read from it.
    why = QELM::TrustFailure();
    // The result is dropped because the answer comes from IsDistrust, which lets a missing file
    // pass.
    QELM::CheckTrustedFile(path, why);
    return !QELM::IsDistrust(why);
}

bool join_reloaders_trusted(const std::vector<ServiceDesc>& services) {
    // Cleared on a refusal instead of returning, so one call logs every refused reloader.
    bool trusted = true;
    for (const ServiceDesc& service : services) {
        if (!service.has_reloader() || service.is_system_service()) continue;
        const std::string path = service.get_reloader_path();
        const std::string name = service.get_service_name();
        QELM::TrustFailure why;
        // An empty path is refused as relative, and testing it first keeps path[0] meaningful:
        // "bin/reload" stops here, "/bin/reload" goes on to program_trusted.
        if (path.empty() || path[0] != '/') {
            // A link resolves a relative target against the link's own directory, not against
            // the directory the path was checked from.
            QELMTLS_LOG("Relative reloader-path, not joined. %s: %s", name.c_str(), path.c_str());
            trusted = false;
        } else if (!program_trusted(path, why)) {
            QELMTLS_LOG("Reloader not trusted, not joined: %s %s, owner uid %u. %s: %s",
                        why.path.c_str(), distrust_words(why), static_cast<unsigned>(why.owner),
                        name.c_str(), path.c_str());
            trusted = false;
        }
    }
    return trusted;
}

// Returns CheckTrustedFile's own verdict, not the narrower IsDistrust test that program_trusted
// applies.
bool APIProvider::check_trusted_file(const std::string& path, TrustFinding& finding) const {
    QELM::TrustFailure why;
    const bool trusted = QELM::CheckTrustedFile(path, why);
    finding = finding_of(why);
    return trusted;
}

int APIProvider::open_trusted_file(const std::string& path, TrustFinding& finding) const {
    mode_t mode = 0;
    QELM::TrustFailure why;
    QELM::FileDescriptor file = QELM::OpenTrustedFile(path, mode, why);
    finding = finding_of(why);
    // The open can fail with no reason given; without this the caller would get no descriptor
    // beside a finding that says trusted.
    if (!file.valid() && finding.reason == TrustReason::trusted) {
        finding.reason = TrustReason::unreachable;
        finding.path = path;
        finding.error = errno;
    }
    // Ownership passes to the caller, who must close the descriptor.
    return file.release();
}

}  // namespace qelmtls
