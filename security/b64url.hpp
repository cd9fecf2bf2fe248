// Lenient base64url reading shared by tickets and meeting keys: each character of
// the URL alphabet adds 6 bits, every completed 8 bits give a byte, bits left over
// are dropped; any other character (padding included) refuses the text.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace crypto {

std::optional<base::Bytes> b64url_bits(std::string_view text);

}  // namespace crypto
