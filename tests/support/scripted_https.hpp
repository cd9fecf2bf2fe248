// The scripted test server over TLS with a certificate from files (for example
// a TestCa's): clients trust it through SSL_CERT_FILE.
#pragma once

#include <filesystem>

#include "tests/support/scripted_http.hpp"

namespace testsupport {

struct TlsConnection {
  TlsFiles files;
  TlsConnection(const std::filesystem::path& cert, const std::filesystem::path& key) : files{cert, key} {}
};

class ScriptedHttps : public ScriptedHttp {
 public:
  ScriptedHttps(Script script, TlsConnection tls) : ScriptedHttp(std::move(script), std::move(tls.files)) {}
};

}  // namespace testsupport
