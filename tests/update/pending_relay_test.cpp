// The tunnel job's pending query against od-relay over TLS: the PC proves itself by
// its machine identity, the operator marks it, it gets a token, the relay names a
// key it does not know, and asks that come too often are refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

#include "security/identity.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "update/download.hpp"
#include "update/tunnel_pending.hpp"

namespace {

namespace fs = std::filesystem;
using Kind = setup_service::PendingEnrol::Kind;

const std::string kId = "123456789";

int operator_command(const fs::path& data, const std::vector<std::string>& args) {
  std::string cmd = std::string(ONDARA_BUILD_DIR "/relay/od-relay tunnel");
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " --data '" + data.string() + "' --device " + kId + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

TEST(PendingRelay, AMarkedPcGetsItsTokenAndAnUnknownKeyIsNamed) {
  testsupport::TempDir dir{"od-pending"}, certs{"od-pending-ca"};
  testing_relay::TestCa ca(certs.path);
  testsupport::EnvGuard env{"VN_CONFIG", "VN_RELAY", "SSL_CERT_FILE", "VN_ALLOW_INSECURE_RELAY"};
  setenv("VN_CONFIG", (dir.path / "cfg").c_str(), 1);
  fs::create_directories(dir.path / "cfg");
  setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  unsetenv("VN_ALLOW_INSECURE_RELAY");
  const fs::path data = dir.path / "relay";
  fs::create_directories(data);

  // The relay knows this PC's ID by the hash of its identity, as the hub stores it at registration.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "relay.db").c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TABLE IF NOT EXISTS hosts(identity_hash TEXT PRIMARY KEY, id TEXT UNIQUE NOT NULL, "
                      "created INTEGER); INSERT INTO hosts VALUES('" +
                      update::sha256_hex(crypto::machine_identity()) + "','" + kId + "',0);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  testing_relay::RelayProcess relay({"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string()}, data);
  setenv("VN_RELAY", relay.ws_url().c_str(), 1);
  const std::string pin = "sha256:" + std::string(64, 'a');

  auto nothing = setup_service::query_pending(kId, std::nullopt);
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_EQ(nothing->kind, Kind::Nothing);

  ASSERT_EQ(operator_command(data, {"enable", "--org", "18"}), 0);
  auto token = setup_service::query_pending(kId, std::nullopt);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->kind, Kind::Token);
  ASSERT_TRUE(token->token);
  EXPECT_TRUE(token->token->starts_with("odt1.")) << *token->token;
  EXPECT_EQ(token->orgs, std::vector<int64_t>{18});

  auto unknown_key = setup_service::query_pending(kId, pin);
  ASSERT_TRUE(unknown_key) << unknown_key.error().text();
  EXPECT_EQ(unknown_key->kind, Kind::NotEnrolled);
  EXPECT_TRUE(unknown_key->token.has_value()) << "a marked PC gets a token with the answer";

  // Removed at the relay: the key is unknown and nothing waits.
  ASSERT_EQ(operator_command(data, {"remove"}), 0);
  auto removed = setup_service::query_pending(kId, pin);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->kind, Kind::NotEnrolled);
  EXPECT_FALSE(removed->token.has_value());

  // Another PC's ID with this identity proves nothing.
  auto foreign = setup_service::query_pending("987654321", std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "relay: PC not proven at /pending (403)");

  // Too many asks within a minute.
  std::optional<std::string> refused;
  for (int i = 0; i < 20 && !refused; ++i) {
    auto r = setup_service::query_pending(kId, std::nullopt);
    if (!r) refused = r.error().text();
  }
  EXPECT_EQ(refused, std::optional<std::string>("relay: /pending asked too often (429)"));

  // The identity never goes to a plain relay unless that is allowed explicitly.
  setenv("VN_RELAY", ("ws://127.0.0.1:" + std::to_string(relay.port()) + "/vn/ws").c_str(), 1);
  auto plain = setup_service::query_pending(kId, std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().text().find("VN_ALLOW_INSECURE_RELAY"), std::string::npos) << plain.error().text();
}

}  // namespace
