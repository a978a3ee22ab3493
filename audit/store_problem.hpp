// Why the data store cannot be loaded, in one sentence a user can act on: the library says only
// that it failed (its reason goes to the system log), so the reason is found again here.
#ifndef TLS_PROFILE_STORE_PROBLEM_HPP
#define TLS_PROFILE_STORE_PROBLEM_HPP

#include <string>

namespace tls_profile {

// "the data store PATH cannot be loaded: REASON", without its full stop; REASON is the read
// error, the parser's message or the first rule of the store's shape it breaks.
std::string store_unloadable_text();

}  // namespace tls_profile

#endif
