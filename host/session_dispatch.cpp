// The running session's branch of handle_message: open the sealed frame, decode
// it, handle the session's own controls and pass input on to the input gate.
#include "base/overload.hpp"
#include "base/text_format.hpp"

#include <thread>

#include "app/logs.hpp"
#include "host/assistant_hook.hpp"
#include "host/display_modes.hpp"
#include "host/hostbar_registry.hpp"
#include "host/host_auth.hpp"
#include "host/session_dispatch.hpp"
#include "host/session_start.hpp"
#include "net/codec.hpp"
#include "net/p2p_endpoint.hpp"
#include "media/audio/voice_link.hpp"

namespace authguard {

namespace {

// Registry slot of the session whose assistant is on; 0 when it is off or the session has no slot.
std::atomic<uint64_t> assistant_slot{0};

}  // namespace

// A returned text reports a failure: no key, a frame that does not open, or a Pong that cannot be
// sent. Frames with another first byte and contents that do not decode are passed over without
// one.
Outcome handle_session_frame(HostAuth& auth, base::ByteView bytes, const ToViewer& to_viewer,
                             app_core::HostState& shared) {
  if (bytes.empty() || bytes[0] != 0x10) return std::nullopt;
  if (!auth.cipher) return std::string("kein Schluessel");
  std::optional<base::Bytes> plain;
  {
    // The same lock guards sealing in the Ping branch, since opening and sealing share one cipher
    // object. It is released before the message is handled.
    std::lock_guard lk(auth.cipher->mu);
    plain = auth.cipher->cipher->open_in_order(bytes);
  }
  if (!plain) return std::string("Entschluesselung fehlgeschlagen");
  auto msg = proto::decode(*plain);
  if (!msg) return std::nullopt;

  auto& cells = *auth.cells;
  // Takes the messages no branch below handles itself. They are dropped when `corvo_direct` is set
  // or there is no input channel, and a failed send to the gate is not reported.
  auto to_gate = [&](proto::Msg m) -> Outcome {
    if (auth.corvo_direct) return std::nullopt;
    if (auth.input_tx) (void)auth.input_tx->send(std::move(m));
    return std::nullopt;
  };
  // The last handler must stay `const auto&`: `*msg` is not const, so a plain `auto&` would match
  // better than the typed handlers and take every message.
  return std::visit(
      base::Overload{
          [&](const proto::Caps& c) -> Outcome {
            // The layer accompanies H.264 video only, so a viewer offering the layer without H.264
            // gets none.
            cells.use_layer.store(c.h264 && c.layer);
            // `exchange` yields the previous value, so a keyframe is asked for only when H.264 is
            // switched on or off, not when the same Caps arrive again.
            bool was = cells.use_h264.exchange(c.h264);
            if (was != c.h264) cells.keyframe_wanted->store(true);
            return std::nullopt;
          },
          [&](const proto::SetMode& m) -> Outcome {
            cells.view_mode.store(m.mode);
            shared.set_host_status(m.mode == 1 ? "Verbunden - Spielmodus (relative Maus)" : "Verbunden - Fernwartung");
            return std::nullopt;
          },
          [&](const proto::SetMonitor& m) -> Outcome {
            cells.monitor.store(m.index);
            return std::nullopt;
          },
          [&](const proto::SetResolution& r) -> Outcome {
            if (hostside::test_mode()) {
              main::capture_log(base::fmt("Aufloesung {}x{} abgelehnt: {}", r.width, r.height, "Testbildschirm"));
              return std::nullopt;
            }
            // Set before the attempt, so it holds even if the change is refused; test mode returns
            // earlier and leaves it untouched.
            auth.restores_display = true;
            auto st = hostside::set_resolution(cells.monitor.load(), r.width, r.height);
            if (st) main::capture_log(base::fmt("Aufloesung auf {}x{} gestellt", r.width, r.height));
            else main::capture_log(base::fmt("Aufloesung {}x{} abgelehnt: {}", r.width, r.height, st.error().text()));
            return std::nullopt;
          },
          [&](const proto::P2pOffer& o) -> Outcome {
            if (auth.p2p) auth.p2p->add_peer_candidates(o.addrs);
            return std::nullopt;
          },
          [&](const proto::P2pState&) -> Outcome { return std::nullopt; },
          [&](const proto::Audio& a) -> Outcome {
            if (auth.voice) audio::play_voice_packet(*auth.voice, a.seq, a.data);
            return std::nullopt;
          },
          [&](const proto::NeedKeyframe&) -> Outcome {
            cells.keyframe_wanted->store(true);
            return std::nullopt;
          },
          [&](const proto::Refresh&) -> Outcome {
            main::capture_log("viewer: picture stays stale - refresh requested");
            cells.stale_pictures.fetch_add(1);
            // The screen session's PictureWatch shares this flag as `viewer_refresh`, which is how
            // the request reaches the picture side.
            cells.stale_flag.store(true);
            return std::nullopt;
          },
          [&](const proto::Ping& p) -> Outcome {
            if (!auth.cipher) return std::nullopt;
            base::Bytes frame;
            {
              std::lock_guard lk(auth.cipher->mu);
              frame = auth.cipher->cipher->seal(proto::encode(proto::Pong{p.ts}));
            }
            // The reply is counted in the backlog before it is handed over, and the Pong carries
            // the Ping's own `ts` back.
            if (auth.backlog) auth.backlog->fetch_add(1);
            if (!send_binary(to_viewer, frame)) return std::string(kSendFailed);
            return std::nullopt;
          },
          [&](const proto::AiReq& r) -> Outcome {
            if (!auth.out_tx) return std::nullopt;
            const hostside::AssistantServer& serve = hostside::assistant_server();
            if (!serve) return std::nullopt;
            // A command may run for minutes; the session's messages go on meanwhile.
            std::thread([serve, req = hostside::AssistantRequest{r.id, r.body, auth.registry_slot.value_or(0)},
                         sink = *auth.out_tx] {
              // The detached thread works on its own copies of the server function, the request
              // and the sink. It must not refer to `auth`, because the session may end while the
              // command still runs.
              serve(req, [&sink](std::vector<uint8_t> b) { return sink.send_bytes(std::move(b)); });
            }).detach();
            return std::nullopt;
          },
          [&](const proto::AiState& s) -> Outcome {
            assistant_slot.store(s.on ? auth.registry_slot.value_or(0) : 0);
            hostbar::set_assistant_notice(s.on, s.note, auth.registry_slot.value_or(0));
            return std::nullopt;
          },
          [&](const auto& other) -> Outcome { return to_gate(other); },
      },
      *msg);
}

}  // namespace authguard
