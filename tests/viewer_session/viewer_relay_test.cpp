// The viewer session against the real od-relay and a scripted host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_ports.hpp"
#include "viewer/session/viewer_connect.hpp"
#include "viewer/session/viewer_session.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/h264_encoder.hpp"
#include "tests/viewer_session/viewer_scripted_host.hpp"
#include "tests/relay/relay_process.hpp"

namespace viewer {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// EndReason. Failed comparisons then show the log form instead of raw bytes.
void PrintTo(const EndReason& r, std::ostream* os) { *os << end_reason_text(r); }
}  // namespace viewer

namespace {

using namespace testing_relay;
using namespace testing_viewer;
using viewer::EndReason;
using K = EndReason::Kind;

// Polls every 10 ms with a long default limit: a passing check returns as soon as it holds, and
// only a failing one costs the full 15 s.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds timeout = 15000ms) {
  return testsupport::eventually(pred, timeout, 10ms);
}

// One run_session on a thread of its own.
struct RunningSession {
  // Written by the session thread before it sets done. Read it only after done is true, as end()
  // does; that order is what makes the unlocked access sound.
  std::optional<viewer::SessionResult> result;
  std::atomic<bool> done{false};
  // Declared last, so it is destroyed first: the jthread requests a stop and joins while result
  // and done still exist.
  std::jthread thread;

  // The arguments are moved into the thread's closure, so the caller's temporaries may go at once.
  // The closure also holds this, so the object must stay where it is while the session runs.
  void start(std::string id, viewer::ViewerContext ctx, std::string password) {
    thread = std::jthread([this, id = std::move(id), ctx = std::move(ctx), pw = std::move(password)](std::stop_token st) {
      viewer::Credential cred{viewer::Credential::Kind::Password, pw};
      result = viewer::run_session(id, ctx, cred, st);
      done.store(true);
    });
  }
  // The end reason, or Closed for a normal end; none when it has not ended in time.
  std::optional<EndReason> end(std::chrono::milliseconds timeout = 15000ms) {
    // Running out of time does not stop the session. Tests use a short timeout to show that it is
    // still going and call end() again later.
    if (!eventually([&] { return done.load(); }, timeout)) return std::nullopt;
    return *result ? EndReason::of(K::Closed) : result->error();
  }
};

// Gives each test a relay process, a config directory and a shared state of its own. The ScopedEnv
// members are set when the fixture is constructed, before SetUp, and last until after TearDown, so
// they cover every session a test starts.
class ViewerRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("viewer-relay");
    // The directory has to exist before VN_CONFIG can name it. It is set ahead of the relay and
    // the state, and log() reads capture.log from the same place.
    config_.emplace("VN_CONFIG", dir_.c_str());
    relay_.emplace(std::vector<std::string>{"--insecure"});
    app_core::HostStateInit init;
    init.relay_url = relay_->ws_url();
    shared_ = app_core::make_host_state(std::move(init));
  }
  void TearDown() override {
    // The relay stops before its surroundings are deleted. The error_code overload keeps a failed
    // removal from throwing out of the teardown.
    relay_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Tests of time limits pass a ManualClock and move it by hand; the others leave the clock null.
  viewer::ViewerContext context(std::shared_ptr<base::Clock> clock = nullptr) {
    viewer::ViewerContext c{shared_, relay_->ws_url(), {}};
    c.options.clock = std::move(clock);
    return c;
  }
  // A host secret of 64 equal characters. Tests pick different letters to register different
  // hosts.
  std::string secret(char c) { return std::string(64, c); }
  std::string log() { return base::read_file(dir_ / "capture.log").value_or(""); }

  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  ScopedEnv noh264_{"VN_NOH264", nullptr};
  ScopedEnv nolayer_{"VN_NOLAYER", "1"};
  // The scripted host speaks the relay only (tests/net/p2p_session_test.cpp covers the direct path).
  ScopedEnv nop2p_{"VN_NOP2P", "1"};
  std::filesystem::path dir_;
  // Optional because its value, the directory's path, is known only in SetUp.
  std::optional<ScopedEnv> config_;
  std::optional<RelayProcess> relay_;
  std::shared_ptr<app_core::HostState> shared_;
};

TEST_F(ViewerRelay, ASessionConnectsShowsThePictureAndSendsInputSealedInOrder) {
  ScriptedHost host(relay_->ws_url(), secret('a'));
  ASSERT_FALSE(host.id.empty());
  RunningSession s;
  // The ID as a person types it, with blanks between the groups.
  std::string typed = host.id.substr(0, 3) + " " + host.id.substr(3, 3) + " " + host.id.substr(6);
  s.start(typed, context(), "correct horse");
  ASSERT_TRUE(host.accept_hello());
  // This call also stores the password key that admit() needs for the counter-proof, so it cannot
  // be left out even where the result is not in doubt.
  ASSERT_TRUE(host.proof_matches("correct horse"));
  // A sealed picture before admission is not taken, even under the right key.
  {
    // A cipher of its own, thrown away after one message. The one that admit() creates later
    // starts with fresh counters.
    crypto::SessionCipher early(host.session_key, crypto::Side::Host);
    ASSERT_TRUE(host.control.binary(text_of(early.seal(proto::encode(proto::Frame{8, 8, test_jpeg(8, 8)})))));
  }
  host.admit();

  // Our Caps come first: VN_NOLAYER keeps H.264 but not the layer.
  auto caps = host.next_msg();
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, proto::Msg(proto::Caps{true, false}));
  ASSERT_TRUE(eventually([&] { return shared_->live.load() == 1; }));
  EXPECT_EQ(shared_->viewer_status.get(), "Verbunden");
  EXPECT_EQ(shared_->compare_code.get(), host.code);
  EXPECT_EQ(host.code.size(), 4u);
  // The session is live by now and the early frame was sent before admission, so an empty slot
  // shows that it was dropped and not merely late.
  EXPECT_FALSE(shared_->picture.get());

  ASSERT_TRUE(host.send(proto::ScreenInfo{1280, 720}));
  ASSERT_TRUE(host.send(proto::Frame{64, 48, test_jpeg(64, 48)}));
  ASSERT_TRUE(host.send(proto::Cursor{10, -3, true}));
  // The cursor was sent last and messages are handled in order. Once it shows, the screen size and
  // the frame have been dealt with too, and the checks below need no waiting.
  ASSERT_TRUE(eventually([&] {
    auto p = shared_->remote_pointer.get();
    return p.visible && p.x == 10;
  }));
  auto pic = shared_->picture.get();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 64u);
  EXPECT_EQ(pic->height, 48u);
  EXPECT_EQ(pic->rgba.size(), 64u * 48 * 4);
  EXPECT_EQ(shared_->remote_screen.get().width, 1280u);
  EXPECT_EQ(shared_->remote_pointer.get().y, -3);

  // The clipboard stands between mouse moves so that a message overtaking another, or moves merged
  // into one, would show up in the comparison.
  std::vector<proto::Msg> sent = {proto::MouseMove{1, 2}, proto::MouseMove{3, 4}, proto::Clipboard{"grüße"},
                                  proto::MouseMove{5, 6}};
  for (const auto& m : sent) shared_->send_msg(m);
  for (const auto& want : sent) {
    auto got = host.next_msg();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << proto::describe(*got);
  }

  // Bad input from the network is dropped and the session goes on.
  auto replay = host.cipher->seal(proto::encode(proto::Cursor{1, 1, true}));
  ASSERT_TRUE(host.control.binary(text_of(replay)));
  ASSERT_TRUE(host.control.binary(text_of(replay)));                      // replayed counter
  ASSERT_TRUE(host.control.binary(std::string("\x10junk-that-is-not-sealed", 24)));
  ASSERT_TRUE(host.control.binary(text_of(host.cipher->seal(std::vector<uint8_t>{0xee, 1, 2, 3}))));  // no message
  // The claim is 2^20 pixels a side around a valid 8 x 8 JPEG: the size in the message has to be
  // checked, not just the JPEG.
  ASSERT_TRUE(host.send(proto::Frame{1u << 20, 1u << 20, test_jpeg(8, 8)}));
  ASSERT_TRUE(host.send(proto::Tiles{0, 0, {{0, 0, 8, 8, test_jpeg(8, 8)}}}));
  ASSERT_TRUE(host.send(proto::Damage{70000, 70000, {{0, 0, 8, 8}}}));
  // Serves as the end marker: when x reaches 99, every bad message before it has been processed,
  // and the picture and live flag can be checked at once.
  ASSERT_TRUE(host.send(proto::Cursor{99, 98, false}));
  ASSERT_TRUE(eventually([&] { return shared_->remote_pointer.get().x == 99; }));
  EXPECT_EQ(shared_->picture.get()->width, 64u);
  EXPECT_EQ(shared_->live.load(), 1);

  // The host ends it in its host bar.
  ASSERT_TRUE(host.control.send(net::Bye{"host_ended"}));
  EXPECT_EQ(s.end(), EndReason::of(K::PeerEnded));
  // The sending channel is taken out of the shared state when the session ends, so nothing can
  // queue input for a host that is gone.
  EXPECT_FALSE(shared_->outgoing.get());
}

TEST_F(ViewerRelay, VideoIsDecodedIntoThePictureSlotAndAStopEndsTheSession) {
  ScriptedHost host(relay_->ws_url(), secret('9'));
  RunningSession s;
  s.start(host.id, context(), "pw");
  ASSERT_TRUE(host.full_handshake("pw"));
  // Takes the viewer's Caps off the queue. Their arrival also shows that the viewer accepted the
  // counter-proof.
  ASSERT_TRUE(host.next_msg());
  // A size beyond the limits is dropped before it reaches the decoder.
  ASSERT_TRUE(host.send(proto::Video{20000, 20000, true, {0, 0, 0, 1, 0x65}}));
  auto enc = h264::H264Encoder::open(64, 48, 30, 400'000);
  ASSERT_TRUE(enc);
  std::vector<uint8_t> rgb(64 * 48 * 3, 90), nv12;
  h264::rgb_to_nv12(rgb, 64, 48, nv12);
  // Several pictures are sent because a codec may hold some back before the first one comes out.
  // One call can yield any number of packets, and each goes out as its own message.
  for (int i = 0; i < 8; ++i) {
    auto packets = enc->encode_nv12(nv12);
    ASSERT_TRUE(packets);
    for (auto& p : *packets) ASSERT_TRUE(host.send(proto::Video{64, 48, p.key, p.data}));
  }
  ASSERT_TRUE(eventually([&] {
    auto p = shared_->video_picture.get().picture;
    // The slot's picture pointer is null until the first decoded picture, so it is tested before
    // the size.
    return p && p->width == 64 && p->height == 48;
  })) << "decoder " << shared_->decoder_info.get() << ", status " << shared_->viewer_status.get() << "\n" << log();
  EXPECT_EQ(shared_->picture_kind.load(), app_core::kPictureVideo);
  EXPECT_EQ(shared_->video_picture.get().picture->rgba.size(), 64u * 48 * 4);

  auto t0 = std::chrono::steady_clock::now();
  // A stop asked for from outside counts as a normal end, which end() reports as Closed.
  s.thread.request_stop();
  EXPECT_EQ(s.end(), EndReason::of(K::Closed));
  // end() itself would wait up to 15 s, so promptness needs this tighter bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "stops promptly";
  EXPECT_FALSE(shared_->outgoing.get());
  EXPECT_EQ(shared_->picture_state.load(), app_core::kPictureFine);
}

TEST_F(ViewerRelay, AWrongPasswordEndsTheLoopWithItsText) {
  ScriptedHost host(relay_->ws_url(), secret('b'));
  // The lambda takes no stop token, so the join at the end of the test waits for connect_loop to
  // return by itself. It does so here because a wrong password is final and is not tried again.
  std::jthread loop([&] {
    viewer::connect_loop(host.id, {viewer::Credential::Kind::Password, "wrong"}, shared_, {});
  });
  ASSERT_TRUE(host.accept_hello());
  EXPECT_FALSE(host.proof_matches("right"));
  // Reason 1 is WrongPassword; the second argument, the lock-out seconds, has no part in it.
  ASSERT_TRUE(host.control.binary(text_of(crypto::auth_status_message(1, 0))));
  ASSERT_TRUE(eventually([&] { return shared_->loop_ended.load() == 1; }));
  EXPECT_EQ(shared_->viewer_status.get(), i18n::tr("viewer.err.wrong_pw"));
  EXPECT_EQ(shared_->last_error.get(), std::string(i18n::tr("viewer.err.wrong_pw")));
  EXPECT_EQ(shared_->live.load(), 0);
  EXPECT_NE(log().find("viewer ended: WrongPassword (live: false)"), std::string::npos);
}

// Each row scripts the host's half on the test thread while the viewer runs on its own, then
// compares the end reason. The protocol rows show that a handshake message is accepted only at its
// own step, even when its content is correct.
TEST_F(ViewerRelay, HostsThatFailTheirProofOrSwapKeysAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ScriptedHost&)> host;
    EndReason want;
  };
  // Offers a new public key with the old salt and leaves the host's own keys untouched. An admit()
  // after it still sends the right counter-proof for the first key, so only the second ack can be
  // the cause of the refusal.
  auto other_key = [](ScriptedHost& h) {
    auto k = crypto::new_x25519_keypair();
    h.send_ack(k.public_key, h.salt);
  };
  const Case cases[] = {
      {"wrong counter-proof",
       [](ScriptedHost& h) {
         // A fatal assertion leaves just this lambda; the row then goes on to the check of the end
         // reason.
         ASSERT_TRUE(h.accept_hello() && h.proof_matches("pw"));
         auto p = h.counter_proof();
         // One flipped bit in the last of the 32 bytes: the whole proof has to be compared, not a
         // prefix.
         p[31] ^= 1;
         h.control.binary(text_of(crypto::auth_ok_message(p)));
       },
       EndReason::of(K::HostUnverified)},
      {"no counter-proof",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.accept_hello() && h.proof_matches("pw"));
         h.control.binary(text_of(crypto::auth_ok_message(std::nullopt)));
       },
       EndReason::of(K::HostUnverified)},
      {"ok before the handshake",
       [](ScriptedHost& h) {
         // The two messages are read by hand because accept_hello() would answer with an ack, and
         // this row needs the ok to arrive without one.
         ASSERT_TRUE(h.control.expect<net::Incoming>());
         ASSERT_TRUE(h.control.expect_binary());
         h.control.binary(text_of(crypto::auth_ok_message(std::nullopt)));
       },
       EndReason::protocol("ok before handshake")},
      {"second hello ack before admission",
       [&](ScriptedHost& h) {
         ASSERT_TRUE(h.accept_hello() && h.proof_matches("pw"));
         other_key(h);
         h.admit();
       },
       EndReason::protocol("unexpected hello ack")},
      {"key swapped after admission",
       [&](ScriptedHost& h) {
         ASSERT_TRUE(h.full_handshake("pw"));
         ASSERT_TRUE(h.next_msg());  // Caps: admitted
         other_key(h);
       },
       EndReason::protocol("unexpected hello ack")},
      {"a second ok after admission",
       [&](ScriptedHost& h) {
         ASSERT_TRUE(h.full_handshake("pw"));
         ASSERT_TRUE(h.next_msg());
         // The proof is the correct one, so the message is refused for its timing alone.
         h.control.binary(text_of(crypto::auth_ok_message(h.counter_proof())));
       },
       EndReason::protocol("unexpected auth ok")},
      {"waiting for the person, then no answer",
       [&](ScriptedHost& h) {
         ASSERT_TRUE(h.accept_hello() && h.proof_matches("pw"));
         h.control.binary(text_of(crypto::auth_waiting_message()));
         std::string code[] = {h.code};
         // The status must show the same short code that the host derived, so that two people can
         // compare it.
         std::string want = i18n::fill(i18n::tr("viewer.status.wait_confirm"), code);
         EXPECT_TRUE(eventually([&] { return shared_->viewer_status.get() == want; })) << shared_->viewer_status.get();
         h.control.binary(text_of(crypto::auth_status_message(3, 0)));
       },
       EndReason::of(K::NoAnswer)},
      {"locked out",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.accept_hello() && h.proof_matches("pw"));
         h.control.binary(text_of(crypto::auth_status_message(5, 30)));
       },
       EndReason::locked(30)},
  };
  int tag = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row registers under its own secret: 63 zeros and one hex digit, from '3' for the first
    // row to 'a' for the eighth. Starting at 3, the string has digits for 13 rows.
    ScriptedHost host(relay_->ws_url(), std::string(63, '0') + "0123456789abcdef"[tag++]);
    RunningSession s;
    s.start(host.id, context(), "pw");
    c.host(host);
    EXPECT_EQ(s.end(), c.want);
    EXPECT_EQ(shared_->outgoing.get().has_value(), false);
    // All rows share one state, so a row that got as far as being live must not leave its mark for
    // the next.
    shared_->live.store(0);
  }
  EXPECT_NE(log().find("host counter-proof wrong: refusing session"), std::string::npos);

  // Nobody registered under that ID.
  RunningSession s;
  s.start("999 999 999", context(), "pw");
  EXPECT_EQ(s.end(), EndReason::of(K::Offline));

  // A host that carries one session at a time is busy meanwhile.
  ScriptedHost one(relay_->ws_url(), secret('8'));
  RunningSession first, second;
  first.start(one.id, context(), "pw");
  // Waits until the relay has given the host to the first viewer. Without this the second could
  // get there first and the two results would change places.
  ASSERT_TRUE(one.control.expect<net::Incoming>());
  second.start(one.id, context(), "pw");
  EXPECT_EQ(second.end(), EndReason::of(K::Busy));
  first.thread.request_stop();
  EXPECT_EQ(first.end(), EndReason::of(K::Closed));
}

// The limit is 40 s since the host was last heard from, not since the start: 30 s, a message, then
// another 30 s is fine, and 11 s more makes 41 s of silence.
TEST_F(ViewerRelay, ASilentHostEndsTheSessionAsANetworkFailure) {
  auto clock = std::make_shared<base::ManualClock>();
  ScriptedHost host(relay_->ws_url(), secret('1'));
  RunningSession s;
  s.start(host.id, context(clock), "pw");
  ASSERT_TRUE(host.full_handshake("pw"));
  ASSERT_TRUE(host.next_msg());
  ASSERT_TRUE(eventually([&] { return shared_->live.load() == 1; }));
  clock->advance(30s);
  ASSERT_TRUE(host.send(proto::Still{false}));  // heard from: the limit starts again
  // The clock may move only after the viewer has handled the message. Otherwise it would see 60 s
  // of silence and end too early.
  ASSERT_TRUE(eventually([&] { return shared_->picture_watch.get().still_seen; }));
  clock->advance(30s);
  // The clock stands still here; the 600 ms are real time, given to the session to end wrongly.
  EXPECT_FALSE(s.end(600ms));
  clock->advance(11s);
  auto end = s.end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, K::Network);
  EXPECT_NE(end->text.find("nothing from the host for 40 s"), std::string::npos) << end->text;
}

// With the limit at 20 s the session must live at 19 s and be over at 21 s. Time moves only
// through the ManualClock, so the test does not wait that long.
TEST_F(ViewerRelay, AHostThatNeverAnswersRunsIntoTheConnectLimit) {
  auto clock = std::make_shared<base::ManualClock>();
  ScriptedHost host(relay_->ws_url(), secret('2'));
  RunningSession s;
  auto ctx = context(clock);
  ctx.options.connect_limit = 20s;
  s.start(host.id, ctx, "pw");
  ASSERT_TRUE(host.control.expect<net::Incoming>());
  // Reading the hello makes sure the viewer has reached its wait for the ack before the clock
  // moves.
  ASSERT_TRUE(host.control.expect_binary());  // the hello, never answered
  clock->advance(19s);
  EXPECT_FALSE(s.end(600ms));
  clock->advance(2s);
  auto end = s.end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, K::Network);
  EXPECT_NE(end->text.find("no admission"), std::string::npos) << end->text;
}

TEST_F(ViewerRelay, ARelayThatNeverAnswersTheOpeningRunsIntoTheConnectLimit) {
  // Takes TCP connections into its backlog and never says a word.
  testsupport::LoopbackListener listener;
  ASSERT_NO_FATAL_FAILURE(testsupport::listen_on_loopback(4, listener));
  int fd = listener.fd;
  auto clock = std::make_shared<base::ManualClock>();
  auto ctx = context(clock);
  // The kernel completes TCP connections for a listening socket even if nobody accepts them. The
  // connect therefore succeeds, and it is the WebSocket opening that stays unanswered.
  ctx.relay_url = "ws://127.0.0.1:" + std::to_string(listener.port) + "/vn/ws";
  ctx.options.connect_limit = 20s;
  RunningSession s;
  s.start("123456789", ctx, "pw");
  // Real time for the session to start and reach the opening before the clock jumps past the
  // limit.
  EXPECT_FALSE(s.end(400ms));
  clock->advance(21s);
  auto end = s.end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, K::Network);
  // This text differs from the "no admission" of a silent host, so the log tells which side did
  // not answer.
  EXPECT_NE(end->text.find("relay did not answer within 20 s"), std::string::npos) << end->text;
  close(fd);  // the abandoned opening ends with the socket
}

}  // namespace
