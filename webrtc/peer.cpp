/*
 * Runs one peer connection over a single transport: offers and answers become lines with agreed
 * codecs, ICE finds a path, DTLS runs over it, and its keys open SRTP for media both ways. The
 * caller feeds datagrams and time in and drains poll_output, which gives events first, then
 * datagrams, then the next deadline. now_ keeps the time of the latest input or timeout, and
 * sending, pacing and reports read it, so a write acts at that time. Pictures given to write pass
 * the pacer and stay in a history per line that answers NACKs; audio leaves at once.
 */
#include "webrtc/peer.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/overload.hpp"
#include "webrtc/codecs.hpp"
#include "webrtc/rtcp.hpp"
#include "webrtc/udp.hpp"

namespace webrtc {
namespace {

constexpr size_t kHistory = 1024;  // sent video packets kept for retransmission
// The history's index by sequence number: twice its length, so that the numbers it holds
// (sent in order, gaps only where a packet could not leave) rarely share an entry.
constexpr size_t kHistoryIndex = 2 * kHistory;
// The most sequence numbers one NACK of ours names; after a longer gap the first 64 are asked for.
constexpr size_t kMaxNack = 64;
constexpr auto kReportInterval = std::chrono::seconds(1);
constexpr auto kFeedbackInterval = std::chrono::milliseconds(100);
constexpr size_t kMaxArrivals = 2048;  // transport-wide arrivals waiting for feedback
// The most transport-wide numbers one feedback message covers, received and missing together.
constexpr uint64_t kMaxFeedbackSpan = 1000;
constexpr size_t kUdpIpOverhead = 28;  // what the estimator counts beside the datagram
// The longest a picture may wait in the pacer behind those before it. Dropping a coded
// picture costs a keyframe, several times its size, and with a short bound one large
// picture made the next ones drop and ask for keyframes in turn. The meeting client holds
// pictures back before coding them while video waits here, so its queue stays well short
// of this; a relay, which cannot, drops only for a receiver whose path is far behind.
constexpr auto kPacedDelay = std::chrono::milliseconds(500);

// Fixed point with 32 bits of seconds and 32 of fraction: 1.5 s becomes 1 << 32 | 0x80000000. The
// clock is the steady one, so the value is no calendar time; it serves for differences, as in
// on_report_blocks. The fraction stays below 2^30 before the shift, so the shift cannot overflow.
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

// The alphabet has 64 characters and 256 is a multiple of 64, so the remainder favours none of
// them. All of them are allowed in ICE fragments and passwords, which are made here.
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

// The value runs to the next semicolon or the end and comes back in lower case; a missing key
// gives an empty string. From "profile-level-id=42E01F;packetization-mode=1" the first key gives
// "42e01f".
std::string fmtp_value(const std::string& fmtp, const std::string& key) {
  auto pos = fmtp.find(key + "=");
  if (pos == std::string::npos) return {};
  auto end = fmtp.find(';', pos);
  return lower(fmtp.substr(pos + key.size() + 1, end == std::string::npos ? end : end - pos - key.size() - 1));
}

bool is_h264(const SdpCodec& c) {
  return c.name.size() == 4 && (c.name[0] | 0x20) == 'h' && std::string_view(c.name).substr(1) == "264";
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The extensions every packet of ours carries, under the ids negotiated (0: not negotiated,
// left out): its m-line's mid and its transport-wide number.
struct OwnExtensions {
  uint8_t twcc[2];
  std::array<RtpExtensionRef, 2> all;
  std::span<const RtpExtensionRef> refs;
  // The wire carries the low 16 bits of the counter, high byte first: 0x1234A goes out as 0x23,
  // 0x4A. The mid is referenced, not copied, so its text must outlive this record.
  OwnExtensions(std::string_view mid, uint64_t seq, ExtensionIds ids) : twcc{uint8_t(seq >> 8), uint8_t(seq)} {
    size_t n = 0;
    if (ids.mid) all[n++] = {ids.mid, bytes_of(mid)};
    if (ids.transport_seq) all[n++] = {ids.transport_seq, twcc};
    refs = std::span<const RtpExtensionRef>(all).first(n);
  }
  OwnExtensions(const OwnExtensions&) = delete;  // the references point into this record
  OwnExtensions& operator=(const OwnExtensions&) = delete;
};

const std::string kUriMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
const std::string kUriTransportSeq = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The ids a description gives the extensions we write; with BUNDLE one id means one
// extension on every line, so the first line naming an extension decides.
ExtensionIds extension_ids_of(const Sdp& sdp) {
  ExtensionIds ids{0, 0};
  for (const auto& m : sdp.media)
    for (const auto& e : m.extmaps) {
      // Ids are kept in one byte, where 0 means not negotiated, so a larger one is passed over
      // instead of being cut short.
      if (e.id > 255) continue;
      if (e.uri == kUriMid && !ids.mid) ids.mid = uint8_t(e.id);
      if (e.uri == kUriTransportSeq && !ids.transport_seq) ids.transport_seq = uint8_t(e.id);
    }
  if (ids.mid == ids.transport_seq) ids.transport_seq = 0;  // one id for two: the second is not ours
  return ids;
}

std::vector<SdpExtmap> extmaps_of(ExtensionIds ids) {
  std::vector<SdpExtmap> e;
  if (ids.transport_seq) e.push_back({ids.transport_seq, kUriTransportSeq});
  if (ids.mid) e.push_back({ids.mid, kUriMid});
  return e;
}

// Names compare without regard to case. H.264 must also agree in packetisation mode and profile,
// because one payload type stands for one combination of them.
bool same_codec(const SdpCodec& a, const SdpCodec& b) {
  if (lower(a.name) != lower(b.name) || a.clock_rate != b.clock_rate) return false;
  if (lower(a.name) == "h264")
    return h264_packetization_mode(a) == h264_packetization_mode(b) && h264_profiles_match(a, b);
  return true;
}

// The profile a profile-level-id names (RFC 6184, table 5: profile_idc and the
// constraint flags of profile-iop), as one of these or, for the rest, idc << 8 | iop.
enum : int { kConstrainedBaseline = 1, kBaseline, kMain, kExtended, kHigh, kConstrainedHigh };
std::optional<int> h264_profile(const std::string& fmtp) {
  auto v = fmtp_value(fmtp, "profile-level-id");
  if (v.empty()) return std::nullopt;
  unsigned value = 0;
  // A value that is not exactly six hex digits gives -1, which h264_profiles_match refuses. A
  // missing one gives nullopt instead, which it accepts.
  if (v.size() != 6 || std::from_chars(v.data(), v.data() + 6, value, 16).ptr != v.data() + 6) return -1;
  const unsigned idc = value >> 16, iop = (value >> 8) & 0xFF;
  struct Pattern {
    unsigned idc, mask, bits;
    int profile;
  };
  // A pattern fits when the idc is equal and the flag bits under the mask have the given values;
  // flags outside the mask are ignored. For "42e01f" the idc is 0x42 and the flags 0xE0; 0xE0 &
  // 0x4F is 0x40, so the first pattern fits.
  static constexpr Pattern kPatterns[] = {
      {0x42, 0x4F, 0x40, kConstrainedBaseline}, {0x4D, 0x8F, 0x80, kConstrainedBaseline},
      {0x58, 0xCF, 0xC0, kConstrainedBaseline}, {0x42, 0x4F, 0x00, kBaseline},
      {0x58, 0xCF, 0x80, kBaseline},            {0x4D, 0xAF, 0x00, kMain},
      {0x58, 0xCF, 0x00, kExtended},            {0x64, 0xFF, 0x00, kHigh},
      {0x64, 0xFF, 0x0C, kConstrainedHigh},
  };
  for (const auto& p : kPatterns)
    if (p.idc == idc && (iop & p.mask) == p.bits) return p.profile;
  // The added 16 keeps these codes clear of the named profiles, which run from 1 to 6.
  return int(idc << 8 | iop) + 16;
}

std::string ip_text(const Address& a) {
  return std::to_string(a.ip[0]) + "." + std::to_string(a.ip[1]) + "." + std::to_string(a.ip[2]) + "." +
         std::to_string(a.ip[3]);
}

}  // namespace

// Baseline and constrained baseline count as compatible with each other; other profiles must be
// equal.
bool h264_profiles_match(const SdpCodec& a, const SdpCodec& b) {
  auto pa = h264_profile(a.fmtp), pb = h264_profile(b.fmtp);
  if (!pa || !pb) return true;  // webrtcbin's answers leave it out
  if (*pa < 0 || *pb < 0) return false;
  auto baseline = [](int p) { return p == kConstrainedBaseline || p == kBaseline; };
  return *pa == *pb || (baseline(*pa) && baseline(*pb));
}

// The line is made in the peer at once, not when the change set is applied. If the other side
// already uses "0" and "1", the new line is called "2".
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

// Describes every line, not just the changed ones, since an offer covers the whole session. The
// raised version marks the offer: after a further apply, an answer to the earlier one no longer
// matches in accept_answer. With nothing added or changed there is no offer and the version stays.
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
  // The shift keeps the id below 2^62, so it also fits readers that parse it as a signed 64-bit
  // number.
  p->session_id_ = random_value<uint64_t>() >> 2;
  p->cname_ = random_text(16);
  p->estimator_ = SendEstimator(p->config_.initial_bitrate, 2'500'000);
  // The pacer starts at the estimator's own value, so both agree before the first feedback comes.
  p->pacer_ = Pacer(p->estimator_.value(), kPacedDelay);
  p->now_ = now;
  p->start_ = now;
  p->twcc_seq_ = random_value<uint16_t>();
  return p;
}

Peer::~Peer() = default;

// Refuses the unspecified address, loopback, link-local 169.254.x.x, everything from 224 up
// (multicast and reserved) and port 0. Adding the same address twice succeeds and keeps one entry.
Status Peer::add_local_candidate(const Address& a) {
  auto ip = a.ip;
  bool zero = ip == std::array<uint8_t, 4>{0, 0, 0, 0};
  if (zero || ip[0] == 127 || (ip[0] == 169 && ip[1] == 254) || ip[0] >= 224 || a.port == 0)
    return base::fail("address not usable as a candidate: " + a.text());
  if (std::find(local_candidates_.begin(), local_candidates_.end(), a) == local_candidates_.end())
    local_candidates_.push_back(a);
  return base::ok();
}

// The size of the header a packet of this line will get, worked out with the same extensions
// send_paced writes. The transport number passed here is a dummy: it takes two bytes whatever its
// value.
size_t Peer::header_room(std::string_view mid) const {
  return rtp_header_size(RtpHeader{}, OwnExtensions(mid, 0, ext_).refs);
}

// The room depends on which extensions are written, so each line's cached value has to follow the
// ids. Packets already in the pacer keep the room they were made with; send_paced compares the two
// and builds a packet anew when they differ.
void Peer::set_extension_ids(ExtensionIds ids) {
  if (ids == ext_) return;
  ext_ = ids;
  for (auto& l : lines_) l->header_room = header_room(l->mid);
}

Peer::Line& Peer::new_line(std::string mid, MediaKind kind) {
  auto l = std::make_unique<Line>();
  l->mid = std::move(mid);
  l->header_room = header_room(l->mid);
  l->kind = kind;
  l->offered = kind == MediaKind::Audio   ? config_.audio_codecs
               : kind == MediaKind::Video ? config_.video_codecs
                                          : std::vector<SdpCodec>{};
  // Setting the lowest bit keeps an SSRC from being 0. For rtx_ssrc, 0 means that the line has no
  // retransmission stream.
  l->ssrc = random_value<uint32_t>() | 1;
  l->rtx_ssrc = kind == MediaKind::Video ? (random_value<uint32_t>() | 1) : 0;
  // Starting in the lower half leaves at least 32768 packets before the first wrap. SRTP receivers
  // count wraps themselves, and one that missed packets around an early wrap could get that count
  // wrong.
  l->seq = random_value<uint16_t>() & 0x7FFF;
  if (kind == MediaKind::Video) l->depack = std::make_unique<H264Depacketizer>();
  lines_.push_back(std::move(l));
  return *lines_.back();
}

Peer::Line* Peer::line(std::string_view mid) {
  for (auto& l : lines_)
    if (l->mid == mid) return l.get();
  return nullptr;
}
const Peer::Line* Peer::line(std::string_view mid) const { return const_cast<Peer*>(this)->line(mid); }

// codec_at holds the position in negotiated plus one, and 0 for no codec. The pointer refers into
// negotiated, so it is good until the next offer or answer changes the line.
const SdpCodec* Peer::find_codec(const Line& l, int pt) {
  if (pt >= 0 && pt < 128) return l.codec_at[size_t(pt)] ? &l.negotiated[l.codec_at[size_t(pt)] - 1u] : nullptr;
  for (const auto& c : l.negotiated)
    if (c.payload_type == pt) return &c;
  return nullptr;
}

// Must run after each change of negotiated: find_codec uses the stored positions without checking
// them against the list. If two codecs claim one number, the first keeps it. h264_mode is 0 for
// other codecs, 1 for packetisation mode 0 and 2 for mode 1. The limit of 255 lets position plus
// one fit in a byte.
void Peer::index_codecs(Line& l) {
  l.codec_at.fill(0);
  l.rtx_type.fill(false);
  l.h264_mode.fill(0);
  for (size_t i = 0; i < l.negotiated.size() && i < 255; ++i) {
    const auto& c = l.negotiated[i];
    if (c.payload_type >= 0 && c.payload_type < 128 && !l.codec_at[size_t(c.payload_type)]) {
      l.codec_at[size_t(c.payload_type)] = uint8_t(i + 1);
      if (is_h264(c)) l.h264_mode[size_t(c.payload_type)] = uint8_t(1 + h264_packetization_mode(c));
    }
    if (c.rtx_payload_type && *c.rtx_payload_type >= 0 && *c.rtx_payload_type < 128)
      l.rtx_type[size_t(*c.rtx_payload_type)] = true;
  }
}

// Matches our SSRCs as well as theirs, because RTCP asks both ways: a PLI or NACK names a stream
// of ours, a sender report one of theirs.
Peer::Line* Peer::line_of_ssrc(uint32_t ssrc) {
  for (auto& l : lines_)
    if (l->ssrc == ssrc || l->rtx_ssrc == ssrc || l->remote_ssrcs.count(ssrc)) return l.get();
  return nullptr;
}

// Writes the given lines in the given order. For an answer that must be the order of the offer's
// m-lines, which is how accept_offer collects them.
Sdp Peer::local_description(bool offer, const std::vector<Line*>& lines) const {
  Sdp s;
  s.session_id = session_id_;
  s.session_version = version_;
  // Credentials, fingerprint and role on every m-line, as JSEP writes them (some peers read
  // them only there).
  // An offer always says actpass, also once the roles are settled (they then stay).
  std::string setup;
  if (offer)
    setup = "actpass";
  else if (dtls_)
    setup = dtls_client_ ? "active" : "passive";
  else
    setup = remote_setup_ == "active" ? "passive" : "active";
  for (auto* l : lines) {
    SdpMedia m;
    m.kind = l->kind;
    m.media_name = l->media_name;
    m.protocol = l->protocol;
    m.mid = l->mid;
    // A line once agreed keeps its numbers: later offers list what was agreed, never
    // the table again (a number must not change its codec within a session).
    if (offer && !l->negotiated_done) m.codecs = l->offered;
    else m.codecs = l->negotiated;
    m.ice_ufrag = ice_->local_ufrag();
    m.ice_pwd = ice_->local_pwd();
    m.fingerprint = cert_->fingerprint();  // webrtcbin reads it on refused lines too
    m.setup = setup;
    // With no codec agreed the line still has to appear, as an answer needs one m-line for each
    // offered.
    if (m.codecs.empty()) {
      // Refused: port 0, still a format, no candidates and out of BUNDLE.
      m.port = 0;
      m.formats = l->formats;
      // The offered format with its rtpmap: aiortc wants a codec it knows on every line.
      if (l->refused_as) m.codecs = {*l->refused_as};
      if (m.formats.empty())
        m.formats = {l->kind == MediaKind::Other ? "0"
                                                 : std::to_string(l->offered.empty() ? 0 : l->offered.front().payload_type)};
      m.direction = Direction::Inactive;
      m.rtcp_mux = l->kind != MediaKind::Other;  // aiortc checks it on every RTP line, refused or not
      s.media.push_back(std::move(m));
      continue;
    }
    m.direction = l->direction;
    m.rtcp_rsize = offer || l->rtcp_rsize;
    m.extmaps = extmaps_of(ext_);
    m.ssrcs = {l->ssrc};
    // Both streams are listed, and the second is named as the retransmission of the first so that
    // the other side can pair them.
    if (l->rtx_ssrc) {
      m.ssrcs.push_back(l->rtx_ssrc);
      m.rtx_ssrc = l->rtx_ssrc;
    }
    m.cname = cname_;
    for (const auto& c : local_candidates_)
      m.candidates.push_back(SdpCandidate{"1", 1, "udp", IceAgent::priority(126), ip_text(c), c.port, "host"});
    s.bundle.push_back(l->mid);
    s.media.push_back(std::move(m));
  }
  return s;
}

// Handles what offers and answers share: credentials, candidates, remote SSRCs and the DTLS role.
// All lines run over one transport, so the first m-line's credentials and fingerprint stand for
// the session.
Status Peer::apply_remote(const Sdp& sdp, bool is_offer) {
  if (sdp.media.empty()) return base::fail("no media in the remote description");
  const auto& first = sdp.media.front();
  std::string ufrag = sdp.ufrag(first), pwd = sdp.pwd(first), fp = sdp.fingerprint_of(first), setup = sdp.setup_of(first);
  if (ufrag.empty() || pwd.empty()) return base::fail("the remote description has no ICE credentials");
  if (fp.empty()) return base::fail("the remote description has no DTLS fingerprint");
  // The running DTLS session belongs to the certificate with the first fingerprint, so a later
  // description has to repeat it. Letter case does not count.
  if (dtls_ && lower(fp) != lower(remote_fingerprint_)) return base::fail("the remote DTLS fingerprint changed");
  remote_fingerprint_ = fp;
  remote_setup_ = setup;
  ice_->set_remote_credentials(ufrag, pwd);
  for (const auto& m : sdp.media) {
    for (const auto& c : m.candidates) {
      // There is one UDP socket and RTCP shares it with RTP, so TCP candidates and those of a
      // second component are of no use here.
      if (c.protocol != "udp" || c.component != 1) continue;
      if (auto a = parse_ipv4(c.address, c.port)) ice_->add_remote_candidate(*a, c.priority);
    }
    if (auto* l = line(m.mid)) {
      // Each SSRC is stored with a flag that says whether it is the retransmission stream;
      // request_keyframe skips the flagged ones.
      for (size_t i = 0; i < m.ssrcs.size(); ++i) l->remote_ssrcs[m.ssrcs[i]] = m.rtx_ssrc && *m.rtx_ssrc == m.ssrcs[i];
    }
  }
  if (!dtls_) {
    // Answering "actpass" this side takes the server's part (passive): a later offer of ours
    // says actpass again, and an answerer keeping to its role then answers active, the role it
    // has (webrtcbin always answers active). Answered, "active" on the other side makes us the server.
    dtls_client_ = is_offer ? setup == "passive" : setup != "active";
    auto t = DtlsTransport::create(cert_, dtls_client_ ? DtlsTransport::Role::Client : DtlsTransport::Role::Server, fp,
                                   config_.srtp_profiles);
    if (!t) return std::unexpected(t.error());
    dtls_ = std::move(*t);
  }
  return base::ok();
}

Status Peer::accept_answer(const PendingOffer& pending, const Sdp& answer) {
  // The version ties an answer to the latest offer. pending_version_ is cleared at the end, so an
  // answer cannot be applied a second time.
  if (!pending_version_ || pending.version != *pending_version_) return base::fail("the answer is for another offer");
  for (const auto& m : answer.media) {
    auto* l = line(m.mid);
    if (!l) return base::fail("the answer has an m-line that was not offered: \"" + m.mid + "\"");
    // What this side offered on the line: the table, or what was agreed before. A number
    // agreed before names the same codec still, whatever parameters the answer repeats
    // (webrtcbin's answers to later offers leave the packetisation mode out).
    const bool again = l->negotiated_done && !l->negotiated.empty();
    // A copy, since negotiated is cleared on the next line and filled again from this list.
    const auto offered = again ? l->negotiated : l->offered;
    l->negotiated.clear();
    auto same = [&](const SdpCodec& ours, const SdpCodec& theirs) {
      if (!again) return same_codec(ours, theirs);
      return lower(ours.name) == lower(theirs.name) && ours.clock_rate == theirs.clock_rate;
    };
    // Our list is the outer loop, so the agreed codecs stay in our order of preference. A codec
    // has to match in number as well as in kind, because an answer refers to the numbers we
    // offered.
    if (!m.refused())
      for (const auto& ours : offered)
        for (const auto& theirs : m.codecs)
          if (ours.payload_type == theirs.payload_type && same(ours, theirs)) {
            auto c = ours;
            // The retransmission type is taken from the answer: if the answer has none, NACKs for
            // this codec go unanswered.
            c.rtx_payload_type = theirs.rtx_payload_type;
            l->negotiated.push_back(c);
          }
    // A refused line still has to name a format when it is described again; the first offered one
    // serves.
    if (l->negotiated.empty() && !offered.empty()) l->formats = {std::to_string(offered.front().payload_type)};
    l->rtcp_rsize = m.rtcp_rsize;
    index_codecs(*l);
    l->negotiated_done = true;
  }
  // An answerer may not pick other ids; one that does is followed. One that leaves an
  // extension out (webrtcbin's answers do) still gets it: a receiver skips what it does not know.
  auto ids = extension_ids_of(answer);
  auto next = ext_;
  if (ids.mid) next.mid = ids.mid;
  if (ids.transport_seq) next.transport_seq = ids.transport_seq;
  if (next.mid == next.transport_seq) next.transport_seq = 0;
  set_extension_ids(next);
  if (auto s = apply_remote(answer, false); !s) return s;
  pending_version_.reset();
  return base::ok();
}

Result<Sdp> Peer::accept_offer(const Sdp& offer) {
  // What each offered line agrees on, worked out before anything changes: an offer that
  // cannot be answered leaves the peer as it was.
  std::vector<std::vector<SdpCodec>> agreed;
  size_t fresh = 0;
  bool any = false;
  for (const auto& m : offer.media) {
    if (m.mid.empty()) return base::fail("an offered m-line has no mid");
    const auto* l = line(m.mid);
    if (l && l->kind != m.kind) return base::fail("m-line \"" + m.mid + "\" changed its kind");
    // Counts the lines that would have to be made, so the limit can be checked before any exists.
    fresh += !l;
    const auto& table = l ? l->offered
                          : m.kind == MediaKind::Audio ? config_.audio_codecs
                          : m.kind == MediaKind::Video ? config_.video_codecs
                                                       : std::vector<SdpCodec>{};
    auto& a = agreed.emplace_back();
    if (!m.refused())
      for (const auto& theirs : m.codecs)
        for (const auto& ours : table)
          if (same_codec(ours, theirs)) {
            auto c = theirs;  // the offerer's numbers
            c.feedback = ours.feedback;
            if (!ours.rtx_payload_type) c.rtx_payload_type.reset();
            a.push_back(c);
            // One match per offered codec is enough; going on could list the same number twice.
            // The agreed list follows the offerer's order.
            break;
          }
    any = any || !a.empty();
  }
  if (lines_.size() + fresh > kMaxMediaSections) return base::fail("too many m-lines");
  // Refusing single lines is fine, but an answer that refuses all of them would leave nothing to
  // connect for.
  if (!any) return base::fail("no m-line of the offer has a codec in common");
  // Comes before any line is made, since it can still fail on credentials, fingerprint or DTLS.
  if (auto s = apply_remote(offer, true); !s) return std::unexpected(s.error());
  std::vector<Line*> lines;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    auto* l = line(m.mid);
    if (!l) l = &new_line(m.mid, m.kind);
    // The offer states the direction as its sender sees it; ours is the mirror image, so their
    // sendonly is our recvonly.
    l->direction = reverse(m.direction);
    l->protocol = m.protocol;
    l->media_name = m.media_name;
    l->rtcp_rsize = m.rtcp_rsize;
    l->negotiated = std::move(agreed[i]);
    // A refused line names one of the formats offered.
    if (m.kind == MediaKind::Other) l->formats = m.formats;
    else if (!m.codecs.empty()) l->formats = {std::to_string(m.codecs.front().payload_type)};
    l->refused_as.reset();
    if (!m.codecs.empty() && !m.codecs.front().name.empty()) {
      l->refused_as = m.codecs.front();
      l->refused_as->feedback.clear();
      l->refused_as->rtx_payload_type.reset();
    }
    index_codecs(*l);
    l->negotiated_done = true;
    lines.push_back(l);
  }
  // apply_remote could record SSRCs just for lines that existed then; this pass covers those made
  // in the loop above.
  for (const auto& m : offer.media)
    if (auto* l = line(m.mid))
      for (size_t i = 0; i < m.ssrcs.size(); ++i) l->remote_ssrcs[m.ssrcs[i]] = m.rtx_ssrc && *m.rtx_ssrc == m.ssrcs[i];
  // The offerer's extension ids are the session's (RFC 8285 lets each offerer choose).
  set_extension_ids(extension_ids_of(offer));
  ++version_;
  return local_description(false, lines);
}

// Sends what the agent queued and reports its state when it differs from the last one reported, so
// repeated calls raise no repeated events. It runs after each call that can move the agent.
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
  // Handshake datagrams travel on the pair ICE selected. They are taken out even while there is
  // none and then go no further.
  auto to = ice_->selected();
  for (auto& d : dtls_->take_outgoing())
    if (to) send(*to, std::move(d));
  if (dtls_->failed()) {
    die(dtls_->error());
    return;
  }
  // srtp_out_ is set once in here, so this block runs a single time, on the first flush after the
  // handshake completes.
  if (dtls_->connected() && !srtp_out_) {
    const auto& k = *dtls_->keys();
    auto out = SrtpSession::create(k.profile, k.local, SrtpSession::Direction::Outbound);
    // Each direction has its own key: the local one protects what we send, the remote one opens
    // what we receive.
    auto in = SrtpSession::create(k.profile, k.remote, SrtpSession::Direction::Inbound);
    if (!out || !in) {
      die("SRTP: " + (out ? in.error() : out.error()).text());
      return;
    }
    srtp_out_ = std::move(*out);
    srtp_in_ = std::move(*in);
    // From here on writes and reports are allowed, so both SRTP sessions have to be in place
    // first.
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

// Called after every STUN datagram and every timeout, so with a pair selected DtlsTransport::start
// is reached many times and has to put up with that.
void Peer::start_dtls(Clock::time_point now) {
  if (dtls_ && ice_->selected()) dtls_->start(now);
}

void Peer::handle_input(std::span<const uint8_t> d, const Address& from, Clock::time_point now) {
  now_ = now;
  if (dead_) return;
  switch (classify(d)) {
    case DatagramKind::Stun:
      // The order matters: this datagram may select a pair, which lets DTLS start, and the flush
      // then sends its first flight without waiting for a timeout.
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
      // Media that comes before the keys cannot be decrypted and is dropped.
      if (srtp_in_) {
        // Decryption works in place and the input is read-only, so it runs on a copy in rx_, whose
        // storage is used again for the next packet.
        rx_.assign(d.begin(), d.end());
        if (srtp_in_->unprotect_rtp(rx_)) on_rtp(rx_, now);
      }
      break;
    case DatagramKind::Rtcp:
      if (srtp_in_) {
        rx_.assign(d.begin(), d.end());
        if (srtp_in_->unprotect_rtcp(rx_)) on_rtcp(rx_);
      }
      break;
    case DatagramKind::Unknown: break;
  }
}

// Spares the copy for RTP when the caller's buffer may be written. Everything else, and RTP before
// the keys exist, takes the ordinary way. On success the plain packet is the first *len bytes.
void Peer::handle_input_in_place(std::span<uint8_t> d, const Address& from, Clock::time_point now) {
  if (dead_ || !srtp_in_ || classify(d) != DatagramKind::Rtp) return handle_input(d, from, now);
  now_ = now;
  if (auto len = srtp_in_->unprotect_rtp(d)) on_rtp(d.first(*len), now);
}

// Advances the layers from the bottom up, so that one call can carry a new path into the handshake
// and a finished handshake into SRTP. Reports and feedback wait for connected_.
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
  // A frame held back by a lost packet has to be released by time, since no further packet may
  // come to trigger it.
  for (auto& l : lines_)
    if (l->depack)
      for (auto& au : l->depack->poll(now))
        emit(MediaData{l->mid, l->depack_pt, au.first_seq, au.last_seq, au.timestamp, std::move(au.data)});
  release_paced();
}

// Call until it returns a timeout. Events come before datagrams, and a deadline is given only when
// both queues are empty.
PeerOutput Peer::poll_output() {
  release_paced();
  if (!events_.empty()) {
    PeerOutput e(std::in_place_type<PeerEvent>, std::move(events_.front()));
    events_.pop_front();
    return e;
  }
  if (!datagrams_.empty()) {
    PeerOutput d(std::in_place_type<OutTransmit>, std::move(datagrams_.front()));
    datagrams_.pop_front();
    return d;
  }
  // At most 50 ms ahead, because the depacketizers' holes expire by time but offer no deadline of
  // their own.
  auto t = std::min(ice_->next_timeout(), now_ + std::chrono::milliseconds(50));
  if (connected_) t = std::min({t, next_report_, next_feedback_});
  if (dtls_ && dtls_->next_timeout()) t = std::min(t, *dtls_->next_timeout());
  if (auto paced = pacer_.next_send(now_)) t = std::min(t, *paced);
  // A deadline already passed becomes now_, so the caller never gets one in the past.
  return OutTimeout{std::max(t, now_)};
}

bool Peer::has_writer(const std::string& mid) const {
  auto* l = line(mid);
  return l && writes(*l);
}

// A line can send once the connection is up, a codec is agreed and the direction includes sending;
// write and write_numbered both ask here.
bool Peer::writes(const Line& l) const {
  return connected_ && !l.negotiated.empty() && (l.direction == Direction::SendRecv || l.direction == Direction::SendOnly);
}

// Needs the outbound SRTP session and a selected pair, both used unchecked, so callers ask
// can_send first. The estimator gets the size after protection plus the 28 bytes of UDP and IP,
// which is the load the path really carries.
void Peer::protect_and_send(std::vector<uint8_t> packet, uint64_t transport_seq) {
  if (!srtp_out_->protect_rtp(packet)) return;
  estimator_.on_sent(transport_seq, packet.size() + kUdpIpOverhead, now_);
  send(*ice_->selected(), std::move(packet));
}

// A ring of the last 1024 packets. While it fills, packets are appended; after that the oldest
// slot is overwritten and history_oldest moves on. history_at stores slot plus one, so 0 means
// empty.
void Peer::remember(Line& l, const RtpHeader& h, std::span<const uint8_t> payload) {
  if (l.history_at.empty()) l.history_at.assign(kHistoryIndex, 0);
  if (l.history.size() < kHistory) {
    l.history.push_back({h.seq, h.marker, h.payload_type, h.timestamp, {payload.begin(), payload.end()}, {}});
    l.history_at[h.seq % kHistoryIndex] = uint16_t(l.history.size());
    return;
  }
  // The entry of the packet being replaced is not cleared. It may still point at this slot, and
  // sent notices that by comparing sequence numbers.
  l.history_at[h.seq % kHistoryIndex] = uint16_t(l.history_oldest + 1);
  auto& slot = l.history[l.history_oldest];
  slot.seq = h.seq;
  slot.marker = h.marker;
  slot.payload_type = h.payload_type;
  slot.timestamp = h.timestamp;
  // assign writes into the storage the slot already has, so a full ring seldom allocates.
  slot.payload.assign(payload.begin(), payload.end());
  slot.rtx = {};
  l.history_oldest = (l.history_oldest + 1) % kHistory;
  // The slot the next packet takes was written long ago: have it fetched while this
  // packet is protected and sent.
  const auto& next = l.history[l.history_oldest].payload;
  for (size_t i = 0; i < next.size(); i += 64) __builtin_prefetch(next.data() + i, 1, 3);
}

Peer::Line::Sent* Peer::Line::sent(uint16_t s) {
  if (history_at.empty()) return nullptr;
  // With 2048 entries, numbers 5 and 2053 share one. The later packet owns it, and asking for 5
  // then fails the comparison below and counts as not held.
  const uint16_t at = history_at[s % kHistoryIndex];
  if (!at) return nullptr;
  auto& e = history[at - 1u];
  return e.seq == s ? &e : nullptr;
}

void Peer::send_rtcp(std::vector<uint8_t> plain) {
  auto to = ice_->selected();
  if (!to || !srtp_out_) return;
  if (!srtp_out_->protect_rtcp(plain)) return;
  // RTCP does not queue in the pacer, but its bytes take room on the path, so video has to wait
  // for them.
  pacer_.on_unpaced(plain.size() + Pacer::kOverhead, now_);
  send(*to, std::move(plain));
}

// Sends one packet the pacer let go. room is the number of bytes at the front of buffer that are
// not payload; buffer is moved from when the header fits into it.
void Peer::send_paced(Line& l, const RtpHeader& h, std::vector<uint8_t>& buffer, size_t room, bool keep) {
  // Taken as the packet leaves, not when it was queued, so the numbers follow the true order of
  // sending even when a retransmission overtakes a picture. A packet that cannot be sent still
  // uses up its number.
  const uint64_t t = twcc_seq_++;
  if (!can_send()) return;
  OwnExtensions ext(l.mid, t, ext_);
  room = std::min(room, buffer.size());
  const auto payload = std::span<const uint8_t>(buffer).subspan(room);
  if (keep) remember(l, h, payload);  // before the payload is encrypted in place
  // An exact match is needed: with more or less room the header would not end where the payload
  // begins. Retransmissions come with no room and take the path below.
  if (room && room == l.header_room && h.csrc.empty()) {
    // Made with room for this very header: the payload does not move.
    write_rtp_header(h, ext.refs, buffer.data());
    protect_and_send(std::move(buffer), t);
    return;
  }
  std::vector<uint8_t> packet;
  build_rtp_into(h, ext.refs, payload, kSrtpProtectRoom, packet);
  protect_and_send(std::move(packet), t);
}

void Peer::release_paced() {
  if (!connected_ || pacer_.empty()) return;
  // Each pop moves the pacer's free instant forward, so the loop ends when the path is busy past
  // now_ or nothing waits.
  while (auto p = pacer_.pop(now_))
    if (auto* l = line(p->mid)) send_paced(*l, p->header, p->payload, p->headroom, p->keep);
}

// Audio goes out as one packet straight away. A picture is cut into payloads first, then admitted
// or dropped whole, and only then numbered. A dropped picture still returns ok, with an event when
// a new keyframe is wanted.
Status Peer::write(const std::string& mid, int pt, uint32_t rtp_time, std::span<const uint8_t> payload) {
  auto* l = line(mid);
  if (!l || !writes(*l)) return base::fail("no writer for m-line \"" + mid + "\"");
  if (!connected_) return base::fail("not connected yet");
  const SdpCodec* c = find_codec(*l, pt);
  if (!c) return base::fail("payload type " + std::to_string(pt) + " not negotiated");
  RtpHeader h;
  h.payload_type = uint8_t(pt);
  h.timestamp = rtp_time;
  h.ssrc = l->ssrc;
  if (l->kind == MediaKind::Audio) return write_one(*l, h, payload, l->seq);
  // Each payload comes with room for its header in front and the SRTP tag behind.
  const size_t room = l->header_room;
  // A member, so the list's storage serves one picture after another.
  auto& payloads = payloads_;
  bool keyframe = false;
  const uint8_t h264_mode = l->h264_mode[size_t(pt)];  // pt is a negotiated one: below 128
  const bool h264 = h264_mode != 0;
  if (h264) {
    auto mode = h264_mode == 2 ? H264Mode::NonInterleaved : H264Mode::SingleNal;
    if (auto s = packetize_h264(payload, config_.max_payload, mode, room, kSrtpProtectRoom, &keyframe, payloads); !s)
      return s;
  } else {
    payloads.clear();
    // Apart from H.264 no codec is split here: a frame has to fit one packet, or the caller splits
    // it.
    if (payload.size() > config_.max_payload) return base::fail("frame larger than one packet");
    auto& p = payloads.emplace_back();
    p.reserve(room + payload.size() + kSrtpProtectRoom);
    p.resize(room);
    p.insert(p.end(), payload.begin(), payload.end());
  }
  // Nothing to send, as when the access unit held no NAL unit; the line's time still moves on for
  // the next sender report.
  if (payloads.empty()) {
    l->last_rtp_time = rtp_time;
    release_paced();
    return base::ok();
  }
  // Sequence numbers only for a picture the pacer takes: a dropped one leaves no hole
  // for the receiver to wait for.
  auto admit = pacer_.admit_picture(mid, keyframe, now_);
  // The pacer says when to ask, so a run of dropped pictures does not raise an event for each one.
  if (admit == Pacer::Admit::DroppedAskKeyframe) emit(EvKeyframeRequest{mid});
  if (admit != Pacer::Admit::Queued) {
    release_paced();
    return base::ok();
  }
  release_paced();  // what waited and may leave goes first
  // Once a packet of the picture is queued, pass refuses those after it because something is
  // waiting, so the picture stays in order.
  for (size_t i = 0; i < payloads.size(); ++i) {
    h.seq = l->seq++;
    // The marker ends an H.264 picture. For other codecs it stays unset, as a single payload need
    // not be a whole picture.
    h.marker = h264 && i + 1 == payloads.size();
    // The reserved room is not payload and stays out of the octet count of the sender report.
    const size_t bytes = payloads[i].size() - room;
    ++l->packets_sent;
    l->octets_sent += uint32_t(bytes);
    // Straight out while the path is free and nothing waits; else into the queue.
    if (pacer_.pass(h, bytes, now_))
      send_paced(*l, h, payloads[i], room, true);
    else
      pacer_.queue(PacedPacket{mid, h, std::move(payloads[i]), true, room});
  }
  l->last_rtp_time = rtp_time;
  return base::ok();
}

Status Peer::write_one(Line& l, RtpHeader h, std::span<const uint8_t> payload, uint16_t seq) {
  if (payload.size() > config_.max_payload) return base::fail("frame larger than one packet");
  h.seq = seq;
  // The difference is read as signed 16 bits, so it holds across a wrap. With 65534 expected, 3
  // gives 5 and is newer, while 65530 gives -4 and is late. A newer number may skip ahead; the
  // line then continues after it.
  if (int16_t(uint16_t(seq - l.seq)) >= 0) {
    // The newest packet of the line (a late one keeps the sender report's time where it is).
    l.seq = uint16_t(seq + 1);
    l.last_rtp_time = h.timestamp;
  }
  ++l.packets_sent;
  l.octets_sent += uint32_t(payload.size());
  const uint64_t t = twcc_seq_++;
  OwnExtensions ext(l.mid, t, ext_);
  std::vector<uint8_t> packet;
  build_rtp_into(h, ext.refs, payload, kSrtpProtectRoom, packet);
  // Voice and forwarded lines leave at once; their bytes still count against the path.
  pacer_.on_unpaced(packet.size() + Pacer::kOverhead, now_);
  // Not being able to send counts as a loss on the way, not as an error; the counters above have
  // moved already.
  if (!can_send()) return base::ok();
  // Done before protection, so the history holds the plain payload a retransmission needs.
  if (l.kind == MediaKind::Video) remember(l, h, payload);
  protect_and_send(std::move(packet), t);
  return base::ok();
}

// For a sender that brings its own sequence numbers, for instance to keep the gaps and order of a
// stream it forwards. H.264 is refused because write may cut a picture into several packets and
// number them itself.
Status Peer::write_numbered(const std::string& mid, int pt, uint32_t rtp_time, std::span<const uint8_t> payload,
                            uint16_t seq) {
  auto* l = line(mid);
  if (!l || !writes(*l)) return base::fail("no writer for m-line \"" + mid + "\"");
  const SdpCodec* c = find_codec(*l, pt);
  if (!c) return base::fail("payload type " + std::to_string(pt) + " not negotiated");
  if (is_h264(*c)) return base::fail("H.264 is packetised by the line itself");
  RtpHeader h;
  h.payload_type = uint8_t(pt);
  h.timestamp = rtp_time;
  h.ssrc = l->ssrc;
  return write_one(*l, h, payload, seq);
}

// The number the next packet would take. An unknown line gives 0, which is also a possible number,
// so the result does not tell whether the line exists.
uint16_t Peer::next_seq(const std::string& mid) const {
  auto* l = line(mid);
  return l ? l->seq : 0;
}

// Asks for the first known stream that is not a retransmission. Until a description or a packet
// has told its SSRC there is nothing to ask for, and no request goes out.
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

// Finds the line, notes the arrival for the transport feedback, unwraps a retransmission, updates
// the reception counters, and hands the payload to the depacketizer or straight to the caller.
void Peer::on_rtp(std::span<const uint8_t> d, Clock::time_point now) {
  auto pkt = view_rtp(d);
  if (!pkt) return;
  const auto& h = *pkt;
  const auto [mid, twcc] = h.extensions(ext_.mid, ext_.transport_seq);
  Line* l = nullptr;
  if (mid) l = line(std::string_view(reinterpret_cast<const char*>(mid->data()), mid->size()));
  // The mid extension decides when it names a line; the SSRC helps with packets that carry none,
  // from a description or an earlier packet.
  if (!l) l = line_of_ssrc(h.ssrc);
  if (!l || l->negotiated.empty()) return;
  if (auto e = twcc; e && e->size() == 2) {
    uint64_t t = twcc_unwrap_.unwrap(uint16_t((*e)[0] << 8 | (*e)[1]));
    // Numbers below twcc_next_ were covered by feedback already sent, as received or as missing,
    // and are not reported again.
    if (!twcc_next_ || t >= *twcc_next_) {
      // Numbers mostly come in order: the back is where they go.
      auto at = twcc_arrived_.end();
      if (!twcc_arrived_.empty() && t <= twcc_arrived_.back().first)
        at = std::lower_bound(twcc_arrived_.begin(), twcc_arrived_.end(), t,
                              [](const auto& a, uint64_t v) { return a.first < v; });
      // The list stays sorted and free of duplicates, which send_feedback relies on when it walks
      // the numbers.
      if (at == twcc_arrived_.end() || at->first != t) twcc_arrived_.insert(at, {t, now});
    }
    if (twcc_arrived_.size() > kMaxArrivals) twcc_arrived_.pop_front();
    if (!twcc_media_ssrc_) twcc_media_ssrc_ = h.ssrc;
  }
  // A retransmission: the original sequence number leads the payload.
  std::span<const uint8_t> payload = h.payload;
  int pt = h.payload_type;
  uint16_t seq = h.seq;
  bool is_rtx = false;
  if (l->rtx_type[size_t(pt)])
    for (const auto& c : l->negotiated)
      if (c.rtx_payload_type && *c.rtx_payload_type == pt) {
        if (payload.size() < 2) return;
        // The leading bytes 0x12 0x34 mean packet 0x1234. From here on the packet is treated as
        // that original one, under the codec's own payload type.
        seq = uint16_t(payload[0] << 8 | payload[1]);
        payload = payload.subspan(2);
        pt = c.payload_type;
        is_rtx = true;
      }
  const SdpCodec* c = find_codec(*l, pt);
  if (!c) return;
  // Unwrapping turns the 16-bit number into a growing 64-bit one, so the comparisons below need no
  // care at a wrap.
  uint64_t ext = l->unwrap.unwrap(seq);
  auto& last = l->last_stream;
  if (!last || last->ssrc != h.ssrc || last->rtx != is_rtx) {
    // A stream other than the last one's: the look-ups (neither map ever forgets a stream).
    if (l->remote_ssrcs.size() < 8) l->remote_ssrcs.try_emplace(h.ssrc, is_rtx);
    Line::Received* r = nullptr;
    if (!is_rtx) {
      auto it = l->received.find(h.ssrc);
      // At most eight streams per line are counted. A further one is still delivered but has no
      // report block.
      if (it == l->received.end() && l->received.size() < 8) {
        it = l->received.emplace(h.ssrc, Line::Received{}).first;
        it->second.base = it->second.highest = ext;
      }
      if (it != l->received.end()) r = &it->second;
    }
    // The pointer is kept for the packets that follow, so entries of received must be neither
    // erased nor moved while the line lives.
    last = Line::LastStream{h.ssrc, is_rtx, r};
  }
  if (auto* r = last->received) {
    r->highest = std::max(r->highest, ext);
    ++r->received;
  }
  if (l->kind == MediaKind::Video && l->depack) {
    // Each gap is asked for once, when the jump is seen: after 100, number 104 asks for 101, 102
    // and 103. A retransmission does not count as a jump.
    if (l->highest && ext > *l->highest + 1 && !is_rtx) {
      std::vector<uint16_t> lost;
      for (uint64_t s = *l->highest + 1; s < ext && lost.size() < kMaxNack; ++s) lost.push_back(uint16_t(s));
      uint32_t media = h.ssrc;
      std::vector<uint8_t> p;
      append_rtcp(p, Nack{l->ssrc, media, lost});
      send_rtcp(std::move(p));
    }
    // Set after the gap check, which compares with the value before this packet. A late packet
    // leaves it alone.
    if (!l->highest || ext > *l->highest) l->highest = ext;
    if (l->h264_mode[size_t(pt)]) {
      // Remembered for handle_timeout, which emits units long after their packet came and has no
      // payload type at hand.
      l->depack_pt = pt;
      units_.clear();
      l->depack->push(ext, h.timestamp, h.marker, payload, now, units_);
      for (auto& au : units_)
        events_.emplace_back(std::in_place_type<MediaData>, l->mid, pt, au.first_seq, au.last_seq, au.timestamp,
                             std::move(au.data));
      return;
    }
    // The other codecs' framing is theirs: each payload goes on as it came, under its payload type.
  }
  // A payload that is not reassembled is its own unit, so first and last sequence number are the
  // same.
  events_.emplace_back(std::in_place_type<MediaData>, l->mid, pt, ext, ext, h.timestamp,
                       std::vector<uint8_t>(payload.begin(), payload.end()));
}

// Each kind of packet in the compound has its own handler; kinds without one are ignored.
void Peer::on_rtcp(std::span<const uint8_t> d) {
  auto packets = parse_rtcp(d);
  if (!packets) return;
  for (const auto& p : *packets) {
    std::visit(base::Overload{
                   [&](const Pli& x) {
                     // The media SSRC of a PLI is one of ours, so the other side wants a keyframe
                     // from us on that line.
                     if (auto* l = line_of_ssrc(x.media_ssrc)) emit(EvKeyframeRequest{l->mid});
                   },
                   [&](const Fir& x) {
                     if (auto* l = line_of_ssrc(x.media_ssrc)) emit(EvKeyframeRequest{l->mid});
                   },
                   [&](const Nack& x) {
                     auto* l = line_of_ssrc(x.media_ssrc);
                     // Without a retransmission stream or any history there is nothing to resend.
                     if (!l || !l->rtx_ssrc || l->history.empty()) return;
                     auto held = [l](uint16_t s) -> RtxMark* {
                       auto* e = l->sent(s);
                       return e ? &e->rtx : nullptr;
                     };
                     // The budget chooses among the numbers asked for, looking at each packet's
                     // retransmission mark. Those it returns are used without a null check, so
                     // they must be ones held has found.
                     for (uint16_t s : rtx_budget_.pick(x.seqs, held, now_)) {
                       auto* sent = l->sent(s);
                       const SdpCodec* c = find_codec(*l, sent->payload_type);
                       if (!c || !c->rtx_payload_type) continue;
                       RtpHeader h;
                       h.marker = sent->marker;
                       h.timestamp = sent->timestamp;
                       h.payload_type = uint8_t(*c->rtx_payload_type);
                       h.ssrc = l->rtx_ssrc;
                       // The retransmission stream counts its packets on its own; the original
                       // number travels at the front of the payload.
                       h.seq = l->rtx_seq++;
                       // The final false keeps the packet out of the history, which would
                       // otherwise store it under a number of the other stream.
                       pacer_.push_retransmission(PacedPacket{l->mid, h, rtx_payload(s, sent->payload), false});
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
                         // The middle 32 bits of the 64-bit time, the form in which send_reports
                         // gives it back so that the other side can work out its round trip.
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
  // The pacer is set each time, the event raised on a change only, so the caller hears of each
  // value once.
  pacer_.set_rate(v);
  if (v == reported_estimate_) return;
  reported_estimate_ = v;
  emit(EvEgressBitrate{double(v)});
}

void Peer::on_report_blocks(const std::vector<ReportBlock>& blocks) {
  for (const auto& b : blocks) {
    bool ours = false;
    // Blocks about a retransmission stream are passed over; the loss on the line's own stream
    // feeds the estimate.
    for (auto& l : lines_) ours = ours || l->ssrc == b.ssrc;
    if (!ours) continue;
    if (b.last_sr) {
      // Round trip: now minus our report's time minus the time it waited at the other side.
      uint32_t units = uint32_t(ntp_of(now_) >> 16) - b.last_sr - b.delay_since_last_sr;
      // The unit is 1/65536 s, so 6554 is about 100 ms. If the subtraction goes below zero it
      // wraps to a huge number, and the limit of 10 s drops that along with implausible values.
      if (units < 10u * 65536) estimator_.set_rtt(std::chrono::microseconds(uint64_t(units) * 1'000'000 / 65536));
    }
    estimator_.on_loss(b.fraction_lost, now_);
    report_estimate();
  }
}

// Reports every number from the first arrival to the last, with a time for those that came and an
// empty entry for those that did not, then starts afresh after the last.
void Peer::send_feedback() {
  if (twcc_arrived_.empty() || lines_.empty()) return;
  uint64_t last = twcc_arrived_.back().first;
  uint64_t base = twcc_arrived_.front().first;
  // If the arrivals span more than 1000 numbers, the newest 1000 are reported and older ones are
  // dropped without a report.
  if (last - base >= kMaxFeedbackSpan) base = last - kMaxFeedbackSpan + 1;
  TransportFeedback fb;
  fb.sender_ssrc = lines_.front()->ssrc;
  fb.media_ssrc = twcc_media_ssrc_;
  fb.base_seq = uint16_t(base);
  fb.feedback_count = twcc_count_++;
  auto it = std::lower_bound(twcc_arrived_.begin(), twcc_arrived_.end(), base,
                             [](const auto& a, uint64_t v) { return a.first < v; });
  // The reference time counts steps of 64 ms since start_. A first arrival at 130.6 ms gives 2,
  // that is 128 ms, and the rest goes into the first delta.
  auto units = std::chrono::duration_cast<std::chrono::milliseconds>(it->second - start_).count() / 64;
  fb.reference_time = uint32_t(units) & 0xFFFFFF;
  auto prev = start_ + std::chrono::milliseconds(units * 64);
  for (uint64_t s = base; s <= last; ++s) {
    if (it == twcc_arrived_.end() || it->first != s) {
      fb.deltas.push_back(std::nullopt);
      continue;
    }
    auto quarter_ms = std::chrono::duration_cast<std::chrono::microseconds>(it->second - prev).count() / 250;
    // Deltas are signed, as packets can arrive out of order; a larger difference is held at the
    // 16-bit limit.
    fb.deltas.push_back(int16_t(std::clamp<int64_t>(quarter_ms, INT16_MIN, INT16_MAX)));
    // prev moves by the rounded delta, as the receiver will compute it, so rounding does not add
    // up. From 128 ms, an arrival at 130.6 gives 10 quarters and prev 130.5; the next at 131.0
    // gives 2.
    prev += std::chrono::microseconds(int64_t(*fb.deltas.back()) * 250);
    ++it;
  }
  twcc_arrived_.clear();
  // on_rtp now ignores late arrivals from this span, so two messages never contradict each other.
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
      // Both ends count: a stream seen from 10 to 19 expects 10 packets.
      uint64_t expected = r.highest - r.base + 1;
      int64_t interval_expected = int64_t(expected - r.expected_prior);
      int64_t interval_lost = interval_expected - int64_t(r.received - r.received_prior);
      r.expected_prior = expected;
      r.received_prior = r.received;
      ReportBlock b;
      b.ssrc = ssrc;
      // The loss since the last report in 1/256: 100 expected and 95 received give (5 << 8) / 100
      // = 12. Duplicates can make the loss negative, which counts as none, and an interval without
      // packets does not divide by zero.
      b.fraction_lost = interval_expected <= 0 || interval_lost <= 0
                            ? 0
                            : uint8_t(std::min<int64_t>(255, (interval_lost << 8) / interval_expected));
      // The field has 24 signed bits, so the total is held at its largest positive value.
      b.cumulative_lost = int32_t(std::clamp<int64_t>(int64_t(expected) - int64_t(r.received), 0, 0x7FFFFF));
      b.highest_seq = uint32_t(r.highest);
      if (r.last_sr) {
        b.last_sr = r.last_sr;
        auto since = std::chrono::duration_cast<std::chrono::microseconds>(now_ - r.last_sr_at).count();
        // The wait in units of 1/65536 s, which the other side subtracts from its round trip: 1.5
        // s becomes 98304.
        b.delay_since_last_sr = uint32_t(uint64_t(since) * 65536 / 1'000'000);
      }
      blocks.push_back(b);
    }
    if (l->packets_sent)
      append_rtcp(compound, SenderReport{l->ssrc, ntp_of(now_), l->last_rtp_time, l->packets_sent, l->octets_sent,
                                         std::move(blocks)});
    else if (!blocks.empty())
      append_rtcp(compound, ReceiverReport{l->ssrc, std::move(blocks)});
    // Checked after each line, so many lines are spread over several datagrams instead of one that
    // is too long for the path. Each compound gets its own source description.
    if (compound.size() > 1000) {
      finish_compound(compound);
      send_rtcp(std::move(compound));
      // A moved-from vector has no defined content, so it is emptied before the next line appends
      // to it.
      compound.clear();
      ++reports_sent_;
    }
  }
  if (!compound.empty()) {
    finish_compound(compound);
    send_rtcp(std::move(compound));
    ++reports_sent_;
  }
}

void Peer::finish_compound(std::vector<uint8_t>& compound) const {
  // Every compound names its sources (RFC 3550, 6.1): the CNAME of each stream of ours.
  Sdes sd;
  // The count field of the packet has five bits, hence at most 31 names. Lines that neither sent
  // nor received are left out.
  for (auto& l : lines_)
    if (sd.cnames.size() < 31 && (l->packets_sent || !l->received.empty())) sd.cnames.emplace_back(l->ssrc, cname_);
  if (sd.cnames.empty() && !lines_.empty()) sd.cnames.emplace_back(lines_.front()->ssrc, cname_);
  append_rtcp(compound, sd);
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

// Finds the number under which this line carries a codec known from elsewhere, such as another
// peer with other numbers. An H.264 entry with the wanted packetisation mode wins; failing that,
// the first with a matching profile is returned.
std::optional<int> Peer::payload_type_for(const std::string& mid, const SdpCodec& want) const {
  auto* l = line(mid);
  if (!l) return std::nullopt;
  std::optional<int> near;
  for (const auto& c : l->negotiated) {
    if (lower(c.name) != lower(want.name) || c.clock_rate != want.clock_rate) continue;
    if (!is_h264(c)) return c.payload_type;
    if (!h264_profiles_match(c, want)) continue;
    // Pictures are packetised again per line, so another mode still carries them.
    if (h264_packetization_mode(c) == h264_packetization_mode(want)) return c.payload_type;
    if (!near) near = c.payload_type;
  }
  return near;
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
