// The relay's TLS certificate: given files, or a self-signed one made at first
// start and kept in the data folder (key owner-only).
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace relay {

struct TlsFiles {
  std::filesystem::path cert, key;
};

// The files in `data_dir`, generated when missing (names: tls-cert.pem, tls-key.pem).
Result<TlsFiles> ensure_generated_cert(const std::filesystem::path& data_dir, const std::string& host);

}  // namespace relay
