// Data-protection stand-in: seals small secrets with AES-256-GCM under a key
// file of the chosen scope; the caller's entropy is bound as associated data.
//   user scope:    <user config folder>/protect-user.key
//   machine scope: <machine folder>/protect-machine.key
// Key files hold 32 random bytes, mode 0600, made on the first protect. Opening
// fails closed: another scope, another entropy, a changed byte or a missing key
// file open nothing.
#pragma once

#include <filesystem>
#include <optional>

#include "base/bytes.hpp"

namespace platform::data_protection {

enum class Scope : uint8_t { User = 1, Machine = 2 };

// Blob: "ODP1", scope byte, 12-byte nonce, ciphertext, 16-byte tag.
std::optional<base::Bytes> protect(base::ByteView data, base::ByteView entropy, Scope scope);
std::optional<base::Bytes> unprotect(base::ByteView blob, base::ByteView entropy);

// Where the scope's key lives; none when the scope has no folder.
std::optional<std::filesystem::path> key_file(Scope scope);

}  // namespace platform::data_protection
