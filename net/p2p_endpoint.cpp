/*
 * Runs the direct UDP path: it opens the socket, seals outgoing packets, opens incoming ones and
 * acts on them by kind. A received Probe or ProbeAnswer confirms the peer's address, and a
 * ProbeAnswer also raises direct_up; send_picture needs both before it sends anything. Pictures
 * sent in full go into the history, from which a later Nack is answered. Candidates, pause, peer,
 * receive time and history each have their own mutex, while the flags and counters are atomics.
 */
#include "net/p2p_endpoint.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>
#include <cstdlib>

#include "app/host_state.hpp"
#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "base/utf8.hpp"
#include "net/p2p_endpoint_impl.hpp"
#include "net/runtime.hpp"
#include "security/digest.hpp"

namespace p2p {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// This is 4 MiB, which still fits the int that the socket options take.
constexpr uint64_t kBufferSize = 4'194'304;

std::string join_addrs(const std::vector<PeerAddr>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) s += (i ? ", " : "") + list[i].text();
  return s + "]";
}

}  // namespace

// ---- addresses ----

PeerAddr PeerAddr::v4(std::array<uint8_t, 4> ip, uint16_t port) {
  // For IPv4 the last 12 bytes stay zero. The defaulted operator== compares all 16, so every way
  // of building an address must leave them that way.
  PeerAddr a;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

udp::endpoint to_endpoint(const PeerAddr& a) {
  if (a.v6) return udp::endpoint(asio::ip::address_v6(a.ip), a.port);
  return udp::endpoint(asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port);
}

PeerAddr from_endpoint(const udp::endpoint& e) {
  PeerAddr a;
  a.port = e.port();
  auto addr = e.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  } else {
    a.v6 = true;
    a.ip = addr.to_v6().to_bytes();
  }
  return a;
}

std::string PeerAddr::text() const {
  boost::system::error_code ec;
  auto e = to_endpoint(*this);
  if (v6) return "[" + e.address().to_string(ec) + "]:" + std::to_string(port);
  return e.address().to_string(ec) + ":" + std::to_string(port);
}

std::optional<PeerAddr> PeerAddr::parse(std::string_view text) {
  // The last colon separates the port, which also works for "[::1]:5000". At most five characters
  // may follow it, so the sum below cannot exceed 99999 and cannot overflow 32 bits before the
  // range check.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size() || text.size() - colon - 1 > 5)
    return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + uint32_t(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  // IPv6 is accepted only in brackets: "::1:5000" leaves the host "::1", which goes to the IPv4
  // parser and is refused. "[]" is too short to count as bracketed and fails there as well.
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  boost::system::error_code ec;
  PeerAddr a;
  a.port = uint16_t(port);
  if (bracketed) {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    a.v6 = true;
    a.ip = v6.to_bytes();
    return a;
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  auto b = v4.to_bytes();
  std::copy(b.begin(), b.end(), a.ip.begin());
  return a;
}

// ---- key and opening ----

std::array<uint8_t, 32> udp_key(const std::array<uint8_t, 32>& session_key) {
  // Both sides must use the same label. Changing it on one side gives different keys, and neither
  // side could open the other's datagrams.
  static constexpr std::string_view kInfo = "vantora-v1 udp";
  std::array<uint8_t, 32> out{};
  crypto::hkdf_sha256({}, session_key, base::ByteView(reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()),
                      out);
  return out;
}

P2pEndpoint::P2pEndpoint(crypto::Side side, StopFlag stop_flag, EndpointOptions options, std::unique_ptr<Net> net,
                         const std::array<uint8_t, 32>& key)
    : side_(side),
      stop_flag_(std::move(stop_flag)),
      clock_(options.clock ? std::move(options.clock) : base::system_clock()),
      timing_(options.timing),
      net_(std::move(net)),
      cipher_(key, side) {
  // Starting from the opening time means silence is measured from here, not from a default time
  // point that would look like a very long silence.
  last_received_ = clock_->now();
}

P2pEndpoint::~P2pEndpoint() = default;

Result<std::shared_ptr<P2pEndpoint>> P2pEndpoint::open(const std::array<uint8_t, 32>& session_key, crypto::Side side,
                                                       StopFlag stop_flag, EndpointOptions options) {
  // The value itself does not matter, so even "0" switches the path off. A value that is not valid
  // UTF-8 is treated as if the variable were unset.
  if (const char* v = std::getenv("VN_NOP2P"); v && base::is_valid_utf8(v))
    return base::fail("per VN_NOP2P abgeschaltet");
  auto net = std::make_unique<Net>(main::runtime());
  boost::system::error_code ec;
  net->socket.open(udp::v4(), ec);
  // Port 0 lets the system choose a free port, which local_port() reports afterwards. An error
  // from open() skips the bind and is returned below.
  if (!ec) net->socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) return base::fail(ec.message());

  // Errors from setting the sizes are not fatal, since ec is overwritten by the next call. The
  // sizes are read back for the log because the system may grant a different amount.
  net->socket.set_option(asio::socket_base::receive_buffer_size(int(kBufferSize)), ec);
  net->socket.set_option(asio::socket_base::send_buffer_size(int(kBufferSize)), ec);
  asio::socket_base::receive_buffer_size rcv;
  asio::socket_base::send_buffer_size snd;
  net->socket.get_option(rcv, ec);
  int rcv_size = ec ? 0 : rcv.value();
  net->socket.get_option(snd, ec);
  int snd_size = ec ? 0 : snd.value();
  main::capture_log("p2p socket buffers: recv " + std::to_string(rcv_size) + " send " + std::to_string(snd_size));

  // stop() and stopped() dereference the flag without a check, so the endpoint must never be built
  // with a null one.
  if (!stop_flag) stop_flag = make_stop_flag();
  auto key = udp_key(session_key);
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<P2pEndpoint> ep(new P2pEndpoint(side, std::move(stop_flag), std::move(options), std::move(net), key));
  // The cipher has been set up from the key by now, so the local copy is erased. Wiping it earlier
  // would hand the cipher a cleared key.
  crypto::wipe(key);
  return ep;
}

void P2pEndpoint::stop() {
  // The opener may hold the same flag and sees it set too. Clearing direct_up makes send_picture
  // refuse new pictures at once. The socket is not closed here.
  stop_flag_->store(true);
  direct_up.store(false);
}

uint16_t P2pEndpoint::local_port() const {
  boost::system::error_code ec;
  auto e = net_->socket.local_endpoint(ec);
  return ec ? 0 : e.port();
}

// ---- candidates, pause, peer ----

void P2pEndpoint::add_peer_candidates(const std::vector<std::string>& texts) {
  std::vector<PeerAddr> list;
  for (const auto& t : texts)
    if (auto a = PeerAddr::parse(t)) list.push_back(*a);
  main::capture_log("p2p candidates of the peer: " + join_addrs(list));
  // Parsing and logging happen before the lock, which covers only the swap of the whole list.
  std::lock_guard lk(candidates_mu_);
  peer_candidates_ = std::move(list);
}

std::vector<PeerAddr> P2pEndpoint::peer_candidates() const {
  std::lock_guard lk(candidates_mu_);
  return peer_candidates_;
}

bool P2pEndpoint::relay_pause_active() {
  {
    std::lock_guard lk(pause_mu_);
    if (!relay_pause_until_) return false;
    if (clock_->now() < *relay_pause_until_) return true;
    // A pause ends lazily, on the first query at or after its end: with 60 s started at t=100,
    // t=159 is still paused and t=160 is not. Only the caller that clears it reaches the log line
    // below, so each pause is logged as ended once.
    relay_pause_until_.reset();
  }
  main::capture_log("p2p: trying the direct path again");
  return false;
}

void P2pEndpoint::start_relay_pause() {
  std::lock_guard lk(pause_mu_);
  relay_pause_until_ = clock_->now() + timing_.relay_pause;
}

std::optional<PeerAddr> P2pEndpoint::confirmed_peer() const {
  std::lock_guard lk(peer_mu_);
  return confirmed_peer_;
}

void P2pEndpoint::set_confirmed_peer(std::optional<PeerAddr> peer) {
  std::lock_guard lk(peer_mu_);
  confirmed_peer_ = peer;
}

bool P2pEndpoint::confirm_peer_if_none(const PeerAddr& peer) {
  // Test and assignment share one lock, so of two threads confirming at the same time only the
  // first succeeds. Later sources do not replace the peer until set_confirmed_peer clears it.
  std::lock_guard lk(peer_mu_);
  if (confirmed_peer_) return false;
  confirmed_peer_ = peer;
  return true;
}

P2pEndpoint::time_point P2pEndpoint::last_received() const {
  std::lock_guard lk(received_mu_);
  return last_received_;
}

void P2pEndpoint::touch_received() {
  auto now = clock_->now();
  std::lock_guard lk(received_mu_);
  last_received_ = now;
}

// ---- datagrams ----

bool P2pEndpoint::send_packet(std::span<const uint8_t> packet, const PeerAddr& to) {
  // One buffer per thread keeps concurrent senders from overwriting each other's frames and reuses
  // its memory between calls. The send below is synchronous, so the frame is no longer needed when
  // it returns.
  thread_local base::Bytes frame;
  cipher_.seal_shared_into(packet, frame);
  // A simulated loss reports success, because a real sender does not learn of a lost datagram
  // either.
  if (cut_.load()) return true;  // lost on the line
  boost::system::error_code ec;
  // A synchronous send: several threads send at once (pictures, answers, probes)
  // and sendto on one datagram socket needs no lock of ours.
  net_->socket.send_to(asio::buffer(frame), to_endpoint(to), 0, ec);
  return !ec;
}

std::optional<Bytes> P2pEndpoint::open_datagram(std::span<const uint8_t> datagram) {
  // A simulated cut drops the datagram without counting it in datagrams_dropped.
  if (cut_.load()) return std::nullopt;
  auto plain = cipher_.open(datagram);
  if (!plain || plain->empty()) {
    datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return plain;
}

bool send_probe(P2pEndpoint& ep, const PeerAddr& to, PacketKind kind, uint64_t value) {
  auto packet = probe_packet(kind, value);
  return ep.send_packet(packet, to);
}

// ---- one packet ----

namespace {

void answer_nack(P2pEndpoint& ep, const Nack& nack, const PeerAddr& source) {
  std::optional<std::vector<Bytes>> copies;
  {
    // The lock covers only fetching the copies. Sending happens after it is released, so
    // send_picture need not wait for the resend to add its own picture.
    std::lock_guard lk(ep.history_mu);
    copies = ep.history.resend(nack.picture_id, nack.indices, ep.clock().now());
  }
  if (!copies) return;
  for (const auto& packet : *copies) {
    // Bytes are counted before the send, with the sealing overhead added, so a failed attempt is
    // included; chunks_resent counts successful sends only.
    ep.bytes_sent.fetch_add(packet.size() + crypto::SessionCipher::kOverhead, std::memory_order_relaxed);
    if (!ep.send_packet(packet, source)) return;
    ep.chunks_resent.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

void handle_packet(P2pEndpoint& ep, std::span<const uint8_t> packet, const PeerAddr& source, Reassembly& reassembly,
                   P2pEndpoint::time_point receive_start) {
  if (packet.empty()) return;
  // Any opened packet counts as a sign of life, including one that is then ignored as malformed or
  // because of a relay pause.
  ep.touch_received();
  switch (PacketKind(packet[0])) {
    case PacketKind::Probe: {
      // During a pause a probe is neither answered nor used to confirm the peer, so the other side
      // gets no ProbeAnswer from here that would bring its path up.
      if (ep.relay_pause_active()) return;
      send_probe(ep, source, PacketKind::ProbeAnswer, probe_value(packet));
      if (ep.confirm_peer_if_none(source)) main::capture_log("p2p: peer answers from " + source.text());
      return;
    }
    case PacketKind::ProbeAnswer: {
      if (ep.relay_pause_active()) return;
      uint64_t value = probe_value(packet);
      // The answer's value is taken as milliseconds since receive_start, so probes must be stamped
      // from that same start. A probe stamped 1200 whose answer arrives at 1235 gives 35 ms; a
      // stamp of 1300 would give -65, which is stored as 0.
      auto since = std::chrono::duration_cast<std::chrono::milliseconds>(ep.clock().now() - receive_start).count();
      int64_t rtt = since - int64_t(value);
      if (rtt < 0 || value > uint64_t(INT64_MAX)) rtt = 0;
      ep.round_trip_ms.store(uint32_t(std::min<int64_t>(rtt, UINT32_MAX)));
      ep.confirm_peer_if_none(source);
      // exchange returns the old value, so the line is logged only when the path goes from down to
      // up. Round trip and peer are stored first, ready for whoever sees the flag raised.
      if (!ep.direct_up.exchange(true))
        main::capture_log("p2p: direct path up via " + source.text() + " (" + std::to_string(rtt) + " ms)");
      return;
    }
    case PacketKind::Chunk: {
      auto chunk = parse_chunk(packet);
      // No sender cuts chunks longer than 1200 bytes; bigger ones would only inflate the reassembly.
      if (!chunk || chunk->bytes.size() > kChunkSize) {
        ep.packets_ignored.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // No lock is taken around the reassembly, so the caller must not use the same one from two
      // threads.
      reassembly.insert_chunk(chunk->picture_id, chunk->index, chunk->count, chunk->bytes, ep.clock().now());
      return;
    }
    case PacketKind::Nack: {
      auto nack = parse_nack(packet);
      if (!nack) {
        ep.packets_ignored.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // The copies go to the address the Nack came from, not to the confirmed peer.
      answer_nack(ep, *nack, source);
      return;
    }
  }
  // Every case above returns, so only packets of an unknown kind get here.
  ep.packets_ignored.fetch_add(1, std::memory_order_relaxed);
}

// ---- pictures ----

bool send_picture(P2pEndpoint& ep, std::span<const uint8_t> message) {
  if (message.empty() || message[0] != kVideoTag) return false;
  // This copy is used for the whole picture, so its chunks all go to one address even if the
  // confirmed peer changes meanwhile.
  auto peer = ep.confirmed_peer();
  if (!peer || !ep.direct_up.load()) return false;
  // The receiver drops pictures of more than 4096 chunks; the relay carries them whole.
  if (chunk_count(message.size()) > kMaxChunkCount) {
    ep.pictures_too_large.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Ids count up from 0 and wrap after 2^32. A picture whose sending fails has still used up its
  // id.
  uint32_t id = ep.next_picture_id.fetch_add(1);
  auto packets = split_picture(id, message);
  if (!packets) return false;
  for (const auto& packet : *packets) {
    ep.bytes_sent.fetch_add(packet.size() + crypto::SessionCipher::kOverhead, std::memory_order_relaxed);
    // A failure midway leaves the picture out of the history and returns false, and the caller
    // then sends the whole message over the relay.
    if (!ep.send_packet(packet, *peer)) return false;
  }
  {
    std::lock_guard lk(ep.history_mu);
    // The packets are moved out here, so this has to stay after the loop that sends them.
    ep.history.add(id, std::move(*packets), ep.clock().now());
  }
  ep.pictures_sent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void show_path_state(app_core::HostState* state, P2pEndpoint& ep, bool direct) {
  if (!state) return;
  state->direct_path.store(direct ? 1 : 0);
  // On the viewer's side only the direct_path byte changes; the status text belongs to the host.
  if (ep.side() != crypto::Side::Host) return;
  state->set_host_status(direct ? i18n::tr_fmt("Verbunden - direkter Weg ({} ms)", ep.round_trip_ms.load())
                                : std::string(i18n::tr_literal("Verbunden - ueber Relay")));
}

}  // namespace p2p
