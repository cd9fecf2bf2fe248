// The real ondara main window under Xvfb on its Friends page, against a real
// od-relay over TLS: the first sync round brings a friend, an incoming request and
// a meeting invitation; the page shows them and the picture is kept.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "contacts/friend_calls.hpp"
#include "contacts/records.hpp"
#include "relay/store.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/contacts/ondara_shot.hpp"
#include "tests/support/env.hpp"
#include "tests/support/jpeg_file.hpp"
#include "tests/support/slurp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using testsupport::slurp;

// Three secrets stand for three devices: sa is the one whose window is shown, sb becomes its
// friend and invites it, sc leaves a request unanswered. The relay is filled through its own
// commands before the window starts, so what the page shows can only have come through the sync.
TEST(FriendsRelayX11, TheMainWindowShowsWhatTheFirstSyncBrings) {
  testsupport::TempDir dir("od-friends-relay-x11"), certs("od-friends-x11-ca");
  testing_relay::TestCa ca(certs.path);
  testing_relay::ScopedEnv cert_env("SSL_CERT_FILE", ca.ca_cert.c_str());
  const std::string sa(64, 'a'), sb(64, 'b'), sc(64, 'c');
  std::string ida, idb, idc;
  {
    // This scope closes the store again before the relay process opens the same folder. An ID is
    // looked up by the hash of its secret, so the calls below, made with the same secrets, act
    // under these IDs.
    fs::create_directories(dir.path / "relay");
    auto store = relay::Store::open(dir.path / "relay" / "relay.db");
    ASSERT_TRUE(store) << store.error().text();
    ida = *(*store)->id_for_identity(relay::sha256_hex(sa));
    idb = *(*store)->id_for_identity(relay::sha256_hex(sb));
    idc = *(*store)->id_for_identity(relay::sha256_hex(sc));
  }
  testing_relay::RelayProcess relay({"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string()},
                                    dir.path / "relay");
  // A failed call records a failure and returns a null json. Its missing list then has size 0, so
  // the ASSERT on einladungen stops the test before an element is read.
  auto call = [&](const std::string& secret, const char* name, const char* command, json extra) {
    json body = friends::auth_body(secret, "", name);
    body.update(extra);
    auto r = friends::relay_post(relay.ws_url(), command, body);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().text);
    return r.value_or(json());
  };
  // sb has to accept before it invites; sc's request is left open so that it still shows as
  // incoming.
  call(sa, "Werkbank", "anfragen", {{"an", idb}, {"nachricht", ""}});
  call(sb, "Bos Laptop", "annehmen", {{"von", ida}});
  json sent = call(sb, "Bos Laptop", "einladen",
                   {{"an", ida}, {"titel", "Mit Werkbank"}, {"link", "https://meet.test/?room=7&pass=x"}});
  EXPECT_EQ(sent["zugestellt"], true);
  call(sc, "Cleos PC", "anfragen", {{"an", ida}, {"nachricht", "Hallo, ich bin Cleo"}});
  json inv = call(sa, "Werkbank", "einladungen", json::object());
  ASSERT_EQ(inv["einladungen"].size(), 1u);
  const std::string inv_id = inv["einladungen"][0]["id"];

  const fs::path cfg = dir.path / "cfg";
  fs::create_directories(cfg);
  // The temporary stream closes at the end of the statement, so the secret is on disk before the
  // window starts.
  std::ofstream(cfg / "identity.txt") << sa;
  const fs::path shot = dir.path / "friends.jpg";
  auto status = contacts_test::run_ondara_shot(
      cfg, {"VN_RELAY=" + relay.ws_url(), "SSL_CERT_FILE=" + ca.ca_cert.string()},
      {shot.string(), "--tab", "3", "--shotwait", "600"});
  // No status means that the program did not start or did not end in time. Otherwise it is the raw
  // waitpid value, so WIFEXITED has to hold before the exit code means anything.
  ASSERT_TRUE(status) << slurp(cfg / "stderr.txt");
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp(cfg / "stderr.txt");

  const std::string items = slurp(cfg / "items.txt");
  for (const std::string& name : std::vector<std::string>{"friends:state:ohne Konto – nur dieses Gerät", "invitation:join:" + inv_id,
                                 "request:accept:" + idc, "friend:connect:" + idb, "friend:meeting:" + idb})
    EXPECT_NE(items.find(name + "\t"), std::string::npos) << name << "\n" << items;

  auto picture = testsupport::decode_jpeg_file(shot);
  ASSERT_TRUE(picture) << "the screenshot is no JPEG";
  EXPECT_EQ(picture->w, 1100);
  EXPECT_EQ(picture->h, 720);
  // The picture is kept with the build's test output.
  std::error_code ec;
  // Errors go into ec and are dropped: a failed copy does not fail the test.
  fs::create_directories(ONDARA_BUILD_DIR "/test-shots", ec);
  fs::copy_file(shot, ONDARA_BUILD_DIR "/test-shots/friends-page-relay.jpg", fs::copy_options::overwrite_existing, ec);

  // The round also wrote the cache file.
  auto book = friends::parse_cache(slurp(cfg / "freunde.json"));
  ASSERT_TRUE(book);
  ASSERT_EQ(book->freunde.size(), 1u);
  EXPECT_EQ(book->freunde[0].name, "Bos Laptop");
  ASSERT_EQ(book->anfragen.size(), 1u);
  EXPECT_EQ(book->anfragen[0].nachricht, "Hallo, ich bin Cleo");
  // The secret in identity.txt led the relay to sa's ID.
  EXPECT_EQ(book->vnid, ida);
}

}  // namespace
