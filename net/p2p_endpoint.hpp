// The direct UDP path of one session on one side: its own socket on the global
// runtime, a sealing state under the UDP key, the peer's candidates and the
// state of the path. Only the host's Video messages travel here; everything
// else stays on the relay. Shared by its opener, the two tasks and the host's
// sender through a shared_ptr.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/p2p_history.hpp"
#include "net/p2p_packet.hpp"
#include "net/p2p_reassembly.hpp"
#include "security/session_cipher.hpp"

namespace app_core {
struct HostState;
}

namespace p2p {

// The opener's flag; both tasks end at their next turn once it is set.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// An IPv4 or IPv6 socket address of a peer.
struct PeerAddr {
  std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  bool v6 = false;
  uint16_t port = 0;
  // "a.b.c.d:port" or "[v6]:port".
  std::string text() const;
  // Parses the text form; none for anything else (port 0 included).
  static std::optional<PeerAddr> parse(std::string_view text);
  static PeerAddr v4(std::array<uint8_t, 4> ip, uint16_t port);
  bool operator==(const PeerAddr&) const = default;
};

// How often the tasks turn and when the path counts as silent or paused. The
// defaults are the product's; tests shorten them.
struct PathTiming {
  std::chrono::milliseconds probe_interval{250};   // between passes while probing
  std::chrono::milliseconds direct_interval{1000};  // between passes while direct
  std::chrono::milliseconds pause_check{500};     // between checks during a relay pause
  std::chrono::milliseconds receive_wait{20};     // longest wait for one datagram
  base::Clock::duration silence_limit = std::chrono::seconds(3);
  base::Clock::duration relay_pause = std::chrono::seconds(60);
};

struct EndpointOptions {
  std::shared_ptr<base::Clock> clock;  // the system clock when empty
  PathTiming timing;
};

// Where the viewer's receive task hands the pictures it put together
// (net/p2p_video_sink.hpp adapts the session's videoq::VideoQueue).
class PictureSink {
 public:
  virtual ~PictureSink() = default;
  virtual void push(uint32_t width, uint32_t height, bool key, std::vector<uint8_t> data) = 0;
  // Pictures were given up: ask the host for a key frame unless one is awaited.
  virtual void pictures_lost() = 0;
};

// A sink from two callables, for a session whose picture queue starts later.
class FunctionSink final : public PictureSink {
 public:
  using Push = std::function<void(uint32_t, uint32_t, bool, std::vector<uint8_t>)>;
  FunctionSink(Push push, std::function<void()> lost) : push_(std::move(push)), lost_(std::move(lost)) {}
  void push(uint32_t width, uint32_t height, bool key, std::vector<uint8_t> data) override {
    if (push_) push_(width, height, key, std::move(data));
  }
  void pictures_lost() override {
    if (lost_) lost_();
  }

 private:
  Push push_;
  std::function<void()> lost_;
};

// Bytes [0x25 ...] of one encoded Video message.
inline constexpr uint8_t kVideoTag = 0x25;

// HKDF-SHA256(no salt, session key, "vantora-v1 udp"): the path's own key.
std::array<uint8_t, 32> udp_key(const std::array<uint8_t, 32>& session_key);

class P2pEndpoint {
 public:
  using time_point = base::Clock::time_point;

  // Fails with "per VN_NOP2P abgeschaltet" when VN_NOP2P is set, or with the
  // system's error when the socket cannot be made.
  static Result<std::shared_ptr<P2pEndpoint>> open(const std::array<uint8_t, 32>& session_key, crypto::Side side,
                                                   StopFlag stop_flag, EndpointOptions options = {});
  ~P2pEndpoint();
  P2pEndpoint(const P2pEndpoint&) = delete;
  P2pEndpoint& operator=(const P2pEndpoint&) = delete;

  // The addrs of a received P2pOffer: replaces the candidates (bad texts and port 0 skipped).
  void add_peer_candidates(const std::vector<std::string>& texts);
  std::vector<PeerAddr> peer_candidates() const;
  // True while a relay pause runs; ends a pause whose time has come.
  bool relay_pause_active();
  // Starts a relay pause now (the receiver's loss verdict).
  void start_relay_pause();

  // Sets the stop flag; the tasks end within one turn and let go of the endpoint.
  void stop();
  bool stopped() const { return stop_flag_->load(); }

  crypto::Side side() const { return side_; }
  uint16_t local_port() const;
  base::Clock& clock() const { return *clock_; }
  const PathTiming& timing() const { return timing_; }

  std::optional<PeerAddr> confirmed_peer() const;
  void set_confirmed_peer(std::optional<PeerAddr> peer);
  // Sets the confirmed peer when there is none yet; true when it did.
  bool confirm_peer_if_none(const PeerAddr& peer);
  time_point last_received() const;
  void touch_received();

  // Seals `packet` and sends it to `to`; false when the send fails.
  bool send_packet(std::span<const uint8_t> packet, const PeerAddr& to);
  // Opens one datagram of the path; none (and counted) when it does not open or is empty.
  std::optional<Bytes> open_datagram(std::span<const uint8_t> datagram);

  // Test hook: while set, every datagram sent or received is lost, as on a cut line.
  void simulate_cut(bool cut) { cut_.store(cut); }
  bool cut() const { return cut_.load(); }

  std::atomic<bool> direct_up{false};
  std::atomic<uint64_t> pictures_sent{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> pictures_lost{0};
  std::atomic<uint64_t> chunks_lost{0};
  std::atomic<uint64_t> chunks_recovered{0};
  std::atomic<uint64_t> nacks_sent{0};
  std::atomic<uint64_t> chunks_resent{0};
  std::atomic<uint32_t> round_trip_ms{0};
  std::atomic<uint32_t> next_picture_id{0};
  // Datagrams dropped before handling (not sealed for us, replayed, empty) and
  // opened packets ignored as malformed or of unknown kind.
  std::atomic<uint64_t> datagrams_dropped{0};
  std::atomic<uint64_t> packets_ignored{0};
  // Pictures refused for the path because the receiver could never put them together.
  std::atomic<uint64_t> pictures_too_large{0};

  std::mutex history_mu;
  ResendHistory history;

  struct Net;  // the socket; defined where Boost.Asio is included
  Net& net() { return *net_; }

 private:
  P2pEndpoint(crypto::Side side, StopFlag stop_flag, EndpointOptions options, std::unique_ptr<Net> net,
              const std::array<uint8_t, 32>& key);

  const crypto::Side side_;
  const StopFlag stop_flag_;
  const std::shared_ptr<base::Clock> clock_;
  const PathTiming timing_;
  std::unique_ptr<Net> net_;
  crypto::SessionCipher cipher_;
  std::atomic<bool> cut_{false};

  mutable std::mutex candidates_mu_;
  std::vector<PeerAddr> peer_candidates_;
  mutable std::mutex received_mu_;
  time_point last_received_;
  mutable std::mutex pause_mu_;
  std::optional<time_point> relay_pause_until_;
  mutable std::mutex peer_mu_;
  std::optional<PeerAddr> confirmed_peer_;
};

using EndpointPtr = std::shared_ptr<P2pEndpoint>;

// Seals and sends one Probe or ProbeAnswer; false when the send fails.
bool send_probe(P2pEndpoint& ep, const PeerAddr& to, PacketKind kind, uint64_t value);

// Handles one opened, non-empty packet from `source`; `receive_start` is the time
// base of round trips (the receive task's start).
void handle_packet(P2pEndpoint& ep, std::span<const uint8_t> packet, const PeerAddr& source, Reassembly& reassembly,
                   P2pEndpoint::time_point receive_start);

// Host: sends one encoded Video message over the path. False (not sent: the caller
// sends it over the relay) when the path is not up, the picture is too large for
// the receiver or a chunk cannot be sent.
bool send_picture(P2pEndpoint& ep, std::span<const uint8_t> message);

// Shows the path in the shared state (direct-path byte; on the host also the status text).
void show_path_state(app_core::HostState* state, P2pEndpoint& ep, bool direct);

}  // namespace p2p
