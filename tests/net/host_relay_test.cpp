// od-relay, `ondara --headless` as a test host and a scripted viewer that connects
// by ID and password, runs the handshake and talks to the test screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "net/codec.hpp"
#include "security/handshake_msg.hpp"
#include "security/session_cipher.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/viewer_side.hpp"
#include "tests/support/headless_host.hpp"

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;

const std::string kPassword = "sesam 42";

// The headless host of these tests: the synthetic test screen, confirmed at once.
class HeadlessHost : public testsupport::HeadlessHost {
 public:
  // environment() is static because it runs before the base class is constructed.
  HeadlessHost(const std::string& relay_url, const fs::path& config, std::vector<std::string> env_extra)
      : testsupport::HeadlessHost(ONDARA_BUILD_DIR "/ondara", environment(relay_url, config, std::move(env_extra))) {}

 private:
  static std::vector<std::string> environment(const std::string& relay_url, const fs::path& config,
                                              std::vector<std::string> extra) {
    // HOME and VN_CONFIG both name the test's temporary directory. The caller's extra settings are
    // appended after these.
    std::vector<std::string> env = {"VN_RELAY=" + relay_url, "VN_ALLOW_INSECURE_RELAY=1", "VN_PASSWORD=" + kPassword,
                                    "VN_TESTHOST=1",         "VN_AUTOCONFIRM=1",          "VN_CONFIG=" + config.string(),
                                    "HOME=" + config.string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
};

class HostThroughRelay : public ::testing::Test {
 protected:
  // For the viewer side, which runs in this process; the host gets the same setting through its
  // own environment list.
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  RelayProcess relay_{{"--insecure"}};
  fs::path config_ = make_temp_dir("host-cfg");
  std::unique_ptr<HeadlessHost> host_;
  std::string id_;

  // Has to run before a viewer is made, because id_ is empty until the host prints its ID line.
  // Only the digits are kept from that line; the other two columns just have to be present.
  void start(std::vector<std::string> env = {}) {
    host_ = std::make_unique<HeadlessHost>(relay_.ws_url(), config_, std::move(env));
    auto m = host_->wait_line(std::regex(R"(ID (\d+) \| (.+) \| (.+))"));
    ASSERT_TRUE(m) << "no ID line";
    id_ = (*m)[1];
  }
  void TearDown() override {
    host_.reset();  // before the relay goes, so the host never probes for the internet
    // With an error code, remove_all reports a failure here instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(config_, ec);
  }
};

TEST_F(HostThroughRelay, HeadlessPrintsItsHeaderAndTheIdLineEvery2Seconds) {
  start();
  auto lines = host_->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Ondara headless host, relay = " + relay_.ws_url());
  EXPECT_EQ(lines[1], "password hidden (start with --show-password to print it)");
  size_t first = 0;
  ASSERT_TRUE(host_->wait_line(std::regex("ID " + id_ + R"( \| .+ \| .+)"), 0, &first));
  // The clock starts when the first line is found, which may be some time after it was printed.
  // The measured gap can therefore be shorter than the printing interval, and the lower bound is
  // set well below two seconds.
  auto again = std::chrono::steady_clock::now();
  size_t second = 0;
  // The search resumes one past the first hit, so the same line cannot match twice.
  ASSERT_TRUE(host_->wait_line(std::regex("ID " + id_ + R"( \| .+ \| .+)"), first + 1, &second, 5s));
  auto gap = std::chrono::steady_clock::now() - again;
  EXPECT_GT(gap, 500ms);
}

TEST_F(HostThroughRelay, ViewerConnectsByIdAndPasswordAndTalksToTheTestScreen) {
  start();
  ViewerSide v(relay_.ws_url(), id_);
  ASSERT_TRUE(v.paired());
  v.hello();
  v.prove(kPassword);
  auto waiting = v.c.expect_binary(5000ms);
  ASSERT_TRUE(waiting);
  // The host answers with this single byte before its actual verdict, so it has to be read off
  // first.
  EXPECT_EQ(*waiting, std::string(1, '\x07'));
  auto ok = v.c.expect_binary(5000ms);
  ASSERT_TRUE(ok);
  // The hello asked for the host's counter-proof, bound to the session key.
  auto pk = crypto::password_key(kPassword, v.ack.salt);
  // The expected proof is computed from the password, both public keys, the salt and the session
  // key, so a host that lacks one of them, or holds another key, does not match.
  EXPECT_TRUE(crypto::auth_ok_matches(
      view(*ok), crypto::auth_proof_bound(pk, v.pair.public_key, v.ack.host_public, v.ack.salt, *v.key)));
  // The two replies above are read raw; the cipher is set up only now, before the first protocol
  // message is received.
  v.cipher = crypto::SessionCipher::create(*v.key, crypto::Side::Viewer);

  auto code = host_->wait_line(std::regex(R"(TESTHOST session code: (\d{4}))"));
  ASSERT_TRUE(code);
  // The host prints a code from its own session key. Equality with the viewer's shows that both
  // ends derived the same one.
  EXPECT_EQ((*code)[1], crypto::short_code(*v.key));

  auto hello = v.receive();
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, proto::Msg(proto::AiHello{1}));
  // These greetings are read one by one with no skipping, so their order is part of what is
  // checked.
  EXPECT_EQ(v.receive(), proto::Msg(proto::ScreenInfo{640, 480}));
  EXPECT_EQ(v.receive(), proto::Msg(proto::Monitors{0, {proto::MonitorInfo{"TESTHOST", 640, 480, true}}}));
  EXPECT_EQ(v.receive(), proto::Msg(proto::Resolutions{{{640, 480}}}));
  auto frame = v.receive();
  ASSERT_TRUE(frame && std::holds_alternative<proto::Frame>(*frame));
  EXPECT_EQ(std::get<proto::Frame>(*frame).width, 640u);

  // The point lies far outside the 640x480 screen, and the cursor comes back unchanged: the test
  // screen does not clamp it.
  v.send(proto::MouseMove{5000, 2500});
  auto cursor = v.receive_kind<proto::Cursor>();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, (proto::Cursor{5000, 2500, true}));
  v.send(proto::Clipboard{"abc"});
  auto echo = v.receive_kind<proto::Clipboard>();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->text, "echo:abc");
  v.send(proto::Ping{99});
  auto pong = v.receive_kind<proto::Pong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->ts, 99u);
  EXPECT_TRUE(host_->wait_line(std::regex(R"(TESTHOST input: Clipboard len=3 text=abc)")));
}

TEST_F(HostThroughRelay, WrongPasswordsGetStatus1ThenTheLockOut) {
  start();
  // Each attempt is a new connection, so the host must count failures across connections. Attempts
  // 1 to 4 get status 1, and the fifth already gets status 5 with the 30-second lock.
  for (int i = 1; i <= 5; ++i) {
    ViewerSide v(relay_.ws_url(), id_);
    ASSERT_TRUE(v.paired()) << i;
    v.hello();
    v.prove("not it");
    auto st = v.status();
    ASSERT_TRUE(st) << i;
    EXPECT_EQ(st->status, i < 5 ? 1 : 5) << i;
    if (i == 5) {
      EXPECT_EQ(st->lock_seconds, 30u);
    }
  }
  // Locked: the right password is refused too, before any check of it.
  ViewerSide v(relay_.ws_url(), id_);
  // Pairing and the hello still work during the lock; the viewer learns of it from the status it
  // reads after sending its proof.
  ASSERT_TRUE(v.paired());
  v.hello();
  v.prove(kPassword);
  auto st = v.status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 5);
}

TEST_F(HostThroughRelay, RequestsBeyondTheMaximumAreRefused) {
  start({"VN_MAX_SESSIONS=1"});
  ViewerSide first(relay_.ws_url(), id_);
  ASSERT_TRUE(first.paired());
  // The first viewer is only paired and has not begun its handshake, so a paired request already
  // uses up the single session.
  ViewerSide second(relay_.ws_url(), id_);
  auto refused = second.c.expect<net::ErrorMsg>(5000ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "max_sessions");
  // The first session is untouched and still runs its handshake.
  first.hello();
  EXPECT_TRUE(first.key);
}

}  // namespace

namespace {

// Runs the same handshake and the start of the same conversation under a different host setting,
// so the viewer should notice no difference.
TEST_F(HostThroughRelay, WithoutMultiTheControlConnectionCarriesTheSession) {
  start({"VN_NO_MULTI="});
  ViewerSide v(relay_.ws_url(), id_);
  ASSERT_TRUE(v.paired());
  v.hello();
  v.prove(kPassword);
  auto waiting = v.c.expect_binary(5000ms);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, std::string(1, '\x07'));
  auto ok = v.c.expect_binary(5000ms);
  ASSERT_TRUE(ok);
  // Only the leading byte is looked at here; the proof behind it is verified in the longer viewer
  // test.
  EXPECT_EQ((*ok)[0], '\x04');
  v.cipher = crypto::SessionCipher::create(*v.key, crypto::Side::Viewer);
  EXPECT_EQ(v.receive(), proto::Msg(proto::AiHello{1}));
  EXPECT_EQ(v.receive(), proto::Msg(proto::ScreenInfo{640, 480}));
  v.send(proto::MouseMove{1, 2});
  auto cursor = v.receive_kind<proto::Cursor>();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, (proto::Cursor{1, 2, true}));
}

}  // namespace
