// Reporting OpenSSL's error queue.
#ifndef QELMTLS_OPENSSL_ERRORS_HPP
#define QELMTLS_OPENSSL_ERRORS_HPP

#include <string>

namespace qelmtls {

// Moves the calling thread's OpenSSL error queue into text. False (logged) when no memory BIO can
// be created; the queue is then left as it was.
bool take_openssl_errors(std::string& text);

// Logs "<failure text>. [<error queue>]", emptying the queue.
void log_openssl_error(const std::string& failure_text);

}  // namespace qelmtls

#endif
