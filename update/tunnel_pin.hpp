// The device pin: SHA-256 of a certificate's subject public key info, read from
// PEM text by a small DER walk of its own (no X.509 parser for a file the
// tunnel program wrote).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace setup_service {

// "sha256:" + hex of the first certificate's subject public key info (PEM text).
std::optional<std::string> pin_of_certificate(std::string_view pem);

}  // namespace setup_service
