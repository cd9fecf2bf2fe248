// The host's side of the pre-session exchange, driven by a scripted viewer half.
#include <gtest/gtest.h>

#include <spawn.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "host/consent.hpp"
#include "host/admission.hpp"
#include "host/confirm.hpp"
#include "host/confirm_hooks.hpp"
#include "host/consent_files.hpp"
#include "host/host_auth.hpp"
#include "net/codec.hpp"
#include "security/handshake_msg.hpp"
#include "security/random.hpp"
#include "security/session_cipher.hpp"
#include "tests/app/test_env.hpp"
#include "tests/host/no_dialog.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::shared_ptr<app_core::HostState> make_state(std::string password) {
  app_core::HostStateInit init;
  init.relay_url = "ws://x";
  init.password = std::move(password);
  return app_core::make_host_state(std::move(init));
}

using namespace std::chrono_literals;

// Views borrow the bytes without copying. In view(next()) the string lives only until the end of
// the full expression, so the view itself must not be kept.
base::ByteView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
base::ByteView view(const base::Bytes& b) { return {b.data(), b.size()}; }

// The viewer's half of the exchange.
struct Viewer {
  // A Viewer used for several greetings keeps its key pair, while ack and key are replaced by each
  // answer.
  crypto::X25519KeyPair pair = crypto::new_x25519_keypair();
  crypto::AuthHelloAck ack;
  std::optional<crypto::Key32> key;

  // The full message also asks for a counter-proof. Cut to 33 bytes, it is the type byte and the
  // 32-byte public key alone, and the host then accepts with a bare status byte.
  base::Bytes hello(bool counter_proof = false) {
    auto m = crypto::auth_hello_message(pair.public_key);
    if (!counter_proof) m.resize(33);
    return m;
  }
  // Derives the viewer's session key from its own secret and the host's public key and salt. pk()
  // and proof() also use the salt, so they are only meaningful after this call.
  void take_ack(const std::string& msg) {
    auto a = crypto::parse_auth_hello_ack(view(msg));
    ASSERT_TRUE(a);
    ack = *a;
    key = crypto::session_key(pair.secret, ack.host_public, ack.salt);
  }
  crypto::Key32 pk(const std::string& password) const { return crypto::password_key(password, ack.salt); }
  base::Bytes proof(const std::string& password) const {
    return crypto::auth_proof_message(crypto::auth_proof(pk(password), pair.public_key, ack.host_public, ack.salt));
  }
};

class HostAuthTest : public ::testing::Test {
 protected:
  apptest::ConfigFolder cfg;
  apptest::EnvGuard env{"VN_AUTOCONFIRM", "VN_TESTHOST", "ProgramData"};
  const bool no_dialog_ = hosttest::without_dialog_process();
  std::shared_ptr<app_core::HostState> shared = make_state("right pw");
  // Shared with the HostAuth objects from make(), so tests jump over lock and answer times without
  // waiting.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  base::Sender<net::OutMsg> tx;
  base::Receiver<net::OutMsg> rx;

  void SetUp() override {
    fresh_line();
    setenv("VN_TESTHOST", "1", 1);  // no screen, no input, no registry entry
  }
  // A new relay queue, so a finished session's late frames stay out of the next one.
  void fresh_line() {
    auto [t, r] = base::channel<net::OutMsg>();
    tx = std::move(t);
    rx = std::move(r);
  }

  // The wait is needed because a running session may send its frames from another thread. After 2
  // s without a message the test is marked as failed and an empty string is returned, so the
  // caller goes on.
  std::string next() {
    auto m = rx.recv_timeout(2s);
    EXPECT_TRUE(m);
    return m ? m->data : std::string();
  }
  bool nothing_sent() { return !rx.try_recv(); }

  // who identifies the requester for the count of wrong passwords. That count outlives the
  // HostAuth object, so a test that must not meet a lock-out needs an address of its own.
  std::unique_ptr<authguard::HostAuth> make(const std::string& who = "10.0.0.1") {
    return std::make_unique<authguard::HostAuth>(who, clock);
  }
  // An empty outcome means the exchange goes on; a text ends it and gives the reason.
  authguard::Outcome feed(authguard::HostAuth& a, const base::Bytes& b) {
    return authguard::handle_message(a, view(b), tx, *shared);
  }
  // Hello and its answer.
  void greet(authguard::HostAuth& a, Viewer& v, bool counter_proof = false) {
    ASSERT_EQ(feed(a, v.hello(counter_proof)), std::nullopt);
    std::string ack = next();
    // One type byte, 32 bytes of public key and 16 of salt make 49.
    ASSERT_EQ(ack.size(), 49u);
    v.take_ack(ack);
  }
};

// With 0x42 as every random byte the host's secret and salt are known beforehand, so the whole
// answer can be computed and compared byte for byte.
TEST_F(HostAuthTest, HelloIsAnsweredWithKeyAndSaltFromTheRandomSource) {
  crypto::set_random_source_for_tests([](std::span<uint8_t> out) { std::memset(out.data(), 0x42, out.size()); });
  auto a = make();
  Viewer v;
  ASSERT_EQ(feed(*a, v.hello()), std::nullopt);
  crypto::Key32 secret;
  secret.fill(0x42);
  crypto::Salt16 salt;
  salt.fill(0x42);
  auto expected = crypto::auth_hello_ack_message(crypto::x25519_keypair_from_secret(secret).public_key, salt);
  EXPECT_EQ(next(), std::string(expected.begin(), expected.end()));
  EXPECT_TRUE(std::holds_alternative<authguard::AwaitProof>(a->state));
  // The source is set for the process; left in place, later tests would get the same keys and
  // salts.
  crypto::set_random_source_for_tests({});
}

TEST_F(HostAuthTest, ShortHelloAndMessagesOutOfTurn) {
  auto a = make();
  EXPECT_EQ(authguard::handle_message(*a, {}, tx, *shared), std::nullopt);
  // A proof or a sealed frame before the hello is ignored without an answer.
  EXPECT_EQ(feed(*a, base::Bytes(33, 0x03)), std::nullopt);
  EXPECT_EQ(feed(*a, base::Bytes(40, 0x10)), std::nullopt);
  EXPECT_TRUE(nothing_sent());
  // One byte short: the type byte is there, but only 31 of the 32 key bytes.
  EXPECT_EQ(feed(*a, base::Bytes(32, 0x01)), "hello zu kurz");
}

TEST_F(HostAuthTest, RequestWithoutPasswordIsRefused) {
  auto a = make();
  Viewer v;
  greet(*a, v);
  EXPECT_EQ(feed(*a, crypto::auth_plain_hello_message()), "Verbindung ohne Passwort wird nicht mehr unterstuetzt");
  auto st = crypto::parse_auth_status(view(next()));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 1);
}

TEST_F(HostAuthTest, CorrectPasswordAsksThenAutoconfirmAdmitsAndOnlySealedFramesFollow) {
  auto a = make();
  // Set before the admission, so that the session started later uses them. The test plays the
  // writer by clearing the backlog and notifying.
  a->backlog = std::make_shared<std::atomic<uint64_t>>(0);
  a->notifier = std::make_shared<net::Notifier>();
  Viewer v;
  greet(*a, v, /*counter_proof=*/true);
  ASSERT_EQ(feed(*a, v.proof("right pw")), std::nullopt);
  EXPECT_EQ(next(), std::string(1, '\x07'));  // the person at the PC is asked
  ASSERT_TRUE(std::holds_alternative<authguard::AwaitConfirmation>(a->state));
  auto req = shared->incoming_request.get();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->code, crypto::short_code(*v.key));

  EXPECT_EQ(authguard::poll_confirmation(*a, tx, *shared), std::nullopt);  // no answer yet
  EXPECT_TRUE(nothing_sent());
  // Set only after the question is open: the environment is looked at again on a later poll, so a
  // waiting request can still be admitted.
  setenv("VN_AUTOCONFIRM", "", 1);
  ASSERT_EQ(authguard::poll_confirmation(*a, tx, *shared), std::nullopt);
  EXPECT_TRUE(a->running());
  EXPECT_FALSE(shared->incoming_request.get());
  EXPECT_EQ(shared->compare_code.get(), crypto::short_code(*v.key));

  // Acceptance with the counter-proof bound to the session key.
  auto counter = crypto::auth_proof_bound(v.pk("right pw"), v.pair.public_key, v.ack.host_public, v.ack.salt, *v.key);
  std::string ok = next();
  EXPECT_TRUE(crypto::auth_ok_matches(view(ok), counter));
  // Everything after it is sealed for the viewer: AiHello, then the test screen.
  crypto::SessionCipher viewer(*v.key, crypto::Side::Viewer);
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    if (i == 4) {
      // No writer drains this line: the picture waits until the backlog is written.
      EXPECT_TRUE(nothing_sent());
      // Cleared before notify(), so that the woken sender finds the new value.
      a->backlog->store(0);
      a->notifier->notify();
    }
    std::string f = next();
    ASSERT_EQ(uint8_t(f[0]), 0x10);
    auto plain = viewer.open_in_order(view(f));
    ASSERT_TRUE(plain);
    auto m = proto::decode(*plain);
    ASSERT_TRUE(m);
    names.emplace_back(proto::name_of(*m));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"AiHello", "ScreenInfo", "Monitors", "Resolutions", "Frame"}));
  EXPECT_EQ(authguard::live_session_count.load(), 1u);
  a->drop();
  EXPECT_EQ(authguard::live_session_count.load(), 0u);
}

TEST_F(HostAuthTest, WrongPasswordsCountTowardsTheLockOut) {
  Viewer v;
  // Five fresh connections from one address share a count. Attempts 1 to 4 get status 1; the fifth
  // gets status 5 and starts a lock of 30 s.
  for (int i = 1; i <= 5; ++i) {
    auto a = make("10.0.0.9");
    greet(*a, v);
    EXPECT_EQ(feed(*a, v.proof("wrong")), "falsches Passwort");
    auto st = crypto::parse_auth_status(view(next()));
    ASSERT_TRUE(st);
    if (i < 5) {
      EXPECT_EQ(st->status, 1) << i;
    } else {
      EXPECT_EQ(st->status, 5);
      EXPECT_EQ(st->lock_seconds, 30u);
    }
  }
  // Locked: even the right password is refused, with the time that is left.
  clock->advance(10s);
  auto a = make("10.0.0.9");
  greet(*a, v);
  auto end = feed(*a, v.proof("right pw"));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "Zu viele Fehlversuche - Anmeldung gesperrt fuer 20 s");
  auto st = crypto::parse_auth_status(view(next()));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 5);
  EXPECT_EQ(st->lock_seconds, 20u);
  // Another requester is not affected.
  auto b = make("10.0.0.10");
  Viewer w;
  greet(*b, w);
  EXPECT_EQ(feed(*b, w.proof("right pw")), std::nullopt);
  EXPECT_EQ(next(), std::string(1, '\x07'));
}

TEST_F(HostAuthTest, AnEmptyPasswordNeverAdmits) {
  shared->password.set("");
  auto a = make();
  Viewer v;
  greet(*a, v);
  EXPECT_EQ(feed(*a, v.proof("")), "falsches Passwort");
  EXPECT_EQ(crypto::parse_auth_status(view(next()))->status, 1);
}

// In the table, answer 2 refuses, 1 accepts and 0 leaves the question open. An open question is
// decided by the time-out: with auto_allow the viewer is let in, otherwise status 3 is sent.
TEST_F(HostAuthTest, ConfirmationAnswersAndTimeOut) {
  struct Case {
    uint8_t answer;
    bool auto_allow;
    std::chrono::seconds wait;
    std::optional<std::string> end;
    uint8_t status;  // 0: admitted
  };
  const Case cases[] = {
      {2, false, 0s, "Anfrage abgelehnt", 2},
      {1, false, 0s, std::nullopt, 0},
      {0, false, 30s, "Anfrage wurde nicht beantwortet", 3},
      {0, true, 30s, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(hostside::store_consent_mode(c.auto_allow ? hostside::ConsentMode::Unattended : hostside::ConsentMode::Ask,
                                             "test"));
    auto a = make("10.0.1." + std::to_string(c.answer));
    const std::string ready = "Bereit - warte auf Verbindungen";
    shared->set_host_status(ready);
    Viewer v;
    greet(*a, v);
    ASSERT_EQ(feed(*a, v.proof("right pw")), std::nullopt);
    ASSERT_EQ(next(), std::string(1, '\x07'));
    EXPECT_TRUE(shared->status.get().starts_with("Verbindungsanfrage - bitte bestätigen – ")) << shared->status.get();
    // 29 s are still inside the time to answer. The rows without an answer then add 30 s, 59 in
    // all, which is past it.
    clock->advance(29s);
    EXPECT_EQ(authguard::poll_confirmation(*a, tx, *shared), std::nullopt);
    app_core::answer_request(*shared, shared->incoming_request.get()->number, c.answer);
    clock->advance(c.wait);
    EXPECT_EQ(authguard::poll_confirmation(*a, tx, *shared), c.end);
    std::string reply = next();
    if (c.status == 0) {
      // The hello was cut to 33 bytes, so the acceptance is the type byte without a counter-proof.
      EXPECT_EQ(reply, std::string(1, '\x04'));
      EXPECT_TRUE(a->running());
    } else {
      EXPECT_EQ(crypto::parse_auth_status(view(reply))->status, c.status);
      // A refused or unanswered request no longer stands on the status line.
      EXPECT_EQ(shared->status.get(), ready);
    }
    a->drop();
    fresh_line();
  }
}

TEST_F(HostAuthTest, WithdrawnRequestClearsTheQuestion) {
  auto a = make();
  Viewer v;
  greet(*a, v);
  // Before the proof there is no question to withdraw, hence false; the same call returns true
  // once the request is open.
  EXPECT_FALSE(authguard::cancel_confirmation(*a, *shared));
  ASSERT_EQ(feed(*a, v.proof("right pw")), std::nullopt);
  EXPECT_TRUE(authguard::cancel_confirmation(*a, *shared));
  EXPECT_FALSE(shared->incoming_request.get());
  EXPECT_EQ(shared->status.get(), "Fernsteuerungsanfrage abgebrochen");
}


// The confirmation's answer sources, on a fake dialog launcher and session list.
class Confirmation : public HostAuthTest {
 protected:
  std::vector<std::pair<std::string, std::string>> started;  // nonce, code
  std::string dialog_script;  // empty: the dialog cannot be started
  std::vector<confirmsite::Session> sessions;

  void SetUp() override {
    HostAuthTest::SetUp();
    // Under Ask the time-out does not admit, so a request left without an answer cannot pass for
    // an accepted one.
    ASSERT_TRUE(hostside::store_consent_mode(hostside::ConsentMode::Ask, "test"));
    authguard::confirm_hooks().start_dialog = [this](const std::string& nonce, const std::string& code) -> Result<int> {
      started.emplace_back(nonce, code);
      if (dialog_script.empty()) return base::fail("no dialog in tests");
      const char* argv[] = {"/bin/sh", "-c", dialog_script.c_str(), nullptr};
      pid_t pid = -1;
      // posix_spawn wants an argument list ended by a null pointer, and it reports failure by
      // returning an error number, not through errno.
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return base::fail("spawn");
      return int(pid);
    };
    confirmsite::set_session_source([this] { return sessions; });
    confirmsite::set_current_session(1);
  }
  // These hooks belong to the process and not to the fixture, so later tests would otherwise run
  // in agent mode or on these sessions.
  void TearDown() override {
    authguard::confirm_hooks().agent_mode = false;
    authguard::confirm_hooks().input_desktop = [] { return std::string("Default"); };
    confirmsite::set_session_source(nullptr);
    confirmsite::set_current_session(std::nullopt);
  }
  // A request up to the question; the byte the viewer got.
  std::unique_ptr<authguard::HostAuth> ask(Viewer& v) {
    auto a = make("10.0.2." + std::to_string(started.size() + sessions.size()));
    greet(*a, v);
    (void)feed(*a, v.proof("right pw"));
    EXPECT_EQ(next(), std::string(1, '\x07'));
    return a;
  }
  // Polls until the request ends (the dialog child may take a moment).
  authguard::Outcome poll_until_decided(authguard::HostAuth& a) {
    // Up to 400 rounds of 5 ms, 2 s of real time, for the child to end. The manual clock stands
    // still meanwhile, so the request cannot time out. An admission shows as an empty outcome with
    // running() true; the text after the loop matches no expected outcome, so a request left open
    // fails the comparison.
    for (int i = 0; i < 400; ++i) {
      auto o = authguard::poll_confirmation(a, tx, *shared);
      if (o || a.running()) return o;
      std::this_thread::sleep_for(5ms);
    }
    return "still pending";
  }
  fs::path folder() { return cfg.cfg; }
};

// Exit code 6 means yes and 7 means no.
TEST_F(Confirmation, TheDialogsExitCodeDecides) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"exit 6", std::nullopt}, {"exit 7", "Anfrage abgelehnt"}};
  for (auto& [script, end] : cases) {
    dialog_script = script;
    Viewer v;
    auto a = ask(v);
    ASSERT_FALSE(started.empty());
    // The request is also laid down as a file; its nonce and code have to be those given to the
    // dialog.
    auto req = confirmsite::read_request_at(folder());
    ASSERT_TRUE(req);
    EXPECT_TRUE(req->local);
    EXPECT_EQ(req->nonce, started.back().first);
    EXPECT_EQ(req->code, started.back().second);
    EXPECT_TRUE(shared->incoming_request.get()->dialog_showing);
    EXPECT_EQ(poll_until_decided(*a), end);
    // Decided: the question is withdrawn.
    EXPECT_FALSE(fs::exists(folder() / "consent-request.json"));
    if (!end) {
      EXPECT_TRUE(a->running());
    }
    a->drop();
    fresh_line();
  }
}

TEST_F(Confirmation, ADialogClosedUndecidedHandsOverToTheMainWindow) {
  // Exit code 0 is no decision: the request stays open with dialog_showing off, and the main
  // window's answer then decides it.
  dialog_script = "exit 0";
  Viewer v;
  auto a = ask(v);
  for (int i = 0; i < 400 && shared->incoming_request.get()->dialog_showing; ++i) {
    EXPECT_EQ(authguard::poll_confirmation(*a, tx, *shared), std::nullopt);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(shared->incoming_request.get()->dialog_showing);
  // An answer given to an older request does not count; the one naming this request does.
  uint64_t number = shared->incoming_request.get()->number;
  app_core::answer_request(*shared, number - 1, 2);
  EXPECT_EQ(authguard::poll_confirmation(*a, tx, *shared), std::nullopt);
  app_core::answer_request(*shared, number, 1);
  EXPECT_EQ(authguard::poll_confirmation(*a, tx, *shared), std::nullopt);
  EXPECT_TRUE(a->running());
}

TEST_F(Confirmation, TheMainWindowWinsOverTheDialogAndLateAnswersCount) {
  // exec puts sleep in the place of the shell, so the pid held by the host is the sleeping process
  // itself.
  dialog_script = "exec sleep 30";
  Viewer v;
  auto a = ask(v);
  clock->advance(31s);  // past the time, but an answer came before this check
  app_core::answer_request(*shared, shared->incoming_request.get()->number, 2);
  // The answer is looked at before the time-out, so the reason is a refusal and not an unanswered
  // request.
  EXPECT_EQ(authguard::poll_confirmation(*a, tx, *shared), "Anfrage abgelehnt");
  EXPECT_EQ(crypto::parse_auth_status(view(next()))->status, 2);
  EXPECT_FALSE(a->asked.dialog_pid);  // the still-running dialog was ended
}

TEST_F(Confirmation, AutoconfirmStartsNoDialogAndIsDroppedFromChildren) {
  // Set before the question this time, so neither a dialog nor a request file is made.
  setenv("VN_AUTOCONFIRM", "", 1);
  Viewer v;
  auto a = ask(v);
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(fs::exists(folder() / "consent-request.json"));
  EXPECT_EQ(authguard::poll_confirmation(*a, tx, *shared), std::nullopt);
  EXPECT_TRUE(a->running());
  unsetenv("VN_AUTOCONFIRM");
}

TEST_F(Confirmation, AgentModeAsksTheOtherSessionsOrNobody) {
  authguard::confirm_hooks().agent_mode = true;
  authguard::confirm_hooks().input_desktop = [] { return std::string("Winlogon"); };
  // Session 1 is the host's own and is skipped, and the nameless one does not count, which leaves
  // session 2 to answer.
  sessions = {{"", 0, 0, true}, {"console", 0, 1, true}, {"anna", 0, 2, true}};
  Viewer v;
  auto a = ask(v);
  EXPECT_TRUE(started.empty());
  auto req = confirmsite::read_request_at(folder());
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->local);
  EXPECT_EQ(req->skip_session, 1u);
  EXPECT_EQ(authguard::poll_confirmation(*a, tx, *shared), std::nullopt);
  // The answer comes as a file carrying the request's nonce; true accepts.
  ASSERT_TRUE(confirmsite::write_answer_at(folder(), req->nonce, true));
  EXPECT_EQ(authguard::poll_confirmation(*a, tx, *shared), std::nullopt);
  EXPECT_TRUE(a->running());
  a->drop();
  fresh_line();

  // Only inactive or nameless sessions besides this one: nobody can answer.
  sessions = {{"", 0, 0, true}, {"console", 0, 1, true}, {"bob", 0, 3, false}, {" ", 0, 4, true}};
  Viewer w;
  auto b = make("10.0.3.1");
  greet(*b, w);
  // Refused right at the proof, without putting the question or waiting: sessions 0 and 4 have
  // blank names, 1 is the own session and 3 is not active.
  EXPECT_EQ(feed(*b, w.proof("right pw")), "niemand am Geraet angemeldet, der bestaetigen kann");
  EXPECT_EQ(crypto::parse_auth_status(view(next()))->status, 4);
}

TEST_F(Confirmation, WithdrawalLeavesTheCancelMarker) {
  dialog_script = "exec sleep 30";
  Viewer v;
  auto a = ask(v);
  std::string nonce = started.back().first;
  // Copied first, because the withdrawal clears dialog_pid while the process itself may still be
  // running.
  pid_t pid = *a->asked.dialog_pid;
  EXPECT_TRUE(authguard::cancel_confirmation(*a, *shared));
  EXPECT_TRUE(confirmsite::is_cancelled_at(folder(), nonce));
  EXPECT_FALSE(fs::exists(folder() / "consent-request.json"));
  EXPECT_FALSE(a->asked.dialog_pid);
  // The reaper ends the prompt after its grace time.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::this_thread::sleep_for(50ms);
    // Signal 0 sends nothing and only tests whether the pid exists. An ended child that nobody
    // waited for still exists, so success also shows that it was reaped. The loop allows about 10
    // s.
    gone = ::kill(pid, 0) != 0;
  }
  EXPECT_TRUE(gone);
}

}  // namespace
