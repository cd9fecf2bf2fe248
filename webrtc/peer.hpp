// The sans-I/O face of the stack: one peer over one UDP socket with BUNDLE, rtcp-mux and
// any number of m-lines. It is fed datagrams (with time, source and local address) and
// time; it hands back one output per poll: a time-out, a datagram to send, or an event.
// Datagrams and remote SDP come from the network and may be anything.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "webrtc/bwe.hpp"
#include "webrtc/classify.hpp"
#include "webrtc/dtls.hpp"
#include "webrtc/h264.hpp"
#include "webrtc/ice.hpp"
#include "webrtc/pacer.hpp"
#include "webrtc/rtcp.hpp"
#include "webrtc/rtp.hpp"
#include "webrtc/rtx_budget.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/srtp.hpp"

namespace webrtc {

using Clock = std::chrono::steady_clock;

struct PeerConfig {
  IceRole role = IceRole::Controlling;
  std::vector<SdpCodec> audio_codecs, video_codecs;  // in order of preference
  std::vector<SrtpProfile> srtp_profiles{SrtpProfile::AeadAes256Gcm, SrtpProfile::AeadAes128Gcm,
                                         SrtpProfile::Aes128CmSha1_80};
  uint64_t initial_bitrate = 2'000'000;
  IceTiming ice_timing{};
  size_t max_payload = 1160;  // RTP payload bytes per packet, leaving room for headers and tag
};

struct MediaData {
  std::string mid;
  int payload_type = 0;
  uint64_t first_seq = 0, last_seq = 0;  // extended sequence numbers
  uint32_t rtp_time = 0;                 // the sender's RTP timestamp
  std::vector<uint8_t> payload;          // a whole access unit for H.264, one frame for audio
};
struct EvConnected {};
struct EvIceState {
  IceState state;
};
struct EvEgressBitrate {
  double bits_per_second;
};
struct EvKeyframeRequest {
  std::string mid;
};
using PeerEvent = std::variant<EvConnected, EvIceState, MediaData, EvEgressBitrate, EvKeyframeRequest>;

struct OutTimeout {
  Clock::time_point at;
};
struct OutTransmit {
  Address to;
  std::vector<uint8_t> bytes;
};
using PeerOutput = std::variant<OutTimeout, OutTransmit, PeerEvent>;

// The header-extension ids of the extensions this side writes and reads; 0: not negotiated.
struct ExtensionIds {
  uint8_t mid = kExtMid;
  uint8_t transport_seq = kExtTransportSeq;
  bool operator==(const ExtensionIds&) const = default;
};

// Whether two H.264 formats' profile-level-ids name profiles one decoder takes for the
// other (RFC 6184: profile_idc with the constraint flags; Baseline and Constrained Baseline
// count as one); the level is not compared. A format without one takes the other's.
bool h264_profiles_match(const SdpCodec& a, const SdpCodec& b);

struct PendingOffer {
  uint64_t version = 0;
};

class Peer;

// Adds m-lines or changes their direction and yields an offer with its pending token.
class ChangeSet {
 public:
  std::string add_media(MediaKind kind, Direction direction);
  // An existing m-line gets a new direction (inactive: its media stop, the mid stays in use).
  Status set_direction(const std::string& mid, Direction direction);
  std::optional<std::pair<Sdp, PendingOffer>> apply();

 private:
  friend class Peer;
  explicit ChangeSet(Peer& p) : peer_(p) {}
  Peer& peer_;
  std::vector<std::pair<MediaKind, Direction>> adds_;
  std::vector<std::string> mids_;
  size_t changed_ = 0;
};

class Peer {
 public:
  static Result<std::unique_ptr<Peer>> create(PeerConfig config, Clock::time_point now);
  ~Peer();

  // Offers `a` as a host candidate; refuses loopback, link-local, multicast, all-zero and broadcast.
  Status add_local_candidate(const Address& a);
  void set_desired_bitrate(uint64_t bps) {
    estimator_.set_desired(bps);
    pacer_.set_rate(estimator_.value());
  }

  ChangeSet changes() { return ChangeSet(*this); }
  Status accept_answer(const PendingOffer& pending, const Sdp& answer);
  Result<Sdp> accept_offer(const Sdp& offer);

  void handle_input(std::span<const uint8_t> datagram, const Address& from, Clock::time_point now);
  // The same for a datagram whose bytes the caller gives up (a receive buffer about to be
  // reused): media is decrypted where it lies instead of being copied first.
  void handle_input_in_place(std::span<uint8_t> datagram, const Address& from, Clock::time_point now);
  void handle_timeout(Clock::time_point now);
  PeerOutput poll_output();
  bool alive() const { return !dead_; }
  // Why the peer gave up; empty while alive.
  const std::string& failure() const { return failure_; }

  // Media writing: `rtp_time` in the m-line codec's clock; H.264 is packetised here. Video
  // leaves paced at the send estimate; a picture the pacer's bounded queue has no room for
  // is dropped (still a successful write) and a keyframe asked for on that m-line.
  Status write(const std::string& mid, int payload_type, uint32_t rtp_time, std::span<const uint8_t> payload);
  // A one-packet frame (not H.264) under a sequence number the caller chose: a relay
  // keeps the sender's order. Later numbers the line gives continue after the highest.
  Status write_numbered(const std::string& mid, int payload_type, uint32_t rtp_time, std::span<const uint8_t> payload,
                        uint16_t seq);
  // The number the line's next packet takes; 0 without such a line.
  uint16_t next_seq(const std::string& mid) const;
  bool has_writer(const std::string& mid) const;
  void request_keyframe(const std::string& mid);

  std::vector<int> payload_types(const std::string& mid) const;  // negotiated, in preference order
  std::optional<SdpCodec> codec(const std::string& mid, int payload_type) const;
  std::optional<MediaKind> kind(const std::string& mid) const;
  // The negotiated payload type on `mid` for media of codec `c` (as another peer agreed
  // it): the same codec, H.264 of a matching profile with the same packetisation mode
  // first; none when the line has no such codec.
  std::optional<int> payload_type_for(const std::string& mid, const SdpCodec& c) const;
  ExtensionIds extension_ids() const { return ext_; }
  const std::string& local_fingerprint() const { return cert_->fingerprint(); }
  const std::string& local_ufrag() const { return ice_->local_ufrag(); }
  // What a check's MESSAGE-INTEGRITY must be keyed with to be for this peer.
  const std::string& local_pwd() const { return ice_->local_pwd(); }
  std::optional<SrtpProfile> srtp_profile() const;
  // Receiver and sender reports sent and received so far.
  uint64_t reports_sent() const { return reports_sent_; }
  uint64_t reports_received() const { return reports_received_; }
  // Transport-wide feedback packets sent and received so far.
  uint64_t feedback_sent() const { return feedback_sent_; }
  uint64_t feedback_received() const { return feedback_received_; }
  // Video waiting in the pacer, and pictures it dropped so far.
  Clock::duration paced_delay() const { return pacer_.queue_delay(); }
  uint64_t paced_drops() const { return pacer_.dropped_pictures(); }

 private:
  friend class ChangeSet;
  struct Line {
    std::string mid;
    std::string protocol = "UDP/TLS/RTP/SAVPF";
    std::string media_name;            // of an Other line
    std::vector<std::string> formats;  // named when the line is refused
    std::optional<SdpCodec> refused_as;  // the offered codec a refused line names, when known
    bool rtcp_rsize = false;           // reduced-size RTCP agreed
    size_t header_room = 0;  // the header of a packet of ours on this line: mid and transport-wide number
    MediaKind kind = MediaKind::Audio;
    Direction direction = Direction::SendRecv;
    std::vector<SdpCodec> offered;      // what we offer
    std::vector<SdpCodec> negotiated;   // what both sides have
    // By payload type: 1 + the index of the first negotiated codec with it (0: none), and
    // whether some codec retransmits under it; kept with `negotiated` by index_codecs.
    std::array<uint8_t, 128> codec_at{};
    std::array<bool, 128> rtx_type{};
    // 0 for codecs other than H.264, else 1 + its packetization mode (fmtp read once).
    std::array<uint8_t, 128> h264_mode{};
    bool negotiated_done = false;
    uint32_t ssrc = 0, rtx_ssrc = 0;
    uint16_t seq = 0, rtx_seq = 0;
    std::map<uint32_t, bool> remote_ssrcs;  // ssrc -> is retransmission
    // What a retransmission needs of a sent packet (its ssrc is the line's), small so
    // that the ring's slots stay apart from the payloads they point to.
    struct Sent {
      uint16_t seq = 0;
      bool marker = false;
      uint8_t payload_type = 0;
      uint32_t timestamp = 0;
      std::vector<uint8_t> payload;
      RtxMark rtx;
    };
    // Sent video packets in sending order, a ring once full: the oldest slot takes the
    // next packet into the room it has, so a packet sent costs no allocation.
    std::vector<Sent> history;
    size_t history_oldest = 0;
    // Slot + 1 of a sent packet by its number's low bits (0: none), so that a number asked
    // for is found in one look (the slot's own number confirms it).
    std::vector<uint16_t> history_at;
    Sent* sent(uint16_t seq);
    SeqUnwrapper unwrap;
    std::unique_ptr<H264Depacketizer> depack;
    int depack_pt = 0;  // payload type of the H.264 packets it holds
    std::optional<uint64_t> highest;  // receive side, for NACK
    uint32_t packets_sent = 0, octets_sent = 0, last_rtp_time = 0;
    struct Received {
      uint64_t base = 0, highest = 0, received = 0, expected_prior = 0, received_prior = 0;
      uint32_t last_sr = 0;  // middle 32 bits of the latest sender report's NTP time
      Clock::time_point last_sr_at{};
    };
    std::map<uint32_t, Received> received;  // per remote media ssrc, at most 8
    // The stream the last packet came on, so that the next of it needs no look-up.
    struct LastStream {
      uint32_t ssrc = 0;
      bool rtx = false;
      Received* received = nullptr;
    };
    std::optional<LastStream> last_stream;
  };
  Peer() = default;
  Sdp local_description(bool offer, const std::vector<Line*>& lines) const;
  Status apply_remote(const Sdp& sdp, bool is_offer);
  Line& new_line(std::string mid, MediaKind kind);
  size_t header_room(std::string_view mid) const;
  void set_extension_ids(ExtensionIds ids);
  Line* line(std::string_view mid);
  const Line* line(std::string_view mid) const;
  static const SdpCodec* find_codec(const Line& l, int payload_type);
  static void index_codecs(Line& l);
  bool writes(const Line& l) const;
  Line* line_of_ssrc(uint32_t ssrc);
  void emit(PeerEvent e) { events_.push_back(std::move(e)); }
  void send(const Address& to, std::vector<uint8_t> bytes) { datagrams_.push_back({to, std::move(bytes)}); }
  void send_rtcp(std::vector<uint8_t> plain);
  bool can_send() const { return srtp_out_ && ice_->selected(); }
  // A packet (header, payload, room for the tag behind) protected in place and queued.
  void protect_and_send(std::vector<uint8_t> packet, uint64_t transport_seq);
  void remember(Line& l, const RtpHeader& h, std::span<const uint8_t> payload);
  // A paced packet leaving: `buffer` holds its payload after `room` bytes (its header goes
  // there when the room fits) and is sent itself or copied into a new packet.
  void send_paced(Line& l, const RtpHeader& h, std::vector<uint8_t>& buffer, size_t room, bool keep);
  void release_paced();
  void on_rtp(std::span<const uint8_t> d, Clock::time_point now);
  void on_rtcp(std::span<const uint8_t> d);
  void start_dtls(Clock::time_point now);
  void send_reports();
  void finish_compound(std::vector<uint8_t>& compound) const;
  void on_report_blocks(const std::vector<ReportBlock>& blocks);
  void report_estimate();
  Status write_one(Line& l, RtpHeader h, std::span<const uint8_t> payload, uint16_t seq);
  void send_feedback();
  void flush_ice();
  void flush_dtls();

  PeerConfig config_;
  std::shared_ptr<DtlsCertificate> cert_;
  std::unique_ptr<IceAgent> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SrtpSession> srtp_out_, srtp_in_;
  std::string remote_fingerprint_, remote_setup_;
  std::vector<std::unique_ptr<Line>> lines_;
  std::vector<Address> local_candidates_;
  IceState reported_ice_ = IceState::New;
  uint64_t session_id_ = 0, version_ = 0;
  ExtensionIds ext_;
  std::string cname_;  // of every stream of ours, in the SDP and the RTCP
  std::optional<uint64_t> pending_version_;
  SendEstimator estimator_{2'000'000, 2'500'000};
  Pacer pacer_{2'000'000};
  RtxBudget rtx_budget_;
  uint64_t reported_estimate_ = 0;
  Clock::time_point next_report_{};
  uint64_t reports_sent_ = 0, reports_received_ = 0;
  int next_mid_ = 0;
  // Transport-wide sequence numbers: ours on every packet sent, theirs with arrival times
  // until the next feedback; the feedback we get back feeds the estimator.
  uint64_t twcc_seq_ = 0;  // the wire carries its low 16 bits
  SeqUnwrapper twcc_unwrap_;
  std::deque<std::pair<uint64_t, Clock::time_point>> twcc_arrived_;  // by number
  std::optional<uint64_t> twcc_next_;
  uint8_t twcc_count_ = 0;
  uint32_t twcc_media_ssrc_ = 0;
  Clock::time_point start_{}, next_feedback_{};
  uint64_t feedback_sent_ = 0, feedback_received_ = 0;
  void die(std::string why) {
    if (!dead_) failure_ = std::move(why);
    dead_ = true;
  }

  bool connected_ = false, dead_ = false, dtls_client_ = false;
  std::string failure_;
  Clock::time_point now_{};
  std::deque<PeerEvent> events_;
  std::deque<OutTransmit> datagrams_;
  std::vector<uint8_t> rx_;  // the datagram being unprotected, its room kept
  std::vector<std::vector<uint8_t>> payloads_;  // one picture's packets being written
  std::vector<AccessUnit> units_;  // what the depacketiser just completed
};

}  // namespace webrtc
