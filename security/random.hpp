// The one source of randomness for every key, salt, nonce, token and password.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "base/bytes.hpp"

namespace crypto {

// n bytes from the system's cryptographic generator; a failing generator ends the process.
base::Bytes random_bytes(size_t n);
void random_fill(std::span<uint8_t> out);

// Tests only: replaces the generator for the whole process so that keys, salts and
// nonces are fixed; an empty function restores the system generator.
using RandomSource = std::function<void(std::span<uint8_t>)>;
void set_random_source_for_tests(RandomSource source);

}  // namespace crypto
