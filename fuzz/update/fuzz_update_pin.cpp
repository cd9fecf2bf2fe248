// Arbitrary device certificates for the pin's DER walk: the input as PEM text and
// as the bytes of one PEM block. Nothing may crash; a pin is "sha256:" and 64
// lowercase hex digits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "fuzz/fuzz_check.hpp"
#include "update/tunnel_pin.hpp"

using fuzzing::check;

namespace {

void check_pin(const std::optional<std::string>& pin) {
  if (!pin) return;
  check(pin->size() == 7 + 64 && pin->starts_with("sha256:"), "a pin is sha256: and 64 digits");
  for (char c : std::string_view(*pin).substr(7))
    check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "a pin's digits are lowercase hex");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_pin(setup_service::pin_of_certificate(text));
  std::string b64 = base::base64_encode(base::ByteView(data, size));
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  const auto pin = setup_service::pin_of_certificate(pem);
  check_pin(pin);
  check(pin == setup_service::pin_of_certificate(pem), "the same certificate gives the same pin");
  return 0;
}
