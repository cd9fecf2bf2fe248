// Shared pieces of the tunnel suites: a relay signing key in a temporary folder
// and an isolated tunnel data folder with its machine key.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include "base/json.hpp"
#include "relay/tunnel_sign.hpp"
#include "tests/support/env.hpp"

namespace tunneltest {

inline const std::string kPin = "sha256:" + std::string(64, 'a');

struct Keys {
  testsupport::TempDir dir{"od-tun-sign"};
  relay::Signer signer = *relay::Signer::load_or_create(dir.path);
  std::string sign(const nlohmann::json& p) const { return *signer.sign_document(p); }
};

// OD_TUNNEL_DIR, ProgramData (the machine key), the GUI program's folder and the service table, all temporary.
struct TunnelFolders {
  testsupport::EnvGuard env{"OD_TUNNEL_DIR", "ProgramData", "OD_TUNNEL_ONDARA_DIR", "OD_TUNNEL_RELAY",
                            "VN_ORG_TICKET_KEY", "SSL_CERT_FILE", "VN_SERVICE_ROOT", "OD_SERVICE_OWNER"};
  testsupport::TempDir root{"od-tun"};
  std::filesystem::path data = root.path / "data", pd = root.path / "pd", ondara = root.path / "ondara";
  TunnelFolders() {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(ondara);
    setenv("OD_TUNNEL_DIR", data.c_str(), 1);
    setenv("ProgramData", pd.c_str(), 1);
    setenv("OD_TUNNEL_ONDARA_DIR", ondara.c_str(), 1);
    // A service table of its own; services started from here end with this process.
    setenv("VN_SERVICE_ROOT", (root.path / "svc").c_str(), 1);
    setenv("OD_SERVICE_OWNER", std::to_string(getpid()).c_str(), 1);
  }
};

}  // namespace tunneltest
