// The host's record of one incoming request and, once admitted, of its running
// session; and the entry point that takes every binary message the viewer sends.
// Everything handed in here came from the network: the hello, the proof and the
// sealed frames are checked before anything else happens.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/host_state.hpp"
#include "app/viewer_identity.hpp"
#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "host/confirm_question.hpp"
#include "host/host_send.hpp"
#include "proto/msg.hpp"
#include "net/relay_msg.hpp"
#include "net/relay_writer.hpp"
#include "security/handshake.hpp"

namespace hostside {

// Queues encoded messages for the viewer; a failed queueing is ignored.
class MsgSink {
 public:
  MsgSink() = default;
  explicit MsgSink(base::Sender<MsgBytes> tx) : tx_(std::move(tx)) {}
  // False when the queue is closed.
  bool operator()(const proto::Msg& m) const;
  bool send_bytes(MsgBytes b) const { return tx_.send(std::move(b)); }
  bool closed() const { return tx_.is_closed(); }

 private:
  base::Sender<MsgBytes> tx_;
};

// The relay's description of who asks: empty and unverified when it sent none.
using ViewerIdentity = net::ViewerInfo;
// The relay's statement as the host shows and logs it (cleaned; nobody unless verified).
account::ViewerIdentity who_of(const ViewerIdentity& id);
std::string identity_label(const ViewerIdentity& id);
std::string identity_describe(const ViewerIdentity& id);
std::string identity_log_label(const ViewerIdentity& id);

}  // namespace hostside

namespace p2p {
class P2pEndpoint;
}
namespace audio {
class VoiceLink;
}

namespace authguard {

// Cells shared with the session's threads; single atomic values.
struct SessionCells {
  std::atomic<bool> ended{false};
  std::atomic<uint8_t> view_mode{0};
  std::atomic<uint8_t> monitor{0};
  std::shared_ptr<std::atomic<bool>> keyframe_wanted = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> use_h264{false};
  std::atomic<bool> use_layer{false};
  std::atomic<uint32_t> stale_pictures{0};
  std::atomic<bool> stale_flag{false};
  std::shared_ptr<hostside::PacingRecord> pacing = std::make_shared<hostside::PacingRecord>();
};

struct AwaitHello {};
struct AwaitProof {
  crypto::Salt16 salt{};
  crypto::Key32 secret{};
  crypto::Key32 viewer_public{};
  crypto::Key32 host_public{};
};
struct AwaitConfirmation {
  bool auto_allow = false;
  crypto::Key32 session_key{};
  base::Clock::time_point asked_at{};
};
struct Running {};
using AuthState = std::variant<AwaitHello, AwaitProof, AwaitConfirmation, Running>;

// Admitted, live host sessions of the process.
extern std::atomic<uint64_t> live_session_count;

class HostAuth {
 public:
  explicit HostAuth(std::string requester, std::shared_ptr<base::Clock> clock = base::system_clock());
  ~HostAuth();
  HostAuth(const HostAuth&) = delete;
  HostAuth& operator=(const HostAuth&) = delete;

  // Ends the request and releases everything the session held; safe to call twice.
  void drop();
  bool running() const { return std::holds_alternative<Running>(state); }

  AuthState state;
  std::string requester;
  uint64_t session_no = 0;
  std::shared_ptr<base::Clock> clock;
  base::Clock::time_point started{};
  std::optional<hostside::ViewerIdentity> identity;
  std::string display_name;
  std::string meeting_digest;
  std::string code;
  uint64_t request_number = 0;  // of the IncomingRequest shown for this request
  OpenQuestion asked;  // what the confirmation holds open while it waits
  // The status line while the request is asked (and the one it replaced), so that an
  // answered or unanswered request does not stay on it.
  std::string request_status, status_before_request;
  std::optional<std::string> admin_ticket;
  bool counter_proof_wanted = false;
  std::optional<crypto::Key32> counter_proof;
  bool via_meeting_code = false, ticket_no_confirm = false, ticket_corvo = false, corvo_direct = false;
  bool counts_as_remote = false;
  bool restores_display = false;  // a real screen session may have changed the resolution
  // The host state of the confirmation question, while one is pending.
  app_core::HostState* shared = nullptr;

  // The relay connection's backlog and notifier, set by the connection.
  net::Backlog backlog;
  std::shared_ptr<net::Notifier> notifier;

  std::shared_ptr<SessionCells> cells = std::make_shared<SessionCells>();
  // Set by the session start.
  std::shared_ptr<hostside::LockedCipher> cipher;
  std::optional<base::Sender<proto::Msg>> input_tx;
  std::optional<hostside::MsgSink> out_tx;
  std::optional<uint64_t> registry_slot;
  // The session's direct path, when it opened one; it stops with `cells->ended`.
  std::shared_ptr<p2p::P2pEndpoint> p2p;
  // The process's one voice link, while this session holds it.
  bool holds_voice_link = false;
  std::shared_ptr<audio::VoiceLink> voice;

 private:
  bool dropped_ = false;
};

// The connection's queue to the viewer.
using ToViewer = net::OutQueue;
// Nothing while the request goes on; an end text when it is over.
using Outcome = std::optional<std::string>;

// Sends a binary message; false when the queue is closed.
inline bool send_binary(const ToViewer& to_viewer, base::ByteView bytes) {
  return to_viewer.send(net::OutMsg::binary(std::string(bytes.begin(), bytes.end())));
}
inline constexpr std::string_view kSendFailed = "Verbindung zum Relay geschlossen";

}  // namespace authguard
