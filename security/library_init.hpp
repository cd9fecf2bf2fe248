// OpenSSL for a process whose threads run until it ends.
#pragma once

namespace crypto {

// Sets OpenSSL up without its clean-up at exit: an exit() that does not come
// through base::end_process (a library's own, say) must not free OpenSSL's
// locks under threads that still use them. Call before any other OpenSSL use.
void init_library();

}  // namespace crypto
