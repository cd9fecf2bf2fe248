// od-relay driven by scripted hosts and viewers over real connections.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.hpp"

#include "tests/relay/relay_process.hpp"
#include "tests/relay/ws_client.hpp"

using namespace testing_relay;

namespace {

// Both secrets are 64 characters long and differ, so they stand for two separate hosts. pair_up()
// attaches with kSecretA, so the host it is given must have registered with that one.
const std::string kSecretA(64, 'a');
const std::string kSecretB = std::string(63, 'b') + "c";

// Joins the file with its "-wal" and "-shm" neighbours, because SQLite may still hold recent rows
// there and not in the main file. A part that cannot be read adds nothing, which also lets this
// read a plain PEM file.
std::string base_read(const fs::path& p) {
  std::string all;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto t = base::read_file(p.string() + suffix);
    if (t) all += *t;
  }
  return all;
}

// Nine or ten digits with no leading zero. The length test comes first, so id[0] is never reached
// for an empty string.
bool is_relay_id(const std::string& id) {
  return (id.size() == 9 || id.size() == 10) && id.find_first_not_of("0123456789") == std::string::npos &&
         id[0] != '0';
}

struct Mode {
  bool tls;
};

// Each TEST_P runs once per Mode with its own relay process. The relay makes its own data folder
// here; dir_ only holds the certificate files of the TLS run.
class Pairing : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("relay-test");
    if (GetParam().tls) {
      // The order matters: the CA files must exist before the relay is given their paths, and
      // SSL_CERT_FILE must name the CA before a client in this process connects.
      ca_.emplace(dir_);
      cert_env_.emplace("SSL_CERT_FILE", ca_->ca_cert.c_str());
      relay_.emplace(std::vector<std::string>{"--tls-cert", ca_->cert.string(), "--tls-key", ca_->key.string(),
                                              "--max-message", "65536"});
    } else {
      // Set before the relay starts, because the child process takes its environment from this one
      // at the fork.
      insecure_env_.emplace("VN_ALLOW_INSECURE_RELAY", "1");
      relay_.emplace(std::vector<std::string>{"--insecure", "--max-message", "65536"});
    }
  }
  void TearDown() override {
    // The relay is stopped first since its certificate and key lie in dir_. The error_code
    // overload keeps a failed removal from throwing out of the teardown.
    relay_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Client open() { return Client::open(relay_->ws_url()); }

  // A registered control connection and its ID.
  std::pair<Client, std::string> host(const std::string& secret, bool multi) {
    // With `multi` true the host is told of a viewer and attaches a separate tunnel connection for
    // it; with false the control connection itself carries the session. EXPECT is used because
    // ASSERT cannot return from a function with a result, so a failed registration gives an empty
    // ID.
    Client c = open();
    EXPECT_TRUE(c.text(net::host_register_text(secret, "Test PC", multi)));
    auto r = c.expect<net::Registered>();
    return {std::move(c), r ? r->id : std::string()};
  }

  struct Session {
    std::optional<Client> viewer, tunnel;
  };
  // A viewer paired with a tunnel of the multi host `id`.
  void pair_up(Client& control, const std::string& id, Session& s) {
    // The viewer asks first, the control connection then learns the sid, and only a tunnel that
    // presents this sid with the host's secret completes the pair. A failed ASSERT leaves only
    // this helper, so callers must check HasFatalFailure() before they use the optionals in `s`.
    s.viewer.emplace(open());
    ASSERT_TRUE(s.viewer->text(net::connect_text(id, "")));
    auto in = control.expect<net::Incoming>();
    ASSERT_TRUE(in);
    s.tunnel.emplace(open());
    ASSERT_TRUE(s.tunnel->send(net::HostAttach{kSecretA, in->sid}));
    ASSERT_TRUE(s.tunnel->expect<net::Attached>());
    ASSERT_TRUE(s.viewer->expect<net::Paired>());
  }

  fs::path dir_;
  std::optional<TestCa> ca_;
  // Kept as members so the variables stay set for the whole test body, where clients are still
  // being opened, and are restored when the fixture is destroyed.
  std::optional<ScopedEnv> cert_env_, insecure_env_;
  std::optional<RelayProcess> relay_;
};

TEST_P(Pairing, TunnelSessionForwardsBinaryBothWaysInOrderAndEndsWithPeerGone) {
  auto [control, id] = host(kSecretA, true);
  ASSERT_TRUE(is_relay_id(id)) << id;

  Client viewer = open();
  ASSERT_TRUE(viewer.text(net::connect_text(id, "")));
  auto in = control.expect<net::Incoming>();
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->tunnel);
  EXPECT_EQ(in->client_ip, "127.0.0.1");
  ASSERT_FALSE(in->sid.empty());

  Client tunnel = open();
  ASSERT_TRUE(tunnel.send(net::HostAttach{kSecretA, in->sid}));
  EXPECT_TRUE(tunnel.expect<net::Attached>());
  EXPECT_TRUE(viewer.expect<net::Paired>());

  // Message i carries i * 50 zero bytes, so sizes grow from 2 bytes for i = 0 to 953 for i = 19.
  // All are written before the first is read, which tests order as well as content, and the zeros
  // would expose handling as C strings.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(viewer.binary("v" + std::to_string(i) + std::string(i * 50, '\0')));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(tunnel.expect_binary(), "v" + std::to_string(i) + std::string(i * 50, '\0'));
  std::string all_bytes;
  // All 256 byte values in one message, many of them invalid as UTF-8, show that binary data
  // passes unchanged.
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  ASSERT_TRUE(tunnel.binary(all_bytes));
  EXPECT_EQ(viewer.expect_binary(), all_bytes);
  EXPECT_TRUE(control.quiet(100ms));  // session data never touches the control connection

  // The viewer leaves without a Bye. The tunnel serves this one session, so after PeerGone its
  // connection ends too.
  viewer.conn.shutdown();
  EXPECT_TRUE(tunnel.expect<net::PeerGone>());
  EXPECT_TRUE(tunnel.ends());
}

TEST_P(Pairing, SingleConnectionHostCarriesTheSessionAndIsBusyMeanwhile) {
  auto [control, id] = host(kSecretB, false);
  Client viewer = open();
  ASSERT_TRUE(viewer.text(net::connect_text(id, "")));
  auto in = control.expect<net::Incoming>();
  ASSERT_TRUE(in);
  EXPECT_FALSE(in->tunnel);
  // No HostAttach is needed here: the viewer is paired as soon as the host has been told.
  EXPECT_TRUE(viewer.expect<net::Paired>());

  ASSERT_TRUE(viewer.binary("hello host"));
  EXPECT_EQ(control.expect_binary(), "hello host");
  ASSERT_TRUE(control.binary("hello viewer"));
  EXPECT_EQ(viewer.expect_binary(), "hello viewer");

  // The one connection is taken, so another viewer is turned away at once and does not wait in a
  // queue.
  Client second = open();
  ASSERT_TRUE(second.text(net::connect_text(id, "")));
  auto busy = second.expect<net::ErrorMsg>();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->msg, "busy");

  // The host ends it in its host bar: the viewer hears of it, the control connection stays.
  ASSERT_TRUE(control.send(net::Bye{"host_ended"}));
  auto gone = viewer.expect<net::PeerGone>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, "host_ended");
  // A third viewer getting through shows that the Bye freed the host without a new registration.
  Client third = open();
  ASSERT_TRUE(third.text(net::connect_text(id, "")));
  EXPECT_TRUE(control.expect<net::Incoming>());
  EXPECT_TRUE(third.expect<net::Paired>());
}

TEST_P(Pairing, RefusalsOfflineMaxSessionsAndBadAttach) {
  Client viewer = open();
  // No host has registered with this fresh relay yet, so the answer must be "offline". The refusal
  // leaves the viewer's connection open, and the same one is used again below.
  ASSERT_TRUE(viewer.text(net::connect_text("123 456 789", "")));
  auto off = viewer.expect<net::ErrorMsg>();
  ASSERT_TRUE(off);
  EXPECT_EQ(off->msg, "offline");

  auto [control, id] = host(kSecretA, true);
  ASSERT_TRUE(viewer.text(net::connect_text(id, "")));
  auto in = control.expect<net::Incoming>();
  ASSERT_TRUE(in);

  // Wrong identity and unknown session: refused and closed, the waiting viewer is untouched.
  Client wrong = open();
  ASSERT_TRUE(wrong.send(net::HostAttach{kSecretB, in->sid}));
  // value_or compares a default message when no reply came, so the test reports a failure and does
  // not read an empty optional.
  EXPECT_EQ(wrong.expect<net::ErrorMsg>().value_or(net::ErrorMsg{}).msg, "attach refused");
  EXPECT_TRUE(wrong.ends());
  Client unknown = open();
  // A well-known secret with an unknown sid gets the same text as a wrong secret with a real sid,
  // so the reply does not tell which part was wrong.
  ASSERT_TRUE(unknown.send(net::HostAttach{kSecretA, std::string(32, '0')}));
  EXPECT_EQ(unknown.expect<net::ErrorMsg>().value_or(net::ErrorMsg{}).msg, "attach refused");
  EXPECT_TRUE(viewer.quiet(100ms));

  // The host's reason reaches the viewer in `reason`, while `msg` is the same "busy" that an
  // occupied single-connection host gives.
  ASSERT_TRUE(control.send(net::SessionRefuse{in->sid, "max_sessions"}));
  auto busy = viewer.expect<net::ErrorMsg>();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->msg, "busy");
  EXPECT_EQ(busy->reason, "max_sessions");

  // A refused session can no longer be attached.
  Client late = open();
  ASSERT_TRUE(late.send(net::HostAttach{kSecretA, in->sid}));
  EXPECT_EQ(late.expect<net::ErrorMsg>().value_or(net::ErrorMsg{}).msg, "attach refused");
}

TEST_P(Pairing, SecondRegistrationReplacesTheFirstUnderTheSameId) {
  // The ID follows the secret: registering kSecretA twice gives one ID, and kSecretB gives
  // another. The newer connection takes over, and the older one gets Replaced before it is closed.
  auto [first, id1] = host(kSecretA, true);
  auto [other, id_other] = host(kSecretB, true);
  EXPECT_NE(id1, id_other);
  auto [second, id2] = host(kSecretA, true);
  EXPECT_EQ(id1, id2);
  EXPECT_TRUE(first.expect<net::Replaced>());
  EXPECT_TRUE(first.ends());
  EXPECT_TRUE(other.quiet(100ms));

  // Viewers now reach the new connection.
  Client viewer = open();
  ASSERT_TRUE(viewer.text(net::connect_text(id1, "")));
  EXPECT_TRUE(second.expect<net::Incoming>());
}

TEST_P(Pairing, BadInputIsDroppedAndOtherSessionsGoOn) {
  auto [control, id] = host(kSecretA, true);
  Client viewer = open();
  ASSERT_TRUE(viewer.text(net::connect_text(id, "")));
  auto in = control.expect<net::Incoming>();
  ASSERT_TRUE(in);
  Client tunnel = open();
  ASSERT_TRUE(tunnel.send(net::HostAttach{kSecretA, in->sid}));
  ASSERT_TRUE(tunnel.expect<net::Attached>());
  ASSERT_TRUE(viewer.expect<net::Paired>());

  // A stranger: broken JSON, unknown kind, no t, binary before pairing, deep nesting.
  Client stranger = open();
  // Each of these must be dropped without a reply and without closing the connection; the quiet
  // check below and the stranger's last request at the end rely on both.
  for (const char* junk : {"{not json", R"({"t":"launch_missiles"})", R"({"id":"1"})", "[1,2,3]", "",
                           R"({"t":"connect","id":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]})"})
    ASSERT_TRUE(stranger.text(junk));
  ASSERT_TRUE(stranger.binary("early"));
  // Junk inside a running session changes nothing either.
  ASSERT_TRUE(viewer.text("{oops"));
  // A well-formed relay message sent by the tunnel must not reach the viewer as if the relay had
  // said it.
  ASSERT_TRUE(tunnel.text(R"({"t":"paired"})"));
  EXPECT_TRUE(stranger.quiet(150ms));

  // Over the size cap: that connection is closed, the session goes on.
  Client big = open();
  // An ordinary request first shows that this connection works. The message that follows is 200 *
  // 1024 = 204800 bytes against a cap of 65536; its write result is ignored because the relay may
  // close while it is still being sent.
  ASSERT_TRUE(big.text(net::connect_text("1", "")));
  EXPECT_TRUE(big.expect<net::ErrorMsg>());
  (void)big.binary(std::string(200 * 1024, 'x'));
  EXPECT_TRUE(big.ends());

  // A text frame that is not UTF-8 breaks the WebSocket rules: that connection ends.
  Client garbled = open();
  (void)garbled.text("\xff\xfe");
  EXPECT_TRUE(garbled.ends());

  // expect_binary() takes the very next data frame, so these checks would also fail if the junk
  // text above had been forwarded to either side.
  ASSERT_TRUE(viewer.binary("still here"));
  EXPECT_EQ(tunnel.expect_binary(), "still here");
  ASSERT_TRUE(tunnel.binary("me too"));
  EXPECT_EQ(viewer.expect_binary(), "me too");
  // The stranger's connection still works.
  ASSERT_TRUE(stranger.text(net::connect_text("1", "")));
  EXPECT_EQ(stranger.expect<net::ErrorMsg>().value_or(net::ErrorMsg{}).msg, "offline");
}

TEST_P(Pairing, TwoSessionsNeverSeeEachOthersData) {
  auto [control, id] = host(kSecretA, true);
  Session p[2];
  for (auto& s : p) {
    pair_up(control, id, s);
    if (HasFatalFailure()) return;
  }
  // All three messages are under way before any is read, so a mix-up between the sessions would
  // show as wrong text or as a frame at the idle viewer 0.
  ASSERT_TRUE(p[0].viewer->binary("to host 0"));
  ASSERT_TRUE(p[1].viewer->binary("to host 1"));
  ASSERT_TRUE(p[1].tunnel->binary("to viewer 1"));
  EXPECT_EQ(p[0].tunnel->expect_binary(), "to host 0");
  EXPECT_EQ(p[1].tunnel->expect_binary(), "to host 1");
  EXPECT_EQ(p[1].viewer->expect_binary(), "to viewer 1");
  EXPECT_TRUE(p[0].viewer->quiet(100ms));

  // The host ends session 0; session 1 goes on.
  ASSERT_TRUE(p[0].tunnel->send(net::Bye{"host_ended"}));
  EXPECT_EQ(p[0].viewer->expect<net::PeerGone>().value_or(net::PeerGone{}).reason, "host_ended");
  ASSERT_TRUE(p[1].viewer->binary("after"));
  EXPECT_EQ(p[1].tunnel->expect_binary(), "after");
}

// The viewer's messages go to the tunnel from the viewer's side of the relay while the
// tunnel goes away: only that session ends, the other and the host's next one carry on.
TEST_P(Pairing, ATunnelLeavingWhileItsViewerFloodsEndsOnlyThatSession) {
  auto [control, id] = host(kSecretA, true);
  Session p[2];
  for (auto& s : p) {
    pair_up(control, id, s);
    if (HasFatalFailure()) return;
  }

  // Atomic because the flood thread counts while the main thread polls.
  std::atomic<int> sent{0};
  std::thread flood([&] {
    const std::string chunk(4096, 'f');
    // At most 400 * 4096 = 1638400 bytes; a failed write ends the loop early once the connection
    // is gone.
    for (int i = 0; i < 400 && p[0].viewer->binary(chunk); ++i) ++sent;
  });
  // Waits for 50 writes so the tunnel closes in mid-flow; the deadline keeps a stalled flood from
  // hanging the test.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (sent < 50 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  p[0].tunnel->conn.shutdown();
  // Joined before any ASSERT can return, since destroying a joinable std::thread terminates the
  // program. It also leaves the viewer to this thread alone.
  flood.join();
  EXPECT_GE(sent.load(), 50);
  EXPECT_TRUE(p[0].viewer->expect<net::PeerGone>());
  EXPECT_TRUE(p[0].viewer->ends());

  ASSERT_TRUE(p[1].viewer->binary("still here"));
  EXPECT_EQ(p[1].tunnel->expect_binary(), "still here");
  ASSERT_TRUE(p[1].tunnel->binary("and back"));
  EXPECT_EQ(p[1].viewer->expect_binary(), "and back");

  // Pairing again over the same control connection shows that the host's registration outlived the
  // broken session.
  Session next;
  pair_up(control, id, next);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(next.viewer->binary("new session"));
  EXPECT_EQ(next.tunnel->expect_binary(), "new session");
  EXPECT_TRUE(p[1].tunnel->quiet(100ms));
}

// The generator turns the mode into the test name's suffix, "Plain" or "Tls".
INSTANTIATE_TEST_SUITE_P(Transport, Pairing, ::testing::Values(Mode{false}, Mode{true}),
                         [](const auto& info) { return info.param.tls ? "Tls" : "Plain"; });

TEST(RelayServer, PendingSessionsExpireAndIdsSurviveARestart) {
  ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  fs::path data = make_temp_dir("relay-data");
  std::string id;
  {
    // Passing `data` makes RelayProcess keep the folder when it is destroyed, so the second relay
    // below can open the same one.
    RelayProcess relay({"--insecure", "--pending-timeout-ms", "300"}, data);
    Client control = Client::open(relay.ws_url());
    ASSERT_TRUE(control.text(net::host_register_text(kSecretA, "PC", true)));
    id = control.expect<net::Registered>().value_or(net::Registered{}).id;
    Client viewer = Client::open(relay.ws_url());
    ASSERT_TRUE(viewer.text(net::connect_text(id, "")));
    auto in = control.expect<net::Incoming>();
    ASSERT_TRUE(in);
    // No tunnel attaches, so the viewer is told after about 300 ms; the 2000 ms limit leaves room
    // for a slow machine. The sid expires with it, as the refused attach shows.
    EXPECT_EQ(viewer.expect<net::ErrorMsg>(2000ms).value_or(net::ErrorMsg{}).msg, "timeout");
    Client tunnel = Client::open(relay.ws_url());
    ASSERT_TRUE(tunnel.send(net::HostAttach{kSecretA, in->sid}));
    EXPECT_EQ(tunnel.expect<net::ErrorMsg>().value_or(net::ErrorMsg{}).msg, "attach refused");
  }
  {
    RelayProcess relay({"--insecure"}, data);
    Client control = Client::open(relay.ws_url());
    ASSERT_TRUE(control.text(net::host_register_text(kSecretA, "PC", true)));
    EXPECT_EQ(control.expect<net::Registered>().value_or(net::Registered{}).id, id);
  }
  // Only a hash of the identity is stored.
  auto db = base_read(data / "relay.db");
  EXPECT_EQ(db.find(kSecretA), std::string::npos);
  std::error_code ec;
  fs::remove_all(data, ec);
}

TEST(RelayServer, GeneratedCertificateIsKeptAndTrustedWhenGiven) {
  fs::path data = make_temp_dir("relay-gen");
  {
    // With neither --insecure nor a certificate given, the relay makes its own pair in the data
    // folder.
    RelayProcess relay({}, data);
    ASSERT_TRUE(fs::exists(data / "tls-cert.pem"));
    // Masking with perms::all leaves the permission bits, which must be exactly read and write for
    // the owner.
    EXPECT_EQ(fs::status(data / "tls-key.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    {
      ScopedEnv untrusted("SSL_CERT_FILE", (data / "missing.pem").c_str());
      // Calls net::connect directly because Client::open would throw, and here the failure and its
      // text are what is tested.
      auto c = net::connect(relay.ws_url());
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().text().find("tls"), std::string::npos) << c.error().text();
    }
    // The generated certificate itself serves as the trust root, so the same client code now
    // connects.
    ScopedEnv trusted("SSL_CERT_FILE", (data / "tls-cert.pem").c_str());
    Client c = Client::open(relay.ws_url());
    ASSERT_TRUE(c.text(net::host_register_text(kSecretB, "PC", false)));
    EXPECT_TRUE(c.expect<net::Registered>());
  }
  // Compares the contents across a restart: a new certificate would break clients that already
  // trust the old one.
  std::string before = base_read(data / "tls-cert.pem");
  { RelayProcess again({}, data); }
  EXPECT_EQ(base_read(data / "tls-cert.pem"), before);
  std::error_code ec;
  fs::remove_all(data, ec);
}

}  // namespace
