#include "webrtc/peer.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

#include "base/overload.hpp"
#include "webrtc/codecs.hpp"
#include "webrtc/rtcp.hpp"
#include "webrtc/udp.hpp"

namespace webrtc {
namespace {

constexpr size_t kHistory = 1024;  // sent video packets kept for retransmission
constexpr size_t kMaxNack = 64;
constexpr auto kReportInterval = std::chrono::seconds(1);
constexpr auto kFeedbackInterval = std::chrono::milliseconds(100);
constexpr size_t kMaxArrivals = 2048;  // transport-wide arrivals waiting for feedback
constexpr uint64_t kMaxFeedbackSpan = 1000;
constexpr size_t kUdpIpOverhead = 28;  // what the estimator counts beside the datagram
// The longest a picture may wait in the pacer behind those before it. Dropping a coded
// picture costs a keyframe, several times its size, and with a short bound one large
// picture made the next ones drop and ask for keyframes in turn. The meeting client holds
// pictures back before coding them while video waits here, so its queue stays well short
// of this; a relay, which cannot, drops only for a receiver whose path is far behind.
constexpr auto kPacedDelay = std::chrono::milliseconds(500);

uint64_t ntp_of(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = uint64_t(ns / 1'000'000'000), frac = uint64_t(ns % 1'000'000'000);
  return secs << 32 | (frac << 32) / 1'000'000'000;
}

template <class T>
T random_value() {
  T v{};
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string random_text(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> b(n);
  RAND_bytes(b.data(), int(n));
  std::string s;
  for (auto c : b) s += alphabet[c % 64];
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string fmtp_value(const std::string& fmtp, const std::string& key) {
  auto pos = fmtp.find(key + "=");
  if (pos == std::string::npos) return {};
  auto end = fmtp.find(';', pos);
  return lower(fmtp.substr(pos + key.size() + 1, end == std::string::npos ? end : end - pos - key.size() - 1));
}

bool same_codec(const SdpCodec& a, const SdpCodec& b) {
  if (lower(a.name) != lower(b.name) || a.clock_rate != b.clock_rate) return false;
  if (lower(a.name) == "h264") {
    // The profile must agree, the level need not (level-asymmetry-allowed); a side that
    // leaves profile-level-id out (webrtcbin's answers do) takes the other's.
    auto pa = fmtp_value(a.fmtp, "profile-level-id").substr(0, 4), pb = fmtp_value(b.fmtp, "profile-level-id").substr(0, 4);
    return h264_packetization_mode(a) == h264_packetization_mode(b) && (pa.empty() || pb.empty() || pa == pb);
  }
  return true;
}

std::string ip_text(const Address& a) {
  return std::to_string(a.ip[0]) + "." + std::to_string(a.ip[1]) + "." + std::to_string(a.ip[2]) + "." +
         std::to_string(a.ip[3]);
}

}  // namespace

std::string ChangeSet::add_media(MediaKind kind, Direction direction) {
  // Mids the other side chose stay theirs.
  while (peer_.line(std::to_string(peer_.next_mid_))) ++peer_.next_mid_;
  std::string mid = peer_.new_line(std::to_string(peer_.next_mid_++), kind).mid;
  peer_.line(mid)->direction = direction;
  adds_.push_back({kind, direction});
  mids_.push_back(mid);
  return mid;
}

Status ChangeSet::set_direction(const std::string& mid, Direction direction) {
  auto* l = peer_.line(mid);
  if (!l) return base::fail("no m-line \"" + mid + "\"");
  l->direction = direction;
  ++changed_;
  return base::ok();
}

std::optional<std::pair<Sdp, PendingOffer>> ChangeSet::apply() {
  if (adds_.empty() && changed_ == 0) return std::nullopt;
  std::vector<Peer::Line*> all;
  for (auto& l : peer_.lines_) all.push_back(l.get());
  peer_.pending_version_ = ++peer_.version_;
  return std::pair{peer_.local_description(true, all), PendingOffer{peer_.version_}};
}

Result<std::unique_ptr<Peer>> Peer::create(PeerConfig config, Clock::time_point now) {
  if (auto s = install_crypto_provider(); !s) return std::unexpected(s.error());
  auto cert = DtlsCertificate::generate();
  if (!cert) return std::unexpected(cert.error());
  std::unique_ptr<Peer> p(new Peer());
  p->config_ = std::move(config);
  if (p->config_.audio_codecs.empty()) p->config_.audio_codecs = default_codecs(MediaKind::Audio);
  if (p->config_.video_codecs.empty()) p->config_.video_codecs = default_codecs(MediaKind::Video);
  p->cert_ = *cert;
  p->ice_ = std::make_unique<IceAgent>(p->config_.role, random_text(8), random_text(24), random_value<uint64_t>(),
                                       now, p->config_.ice_timing);
  p->session_id_ = random_value<uint64_t>() >> 2;
  p->estimator_ = SendEstimator(p->config_.initial_bitrate, 2'500'000);
  p->pacer_ = Pacer(p->estimator_.value(), kPacedDelay);
  p->now_ = now;
  p->start_ = now;
  p->twcc_seq_ = random_value<uint16_t>();
  return p;
}

Peer::~Peer() = default;

Status Peer::add_local_candidate(const Address& a) {
  auto ip = a.ip;
  bool zero = ip == std::array<uint8_t, 4>{0, 0, 0, 0};
  if (zero || ip[0] == 127 || (ip[0] == 169 && ip[1] == 254) || ip[0] >= 224 || a.port == 0)
    return base::fail("address not usable as a candidate: " + a.text());
  if (std::find(local_candidates_.begin(), local_candidates_.end(), a) == local_candidates_.end())
    local_candidates_.push_back(a);
  return base::ok();
}

Peer::Line& Peer::new_line(std::string mid, MediaKind kind) {
  auto l = std::make_unique<Line>();
  l->mid = std::move(mid);
  l->kind = kind;
  l->offered = kind == MediaKind::Audio ? config_.audio_codecs : config_.video_codecs;
  l->ssrc = random_value<uint32_t>() | 1;
  l->rtx_ssrc = kind == MediaKind::Video ? (random_value<uint32_t>() | 1) : 0;
  l->seq = random_value<uint16_t>() & 0x7FFF;
  if (kind == MediaKind::Video) l->depack = std::make_unique<H264Depacketizer>();
  lines_.push_back(std::move(l));
  return *lines_.back();
}

Peer::Line* Peer::line(const std::string& mid) {
  for (auto& l : lines_)
    if (l->mid == mid) return l.get();
  return nullptr;
}
const Peer::Line* Peer::line(const std::string& mid) const { return const_cast<Peer*>(this)->line(mid); }

Peer::Line* Peer::line_of_ssrc(uint32_t ssrc) {
  for (auto& l : lines_)
    if (l->ssrc == ssrc || l->rtx_ssrc == ssrc || l->remote_ssrcs.count(ssrc)) return l.get();
  return nullptr;
}

Sdp Peer::local_description(bool offer, const std::vector<Line*>& lines) const {
  Sdp s;
  s.session_id = session_id_;
  s.session_version = version_;
  // Credentials, fingerprint and role on every m-line, as JSEP writes them (some peers read
  // them only there).
  std::string setup;
  if (dtls_)
    setup = dtls_client_ ? "active" : "passive";
  else if (offer)
    setup = "actpass";
  else
    setup = remote_setup_ == "active" ? "passive" : "active";
  for (auto* l : lines) {
    SdpMedia m;
    m.ice_ufrag = ice_->local_ufrag();
    m.ice_pwd = ice_->local_pwd();
    m.fingerprint = cert_->fingerprint();
    m.setup = setup;
    m.kind = l->kind;
    m.mid = l->mid;
    m.direction = l->direction;
    m.codecs = offer ? l->offered : l->negotiated;
    if (!offer && m.codecs.empty()) m.port = 0;  // refused m-line
    m.extmaps = default_extmaps(l->kind);
    m.ssrcs = {l->ssrc};
    if (l->rtx_ssrc) {
      m.ssrcs.push_back(l->rtx_ssrc);
      m.rtx_ssrc = l->rtx_ssrc;
    }
    m.cname = "ondara";
    for (const auto& c : local_candidates_)
      m.candidates.push_back(SdpCandidate{"1", 1, "udp", IceAgent::priority(126), ip_text(c), c.port, "host"});
    s.bundle.push_back(l->mid);
    s.media.push_back(std::move(m));
  }
  return s;
}

Status Peer::apply_remote(const Sdp& sdp) {
  if (sdp.media.empty()) return base::fail("no media in the remote description");
  const auto& first = sdp.media.front();
  std::string ufrag = sdp.ufrag(first), pwd = sdp.pwd(first), fp = sdp.fingerprint_of(first), setup = sdp.setup_of(first);
  if (ufrag.empty() || pwd.empty()) return base::fail("the remote description has no ICE credentials");
  if (fp.empty()) return base::fail("the remote description has no DTLS fingerprint");
  if (dtls_ && lower(fp) != lower(remote_fingerprint_)) return base::fail("the remote DTLS fingerprint changed");
  remote_fingerprint_ = fp;
  remote_setup_ = setup;
  ice_->set_remote_credentials(ufrag, pwd);
  for (const auto& m : sdp.media) {
    for (const auto& c : m.candidates) {
      if (c.protocol != "udp" || c.component != 1) continue;
      if (auto a = parse_ipv4(c.address, c.port)) ice_->add_remote_candidate(*a, c.priority);
    }
    if (auto* l = line(m.mid)) {
      for (size_t i = 0; i < m.ssrcs.size(); ++i) l->remote_ssrcs[m.ssrcs[i]] = m.rtx_ssrc && *m.rtx_ssrc == m.ssrcs[i];
    }
  }
  if (!dtls_) {
    // The answerer to "actpass" becomes the DTLS client; "active" on the other side makes us the server.
    dtls_client_ = setup != "active";
    auto t = DtlsTransport::create(cert_, dtls_client_ ? DtlsTransport::Role::Client : DtlsTransport::Role::Server, fp,
                                   config_.srtp_profiles);
    if (!t) return std::unexpected(t.error());
    dtls_ = std::move(*t);
  }
  return base::ok();
}

Status Peer::accept_answer(const PendingOffer& pending, const Sdp& answer) {
  if (!pending_version_ || pending.version != *pending_version_) return base::fail("the answer is for another offer");
  for (const auto& m : answer.media) {
    auto* l = line(m.mid);
    if (!l) return base::fail("the answer has an m-line that was not offered: \"" + m.mid + "\"");
    l->negotiated.clear();
    if (!m.refused())
      for (const auto& ours : l->offered)
        for (const auto& theirs : m.codecs)
          if (ours.payload_type == theirs.payload_type && same_codec(ours, theirs)) {
            auto c = ours;
            c.rtx_payload_type = theirs.rtx_payload_type;
            l->negotiated.push_back(c);
          }
    l->negotiated_done = true;
  }
  if (auto s = apply_remote(answer); !s) return s;
  pending_version_.reset();
  return base::ok();
}

Result<Sdp> Peer::accept_offer(const Sdp& offer) {
  std::vector<Line*> lines;
  for (const auto& m : offer.media) {
    if (m.mid.empty()) return base::fail("an offered m-line has no mid");
    auto* l = line(m.mid);
    if (l && l->kind != m.kind) return base::fail("m-line \"" + m.mid + "\" changed its kind");
    if (!l) {
      if (lines_.size() >= kMaxMediaSections) return base::fail("too many m-lines");
      l = &new_line(m.mid, m.kind);
    }
    l->direction = reverse(m.direction);
    l->negotiated.clear();
    if (!m.refused())
      for (const auto& theirs : m.codecs)
        for (const auto& ours : l->offered)
          if (same_codec(ours, theirs)) {
            auto c = theirs;  // the offerer's numbers
            c.feedback = ours.feedback;
            if (!ours.rtx_payload_type) c.rtx_payload_type.reset();
            l->negotiated.push_back(c);
            break;
          }
    l->negotiated_done = true;
    lines.push_back(l);
  }
  if (auto s = apply_remote(offer); !s) return std::unexpected(s.error());
  ++version_;
  return local_description(false, lines);
}

void Peer::flush_ice() {
  for (auto& o : ice_->take_outgoing()) send(o.to, std::move(o.bytes));
  if (ice_->state() != reported_ice_) {
    reported_ice_ = ice_->state();
    emit(EvIceState{reported_ice_});
    if (reported_ice_ == IceState::Failed) die("ICE failed: no working path or consent lost");
  }
}

void Peer::flush_dtls() {
  if (!dtls_) return;
  auto to = ice_->selected();
  for (auto& d : dtls_->take_outgoing())
    if (to) send(*to, std::move(d));
  if (dtls_->failed()) {
    die(dtls_->error());
    return;
  }
  if (dtls_->connected() && !srtp_out_) {
    const auto& k = *dtls_->keys();
    auto out = SrtpSession::create(k.profile, k.local, SrtpSession::Direction::Outbound);
    auto in = SrtpSession::create(k.profile, k.remote, SrtpSession::Direction::Inbound);
    if (!out || !in) {
      die("SRTP: " + (out ? in.error() : out.error()).text());
      return;
    }
    srtp_out_ = std::move(*out);
    srtp_in_ = std::move(*in);
    connected_ = true;
    next_report_ = now_ + kReportInterval;
    next_feedback_ = now_ + kFeedbackInterval;
    // The starting estimate first: whoever sees "connected" also sees a send rate.
    reported_estimate_ = estimator_.value();
    pacer_.set_rate(reported_estimate_);
    emit(EvEgressBitrate{double(reported_estimate_)});
    emit(EvConnected{});
  }
}

void Peer::start_dtls(Clock::time_point now) {
  if (dtls_ && ice_->selected()) dtls_->start(now);
}

void Peer::handle_input(std::span<const uint8_t> d, const Address& from, Clock::time_point now) {
  now_ = now;
  if (dead_) return;
  switch (classify(d)) {
    case DatagramKind::Stun:
      ice_->receive(d, from, now);
      flush_ice();
      start_dtls(now);
      flush_dtls();
      break;
    case DatagramKind::Dtls:
      if (dtls_) {
        dtls_->receive(d, now);
        flush_dtls();
      }
      break;
    case DatagramKind::Rtp:
      if (srtp_in_) {
        std::vector<uint8_t> p(d.begin(), d.end());
        if (srtp_in_->unprotect_rtp(p)) on_rtp(p, now);
      }
      break;
    case DatagramKind::Rtcp:
      if (srtp_in_) {
        std::vector<uint8_t> p(d.begin(), d.end());
        if (srtp_in_->unprotect_rtcp(p)) on_rtcp(p);
      }
      break;
    case DatagramKind::Unknown: break;
  }
}

void Peer::handle_timeout(Clock::time_point now) {
  now_ = now;
  if (dead_) return;
  ice_->tick(now);
  flush_ice();
  start_dtls(now);
  if (dtls_) dtls_->handle_timeout(now);
  flush_dtls();
  if (connected_ && now >= next_report_) {
    next_report_ = now + kReportInterval;
    send_reports();
  }
  if (connected_ && now >= next_feedback_) {
    next_feedback_ = now + kFeedbackInterval;
    send_feedback();
  }
  for (auto& l : lines_)
    if (l->depack)
      for (auto& au : l->depack->poll(now))
        emit(MediaData{l->mid, l->depack_pt, au.first_seq, au.last_seq, au.timestamp, std::move(au.data)});
  release_paced();
}

PeerOutput Peer::poll_output() {
  release_paced();
  if (!events_.empty()) {
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  if (!datagrams_.empty()) {
    auto d = std::move(datagrams_.front());
    datagrams_.pop_front();
    return d;
  }
  auto t = std::min(ice_->next_timeout(), now_ + std::chrono::milliseconds(50));
  if (connected_) t = std::min({t, next_report_, next_feedback_});
  if (dtls_ && dtls_->next_timeout()) t = std::min(t, *dtls_->next_timeout());
  if (auto paced = pacer_.next_send(now_)) t = std::min(t, *paced);
  return OutTimeout{std::max(t, now_)};
}

bool Peer::has_writer(const std::string& mid) const {
  auto* l = line(mid);
  return connected_ && l && !l->negotiated.empty() && (l->direction == Direction::SendRecv || l->direction == Direction::SendOnly);
}

void Peer::send_rtp(Line& l, std::vector<uint8_t> plain, bool keep, uint64_t transport_seq) {
  auto to = ice_->selected();
  if (!to || !srtp_out_) return;
  if (keep) {
    l.history.push_back({uint16_t(plain[2] << 8 | plain[3]), plain, {}});
    if (l.history.size() > kHistory) l.history.pop_front();
  }
  if (!srtp_out_->protect_rtp(plain)) return;
  estimator_.on_sent(transport_seq, plain.size() + kUdpIpOverhead, now_);
  send(*to, std::move(plain));
}

void Peer::send_rtcp(std::vector<uint8_t> plain) {
  auto to = ice_->selected();
  if (!to || !srtp_out_) return;
  if (!srtp_out_->protect_rtcp(plain)) return;
  pacer_.on_unpaced(plain.size() + Pacer::kOverhead, now_);
  send(*to, std::move(plain));
}

void Peer::release_paced() {
  if (!connected_) return;
  while (auto p = pacer_.pop(now_)) {
    auto* l = line(p->mid);
    if (!l) continue;
    auto t = stamp(p->header);
    send_rtp(*l, build_rtp(p->header, p->payload), p->keep, t);
  }
}

Status Peer::write(const std::string& mid, int pt, uint32_t rtp_time, std::span<const uint8_t> payload) {
  auto* l = line(mid);
  if (!l || !has_writer(mid)) return base::fail("no writer for m-line \"" + mid + "\"");
  if (!connected_) return base::fail("not connected yet");
  auto c = codec(mid, pt);
  if (!c) return base::fail("payload type " + std::to_string(pt) + " not negotiated");
  RtpHeader h;
  h.payload_type = uint8_t(pt);
  h.timestamp = rtp_time;
  h.ssrc = l->ssrc;
  h.extensions = {{kExtMid, std::vector<uint8_t>(mid.begin(), mid.end())}};
  if (l->kind == MediaKind::Audio) return write_one(*l, h, payload, l->seq);
  std::vector<std::vector<uint8_t>> payloads;
  bool keyframe = false;
  if (lower(c->name) == "h264") {
    auto mode = h264_packetization_mode(*c) == 1 ? H264Mode::NonInterleaved : H264Mode::SingleNal;
    auto packets = packetize_h264(payload, config_.max_payload, mode);
    if (!packets) return std::unexpected(packets.error());
    payloads = std::move(*packets);
    keyframe = h264_has_keyframe(payload);
  } else {
    if (payload.size() > config_.max_payload) return base::fail("frame larger than one packet");
    payloads.emplace_back(payload.begin(), payload.end());
  }
  // Sequence numbers only for a picture the pacer takes: a dropped one leaves no hole
  // for the receiver to wait for.
  std::vector<PacedPacket> paced;
  uint16_t seq = l->seq;
  uint32_t octets = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    h.seq = seq++;
    h.marker = lower(c->name) == "h264" && i + 1 == payloads.size();
    octets += uint32_t(payloads[i].size());
    paced.push_back(PacedPacket{mid, h, std::move(payloads[i]), true});
  }
  auto admit = pacer_.push_picture(mid, keyframe, std::move(paced), now_);
  if (admit == Pacer::Admit::Queued) {
    l->seq = seq;
    l->packets_sent += uint32_t(payloads.size());
    l->octets_sent += octets;
    l->last_rtp_time = rtp_time;
  } else if (admit == Pacer::Admit::DroppedAskKeyframe) {
    emit(EvKeyframeRequest{mid});
  }
  release_paced();
  return base::ok();
}

Status Peer::write_one(Line& l, const RtpHeader& base, std::span<const uint8_t> payload, uint16_t seq) {
  if (payload.size() > config_.max_payload) return base::fail("frame larger than one packet");
  RtpHeader h = base;
  h.seq = seq;
  if (int16_t(uint16_t(seq - l.seq)) >= 0) {
    // The newest packet of the line (a late one keeps the sender report's time where it is).
    l.seq = uint16_t(seq + 1);
    l.last_rtp_time = h.timestamp;
  }
  auto t = stamp(h);
  ++l.packets_sent;
  l.octets_sent += uint32_t(payload.size());
  auto plain = build_rtp(h, payload);
  // Voice and forwarded lines leave at once; their bytes still count against the path.
  pacer_.on_unpaced(plain.size() + Pacer::kOverhead, now_);
  send_rtp(l, std::move(plain), l.kind == MediaKind::Video, t);
  return base::ok();
}

Status Peer::write_numbered(const std::string& mid, int pt, uint32_t rtp_time, std::span<const uint8_t> payload,
                            uint16_t seq) {
  auto* l = line(mid);
  if (!l || !has_writer(mid)) return base::fail("no writer for m-line \"" + mid + "\"");
  auto c = codec(mid, pt);
  if (!c) return base::fail("payload type " + std::to_string(pt) + " not negotiated");
  if (lower(c->name) == "h264") return base::fail("H.264 is packetised by the line itself");
  RtpHeader h;
  h.payload_type = uint8_t(pt);
  h.timestamp = rtp_time;
  h.ssrc = l->ssrc;
  h.extensions = {{kExtMid, std::vector<uint8_t>(mid.begin(), mid.end())}};
  return write_one(*l, h, payload, seq);
}

uint16_t Peer::next_seq(const std::string& mid) const {
  auto* l = line(mid);
  return l ? l->seq : 0;
}

void Peer::request_keyframe(const std::string& mid) {
  auto* l = line(mid);
  if (!l) return;
  for (auto [ssrc, rtx] : l->remote_ssrcs)
    if (!rtx) {
      std::vector<uint8_t> p;
      append_rtcp(p, Pli{l->ssrc, ssrc});
      send_rtcp(std::move(p));
      return;
    }
}

void Peer::on_rtp(std::vector<uint8_t>& d, Clock::time_point now) {
  auto pkt = parse_rtp(d);
  if (!pkt) return;
  auto& h = pkt->header;
  Line* l = nullptr;
  if (auto* e = h.extension(kExtMid)) l = line(std::string(e->data.begin(), e->data.end()));
  if (!l) l = line_of_ssrc(h.ssrc);
  if (!l || l->negotiated.empty()) return;
  if (auto* e = h.extension(kExtTransportSeq); e && e->data.size() == 2) {
    uint64_t t = twcc_unwrap_.unwrap(uint16_t(e->data[0] << 8 | e->data[1]));
    if (!twcc_next_ || t >= *twcc_next_) twcc_arrived_.emplace(t, now);
    if (twcc_arrived_.size() > kMaxArrivals) twcc_arrived_.erase(twcc_arrived_.begin());
    if (!twcc_media_ssrc_) twcc_media_ssrc_ = h.ssrc;
  }
  // A retransmission: the original sequence number leads the payload.
  std::span<const uint8_t> payload = pkt->payload;
  int pt = h.payload_type;
  uint16_t seq = h.seq;
  bool is_rtx = false;
  for (const auto& c : l->negotiated)
    if (c.rtx_payload_type && *c.rtx_payload_type == pt) {
      if (payload.size() < 2) return;
      seq = uint16_t(payload[0] << 8 | payload[1]);
      payload = payload.subspan(2);
      pt = c.payload_type;
      is_rtx = true;
    }
  auto c = codec(l->mid, pt);
  if (!c) return;
  if (l->remote_ssrcs.size() < 8) l->remote_ssrcs.emplace(h.ssrc, is_rtx);
  uint64_t ext = l->unwrap.unwrap(seq);
  if (!is_rtx && (l->received.count(h.ssrc) || l->received.size() < 8)) {
    auto [it, fresh] = l->received.try_emplace(h.ssrc);
    auto& r = it->second;
    if (fresh) r.base = r.highest = ext;
    r.highest = std::max(r.highest, ext);
    ++r.received;
  }
  if (l->kind == MediaKind::Video && l->depack) {
    if (l->highest && ext > *l->highest + 1 && !is_rtx) {
      std::vector<uint16_t> lost;
      for (uint64_t s = *l->highest + 1; s < ext && lost.size() < kMaxNack; ++s) lost.push_back(uint16_t(s));
      uint32_t media = h.ssrc;
      std::vector<uint8_t> p;
      append_rtcp(p, Nack{l->ssrc, media, lost});
      send_rtcp(std::move(p));
    }
    if (!l->highest || ext > *l->highest) l->highest = ext;
    if (lower(c->name) == "h264") {
      l->depack_pt = pt;
      for (auto& au : l->depack->push(ext, h.timestamp, h.marker, payload, now))
        emit(MediaData{l->mid, pt, au.first_seq, au.last_seq, au.timestamp, std::move(au.data)});
      return;
    }
    // The other codecs' framing is theirs: each payload goes on as it came, under its payload type.
  }
  emit(MediaData{l->mid, pt, ext, ext, h.timestamp, std::vector<uint8_t>(payload.begin(), payload.end())});
}

void Peer::on_rtcp(std::vector<uint8_t>& d) {
  auto packets = parse_rtcp(d);
  if (!packets) return;
  for (const auto& p : *packets) {
    std::visit(base::Overload{
                   [&](const Pli& x) {
                     if (auto* l = line_of_ssrc(x.media_ssrc)) emit(EvKeyframeRequest{l->mid});
                   },
                   [&](const Fir& x) {
                     if (auto* l = line_of_ssrc(x.media_ssrc)) emit(EvKeyframeRequest{l->mid});
                   },
                   [&](const Nack& x) {
                     auto* l = line_of_ssrc(x.media_ssrc);
                     if (!l || !l->rtx_ssrc || l->history.empty()) return;
                     auto find = [l](uint16_t s) -> Line::Sent* {
                       // Sent in order: the position follows from the distance to the oldest.
                       size_t at = uint16_t(s - l->history.front().seq);
                       if (at < l->history.size() && l->history[at].seq == s) return &l->history[at];
                       for (auto& e : l->history)
                         if (e.seq == s) return &e;
                       return nullptr;
                     };
                     auto held = [&find](uint16_t s) -> RtxMark* {
                       auto* e = find(s);
                       return e ? &e->rtx : nullptr;
                     };
                     for (uint16_t s : rtx_budget_.pick(x.seqs, held, now_)) {
                       auto* sent = find(s);
                       auto orig = parse_rtp(sent->plain);
                       if (!orig) continue;
                       auto c = codec(l->mid, orig->header.payload_type);
                       if (!c || !c->rtx_payload_type) continue;
                       RtpHeader h = orig->header;
                       h.payload_type = uint8_t(*c->rtx_payload_type);
                       h.ssrc = l->rtx_ssrc;
                       h.seq = l->rtx_seq++;
                       pacer_.push_retransmission(PacedPacket{l->mid, h, rtx_payload(s, orig->payload), false});
                     }
                   },
                   [&](const TransportFeedback& x) {
                     ++feedback_received_;
                     estimator_.on_feedback(x, now_);
                     report_estimate();
                   },
                   [&](const Remb& x) {
                     estimator_.on_remb(x.bitrate);
                     report_estimate();
                   },
                   [&](const SenderReport& x) {
                     ++reports_received_;
                     if (auto* l = line_of_ssrc(x.ssrc))
                       if (auto it = l->received.find(x.ssrc); it != l->received.end()) {
                         it->second.last_sr = uint32_t(x.ntp >> 16);
                         it->second.last_sr_at = now_;
                       }
                     on_report_blocks(x.reports);
                   },
                   [&](const ReceiverReport& x) {
                     ++reports_received_;
                     on_report_blocks(x.reports);
                   },
                   [](const auto&) {},
               },
               p);
  }
}

void Peer::report_estimate() {
  uint64_t v = estimator_.value();
  pacer_.set_rate(v);
  if (v == reported_estimate_) return;
  reported_estimate_ = v;
  emit(EvEgressBitrate{double(v)});
}

void Peer::on_report_blocks(const std::vector<ReportBlock>& blocks) {
  for (const auto& b : blocks) {
    bool ours = false;
    for (auto& l : lines_) ours = ours || l->ssrc == b.ssrc;
    if (!ours) continue;
    if (b.last_sr) {
      // Round trip: now minus our report's time minus the time it waited at the other side.
      uint32_t units = uint32_t(ntp_of(now_) >> 16) - b.last_sr - b.delay_since_last_sr;
      if (units < 10u * 65536) estimator_.set_rtt(std::chrono::microseconds(uint64_t(units) * 1'000'000 / 65536));
    }
    estimator_.on_loss(b.fraction_lost, now_);
    report_estimate();
  }
}

uint64_t Peer::stamp(RtpHeader& h) {
  uint64_t seq = twcc_seq_++;
  std::vector<uint8_t> v{uint8_t(seq >> 8), uint8_t(seq)};
  for (auto& e : h.extensions)
    if (e.id == kExtTransportSeq) {
      e.data = std::move(v);
      return seq;
    }
  h.extensions.push_back({kExtTransportSeq, std::move(v)});
  return seq;
}

void Peer::send_feedback() {
  if (twcc_arrived_.empty() || lines_.empty()) return;
  uint64_t last = twcc_arrived_.rbegin()->first;
  uint64_t base = twcc_arrived_.begin()->first;
  if (last - base >= kMaxFeedbackSpan) base = last - kMaxFeedbackSpan + 1;
  TransportFeedback fb;
  fb.sender_ssrc = lines_.front()->ssrc;
  fb.media_ssrc = twcc_media_ssrc_;
  fb.base_seq = uint16_t(base);
  fb.feedback_count = twcc_count_++;
  auto first = twcc_arrived_.lower_bound(base)->second;
  auto units = std::chrono::duration_cast<std::chrono::milliseconds>(first - start_).count() / 64;
  fb.reference_time = uint32_t(units) & 0xFFFFFF;
  auto prev = start_ + std::chrono::milliseconds(units * 64);
  for (uint64_t s = base; s <= last; ++s) {
    auto it = twcc_arrived_.find(s);
    if (it == twcc_arrived_.end()) {
      fb.deltas.push_back(std::nullopt);
      continue;
    }
    auto quarter_ms = std::chrono::duration_cast<std::chrono::microseconds>(it->second - prev).count() / 250;
    fb.deltas.push_back(int16_t(std::clamp<int64_t>(quarter_ms, INT16_MIN, INT16_MAX)));
    prev += std::chrono::microseconds(int64_t(*fb.deltas.back()) * 250);
  }
  twcc_arrived_.clear();
  twcc_next_ = last + 1;
  std::vector<uint8_t> p;
  append_rtcp(p, fb);
  send_rtcp(std::move(p));
  ++feedback_sent_;
}

void Peer::send_reports() {
  // One compound a second: a sender report for each line that sent, a receiver report
  // for the others, each with a block per remote stream the line receives.
  std::vector<uint8_t> compound;
  for (auto& l : lines_) {
    std::vector<ReportBlock> blocks;
    for (auto& [ssrc, r] : l->received) {
      uint64_t expected = r.highest - r.base + 1;
      int64_t interval_expected = int64_t(expected - r.expected_prior);
      int64_t interval_lost = interval_expected - int64_t(r.received - r.received_prior);
      r.expected_prior = expected;
      r.received_prior = r.received;
      ReportBlock b;
      b.ssrc = ssrc;
      b.fraction_lost = interval_expected <= 0 || interval_lost <= 0
                            ? 0
                            : uint8_t(std::min<int64_t>(255, (interval_lost << 8) / interval_expected));
      b.cumulative_lost = int32_t(std::clamp<int64_t>(int64_t(expected) - int64_t(r.received), 0, 0x7FFFFF));
      b.highest_seq = uint32_t(r.highest);
      if (r.last_sr) {
        b.last_sr = r.last_sr;
        auto since = std::chrono::duration_cast<std::chrono::microseconds>(now_ - r.last_sr_at).count();
        b.delay_since_last_sr = uint32_t(uint64_t(since) * 65536 / 1'000'000);
      }
      blocks.push_back(b);
    }
    if (l->packets_sent)
      append_rtcp(compound, SenderReport{l->ssrc, ntp_of(now_), l->last_rtp_time, l->packets_sent, l->octets_sent,
                                         std::move(blocks)});
    else if (!blocks.empty())
      append_rtcp(compound, ReceiverReport{l->ssrc, std::move(blocks)});
    if (compound.size() > 1000) {
      send_rtcp(std::move(compound));
      compound.clear();
      ++reports_sent_;
    }
  }
  if (!compound.empty()) {
    send_rtcp(std::move(compound));
    ++reports_sent_;
  }
}

std::vector<int> Peer::payload_types(const std::string& mid) const {
  std::vector<int> out;
  if (auto* l = line(mid))
    for (const auto& c : l->negotiated) out.push_back(c.payload_type);
  return out;
}

std::optional<SdpCodec> Peer::codec(const std::string& mid, int pt) const {
  if (auto* l = line(mid))
    for (const auto& c : l->negotiated)
      if (c.payload_type == pt) return c;
  return std::nullopt;
}

std::optional<MediaKind> Peer::kind(const std::string& mid) const {
  if (auto* l = line(mid)) return l->kind;
  return std::nullopt;
}

std::optional<SrtpProfile> Peer::srtp_profile() const {
  if (dtls_ && dtls_->keys()) return dtls_->keys()->profile;
  return std::nullopt;
}

}  // namespace webrtc
