// Turning an admitted request into a running session: acceptance, cipher, the
// send pipeline, the live-session entry and the session's media.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "base/text_format.hpp"
#include <mutex>

#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "base/thread.hpp"
#include "host/session_start.hpp"
#include "host/session_threads.hpp"
#include "host/hostbar_registry.hpp"
#include "host/host_auth.hpp"
#include "host/testhost.hpp"
#include "media/audio/voice_link.hpp"
#include "net/p2p_endpoint.hpp"
#include "net/p2p_start.hpp"
#include "security/handshake_msg.hpp"

namespace hostside {

namespace {

// Guards the two handles below. Users copy them out and let go before using them, so a starter
// does not run under this lock.
std::mutex starter_mu;
MediaStarter media_starter;
std::shared_ptr<app_core::HostState> session_state;

// Set while some session of the process holds the voice link: there is one microphone.
std::atomic<bool> voice_link_taken{false};

// Keeps the first eight ASCII digits and skips everything else: "1234 5678" becomes "12345678".
std::string code_digits(std::string_view code) {
  std::string d;
  for (char c : code) {
    if (c >= '0' && c <= '9' && d.size() < 8) d.push_back(c);
  }
  return d;
}

}  // namespace

bool test_mode() {
  const char* v = std::getenv("VN_TESTHOST");
  return v && std::strcmp(v, "1") == 0;
}

// Clears the flag without asking who set it, so it is only for the session whose holds_voice_link
// is true; from another one it would free a link still in use.
void release_voice_link() { voice_link_taken.store(false); }

void set_media_starter(MediaStarter starter) {
  std::lock_guard lk(starter_mu);
  media_starter = std::move(starter);
}

void set_session_host_state(std::shared_ptr<app_core::HostState> shared) {
  std::lock_guard lk(starter_mu);
  session_state = std::move(shared);
}

// The order is fixed: compare code and cipher first, then the acceptance, then the send pipeline,
// and after it the voice and media that feed the pipeline. A failed acceptance returns before a
// channel is made or the session is counted. Past that point the result is success, even if the
// direct path or the media do not come up. auth becomes Running only at the end, once its cipher
// and input channel are in place.
authguard::Outcome start_session(authguard::HostAuth& auth, const crypto::Key32& key,
                                 const authguard::ToViewer& to_viewer, app_core::HostState& shared) {
  std::string code = crypto::short_code(key);
  // Computed from the session key alone, so a side holding the same key arrives at the same code.
  shared.compare_code.set(code);

  auto cipher = std::make_shared<LockedCipher>();
  cipher->cipher = crypto::SessionCipher::create(key, crypto::Side::Host);

  // The acceptance goes out before any sealed message can be queued.
  auto ok = crypto::auth_ok_message(std::exchange(auth.counter_proof, std::nullopt));
  // The exchange above has already emptied auth.counter_proof, so the proof is used up even when
  // this send fails.
  if (!authguard::send_binary(to_viewer, ok)) return std::string(authguard::kSendFailed);

  bool testing = test_mode();

  // Outgoing messages meet here: copies of out_tx go to the sink and the voice link, and the send
  // pipeline drains out_rx.
  auto [out_tx, out_rx] = base::channel<MsgBytes>();
  // The path stops with the session: its flag is the session's end cell.
  // The test screen sends no video, so it opens no direct path.
  if (!testing) {
    // An aliasing pointer: it points at the ended member but keeps the whole cells block alive.
    p2p::StopFlag p2p_stop(auth.cells, &auth.cells->ended);
    auto endpoint = p2p::P2pEndpoint::open(key, crypto::Side::Host, p2p_stop);
    // Not fatal: auth.p2p stays unset, and both the direct video route and the path start below
    // are skipped.
    if (!endpoint) main::capture_log(base::fmt("p2p aus: {}", endpoint.error().text()));
    else auth.p2p = *endpoint;
  }
  SendInputs inputs;
  inputs.relay = to_viewer;
  inputs.backlog = auth.backlog ? auth.backlog : std::make_shared<std::atomic<uint64_t>>(0);
  inputs.notifier = auth.notifier;
  inputs.cipher = cipher;
  inputs.keyframe_request = auth.cells->keyframe_wanted;
  inputs.pacing = auth.cells->pacing;
  // Captures the endpoint handle itself, not auth, so the pipeline does not depend on auth's
  // lifetime.
  if (auth.p2p) inputs.direct_video = [ep = auth.p2p](const MsgBytes& m) { return p2p::send_picture(*ep, m); };
  start_send_pipeline(std::move(inputs), std::move(out_rx));

  MsgSink sink(out_tx);
  // The hello below is the first message queued; the path, voice and media get their senders only
  // afterwards.
  auth.out_tx = sink;
  (void)sink(proto::AiHello{1});
  if (auth.p2p) {
    std::shared_ptr<app_core::HostState> path_state;
    {
      std::lock_guard lk(starter_mu);
      path_state = session_state;
    }
    p2p::start_host_path(auth.p2p, [sink](MsgBytes m) { return sink.send_bytes(std::move(m)); }, path_state);
  }

  authguard::live_session_count.fetch_add(1);
  // Records that this session is included in live_session_count.
  auth.counts_as_remote = true;

  // Tested before the flag is touched, so a meeting or test session does not take the link from
  // one that could use it. The exchange then checks and claims in a single step: of two sessions
  // starting together, only one sees false.
  if (auth.via_meeting_code || testing) {
    main::capture_log("session from a meeting: no extra voice link (the meeting carries the voice)");
  } else if (voice_link_taken.exchange(true)) {
    main::capture_log("another session has the voice link - this one has none (one microphone)");
  } else {
    auth.holds_voice_link = true;
    auto voice_sink = std::make_shared<std::function<void(proto::Msg)>>(
        [vs = MsgSink(out_tx)](proto::Msg m) { (void)vs(m); });
    auth.voice = audio::start_voice(shared.audio_settings, std::move(voice_sink));
  }

  auto [in_tx, in_rx] = base::channel<proto::Msg>();
  // The host state is null here and filled in under the lock just below. The clipboard is allowed
  // unless the session is corvo_direct.
  SessionMedia media{std::move(in_rx), sink, auth.cells, nullptr, auth.session_no, !auth.corvo_direct,
                     auth.backlog};
  {
    std::lock_guard lk(starter_mu);
    media.shared = session_state;
  }
  std::string status;
  if (testing) {
    // The test screen shows its comparison code on its console instead of a window.
    std::printf("TESTHOST session code: %s\n", code.c_str());
    std::fflush(stdout);
    testhost::start_session(std::move(media));
    status = "Connected - synthetic test screen";
  } else {
    // The slot has to exist before the code can be attached to it.
    auth.registry_slot = hostbar::session_live(auth.display_name, auth.meeting_digest);
    hostbar::set_session_code(*auth.registry_slot, code_digits(crypto::short_code(key)));
    // The notifier watches the session's end cell through another aliasing pointer, so the cells
    // outlive its detached thread.
    start_red_frame_notifier(std::shared_ptr<std::atomic<bool>>(auth.cells, &auth.cells->ended),
                             [sink](const proto::Msg& m) { return sink(m); });
    auth.restores_display = true;
    MediaStarter starter;
    {
      std::lock_guard lk(starter_mu);
      // Copied so that the starter, which sets up capture and encoder, runs without the lock.
      starter = media_starter;
    }
    // Stays empty both when no starter is registered and when the starter reports that it could
    // not start; the session is set to Running in either case.
    std::optional<std::string> started;
    if (starter) started = starter(std::move(media));
    if (!started) main::capture_log("session: no screen pipeline in this build - the viewer gets no picture");
    status = started ? *started : i18n::tr_literal("Verbunden - Bildschirm wird geteilt");
  }

  auth.cipher = cipher;
  auth.input_tx = std::move(in_tx);
  // Wiped before the state is replaced, because assigning Running destroys the old alternative
  // without clearing its bytes.
  if (auto* p = std::get_if<authguard::AwaitProof>(&auth.state)) p->secret.fill(0);
  auth.state = authguard::Running{};
  shared.set_host_status(status);
  return std::nullopt;
}

}  // namespace hostside
