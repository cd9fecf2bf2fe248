#include "security/library_init.hpp"

#include <openssl/crypto.h>

namespace crypto {

void init_library() {
  // The first initialisation decides whether the exit handler is registered.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace crypto
