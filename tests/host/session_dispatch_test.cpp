// The running session's branch: opening sealed frames and routing what they carry.
#include <gtest/gtest.h>

#include "host/admission.hpp"
#include "host/host_auth.hpp"
#include "net/codec.hpp"
#include "security/session_cipher.hpp"
#include "tests/app/test_env.hpp"

namespace {

std::shared_ptr<app_core::HostState> make_state(std::string password) {
  app_core::HostStateInit init;
  init.relay_url = "ws://x";
  init.password = std::move(password);
  return app_core::make_host_state(std::move(init));
}

using namespace std::chrono_literals;

// Viewer and host ciphers share one key but take opposite sides, so what `viewer` seals the host
// can open. The state is set straight to Running, which lets the tests reach the session's branch
// without a login. `rx` receives what the host sends back, and `gate` what it passes on as input.
class DispatchTest : public ::testing::Test {
 protected:
  apptest::ConfigFolder cfg;
  apptest::EnvGuard env{"VN_TESTHOST"};
  std::shared_ptr<app_core::HostState> shared = make_state("");
  crypto::Key32 key{};
  crypto::SessionCipher viewer{key, crypto::Side::Viewer};
  authguard::HostAuth auth{"10.0.0.1"};
  base::Sender<net::OutMsg> tx;
  base::Receiver<net::OutMsg> rx;
  std::optional<base::Receiver<proto::Msg>> gate;

  void SetUp() override {
    auto [t, r] = base::channel<net::OutMsg>();
    tx = std::move(t), rx = std::move(r);
    auth.cipher = std::make_shared<hostside::LockedCipher>();
    auth.cipher->cipher = crypto::SessionCipher::create(key, crypto::Side::Host);
    auto [it, ir] = base::channel<proto::Msg>();
    auth.input_tx = std::move(it);
    gate.emplace(std::move(ir));
    auth.state = authguard::Running{};
  }
  // Sealing uses up a counter, so frames have to be delivered in the order they were sealed. An
  // empty outcome means the session goes on; a text is the reason it ends.
  authguard::Outcome send(const proto::Msg& m) { return feed(viewer.seal(proto::encode(m))); }
  authguard::Outcome feed(const base::Bytes& frame) {
    return authguard::handle_message(auth, {frame.data(), frame.size()}, tx, *shared);
  }
};

TEST_F(DispatchTest, ControlsChangeTheSessionCells) {
  auto& c = *auth.cells;
  EXPECT_EQ(send(proto::Caps{false, true}), std::nullopt);
  EXPECT_FALSE(c.use_layer.load());  // a layer needs H.264
  EXPECT_FALSE(c.keyframe_wanted->load());
  EXPECT_EQ(send(proto::Caps{true, true}), std::nullopt);
  EXPECT_TRUE(c.use_layer.load());
  // `exchange` reads the request and clears it in one step, so the next check can only see a new
  // one. Only the change of H.264 from off to on asks for a key frame.
  EXPECT_TRUE(c.keyframe_wanted->exchange(false));
  EXPECT_EQ(send(proto::Caps{true, false}), std::nullopt);
  EXPECT_FALSE(c.keyframe_wanted->load());  // h264 unchanged
  EXPECT_EQ(send(proto::SetMode{1}), std::nullopt);
  EXPECT_EQ(shared->status.get(), "Verbunden - Spielmodus (relative Maus)");
  // Mode 1 is the game mode; the unknown value 7 ends up as remote control instead of being
  // refused.
  EXPECT_EQ(send(proto::SetMode{7}), std::nullopt);
  EXPECT_EQ(shared->status.get(), "Verbunden - Fernwartung");
  EXPECT_EQ(send(proto::SetMonitor{2}), std::nullopt);
  EXPECT_EQ(c.monitor.load(), 2);
  EXPECT_EQ(send(proto::Refresh{}), std::nullopt);
  // A refresh both raises the counter and sets the flag.
  EXPECT_EQ(c.stale_pictures.load(), 1u);
  EXPECT_TRUE(c.stale_flag.load());
  EXPECT_EQ(send(proto::NeedKeyframe{}), std::nullopt);
  EXPECT_TRUE(c.keyframe_wanted->load());
  EXPECT_FALSE(gate->try_recv());  // none of these reach the input gate
}

TEST_F(DispatchTest, PingIsAnsweredSealedAndInputGoesToTheGate) {
  EXPECT_EQ(send(proto::Ping{77}), std::nullopt);
  auto out = rx.try_recv();
  ASSERT_TRUE(out);
  // The answer is sealed by the host's side, so the viewer's cipher has to open it before it can
  // be decoded.
  auto plain = viewer.open_in_order({reinterpret_cast<const uint8_t*>(out->data.data()), out->data.size()});
  ASSERT_TRUE(plain);
  EXPECT_EQ(proto::decode(*plain), proto::Msg(proto::Pong{77}));

  EXPECT_EQ(send(proto::MouseMove{5, 6}), std::nullopt);
  EXPECT_EQ(send(proto::Clipboard{"hi"}), std::nullopt);
  // Input leaves the gate in the order it was sent, mouse and clipboard through the same channel.
  EXPECT_EQ(gate->try_recv(), proto::Msg(proto::MouseMove{5, 6}));
  EXPECT_EQ(gate->try_recv(), proto::Msg(proto::Clipboard{"hi"}));

  // A Corvo session's input is dropped.
  auth.corvo_direct = true;
  EXPECT_EQ(send(proto::MouseMove{1, 1}), std::nullopt);
  EXPECT_FALSE(gate->try_recv());
}

TEST_F(DispatchTest, FramesThatDoNotOpenEndTheSession) {
  // Both frames are sealed before either is delivered, so they can arrive in the wrong order. Once
  // the second has been opened, the first is too old, and the second itself counts as used.
  auto first = viewer.seal(proto::encode(proto::MouseMove{1, 2}));
  auto second = viewer.seal(proto::encode(proto::MouseMove{3, 4}));
  EXPECT_EQ(feed(second), std::nullopt);
  EXPECT_EQ(feed(first), "Entschluesselung fehlgeschlagen");  // counters only go up
  EXPECT_EQ(feed(second), "Entschluesselung fehlgeschlagen");  // replay
  auto tampered = viewer.seal(proto::encode(proto::MouseMove{5, 6}));
  // One flipped bit in the last byte is enough for the frame to be refused.
  tampered.back() ^= 1;
  EXPECT_EQ(feed(tampered), "Entschluesselung fehlgeschlagen");
  EXPECT_EQ(feed(base::Bytes(10, 0x10)), "Entschluesselung fehlgeschlagen");
  // A frame from our own side (reflected) is refused as well.
  crypto::SessionCipher host_again(key, crypto::Side::Host);
  // Refused frames do not spoil the cipher: the frame the viewer seals next still opens, and its
  // unreadable content is merely ignored.
  EXPECT_EQ(feed(host_again.seal(proto::encode(proto::Ping{1}))), "Entschluesselung fehlgeschlagen");
  // Plain text that is no message is ignored; other kinds are ignored.
  EXPECT_EQ(feed(viewer.seal(base::Bytes{0xEE, 1, 2})), std::nullopt);
  EXPECT_EQ(feed(base::Bytes{0x03, 1}), std::nullopt);
  // Without a cipher the outcome has its own text, so a missing key can be told from a frame that
  // does not open.
  auth.cipher.reset();
  EXPECT_EQ(feed(viewer.seal(proto::encode(proto::Ping{1}))), "kein Schluessel");
}

}  // namespace
