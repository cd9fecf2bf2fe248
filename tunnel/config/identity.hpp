// The device's key pair and self-signed certificate: device.key (sealed to this
// machine) and device.crt in the data folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "tunnel/proto/pin.hpp"

namespace dpapi {
// "oddp1:" + hex of the blob sealed under the machine key.
Result<std::string> seal(base::ByteView bytes);
Result<base::Bytes> open(std::string_view text);
}  // namespace dpapi

namespace identity {

namespace fs = std::filesystem;

fs::path key_path(const fs::path& dir);
fs::path cert_path(const fs::path& dir);

struct DeviceIdentity {
  pin::Identity identity;
  std::string cert_pem;
  std::string key_pem;

  static Result<DeviceIdentity> generate(std::string_view device_id);
  static Result<DeviceIdentity> load(const fs::path& dir);
  Status save(const fs::path& dir, bool overwrite) const;

  pin::Fp pin() const { return identity.fingerprint(); }
  std::string pin_string() const { return pin::fp_to_string(pin()); }
  Result<base::Bytes> pkcs8() const;
};

// ECDSA P-256 with SHA-256 over `message` under a PKCS#8 key, the signature in DER as lower-case hex.
Result<std::string> sign_hex(base::ByteView pkcs8_der, std::string_view message);

}  // namespace identity
