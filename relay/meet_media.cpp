/*
 * Forwards meeting media between participants on one thread, which alone touches the members, the
 * tracks and the address table. Other threads only append to a mutex-guarded inbox and read atomic
 * counters. Each pass applies the waiting messages, sends what they caused, takes a batch of
 * datagrams, runs the peers' timers and sends again. A datagram finds its member through route;
 * the media it carries comes out of that peer in drain and is written to the peers listed in the
 * track's forwards. Track changes gather per member and go out through renegotiate, one offer at a
 * time.
 */
#include "relay/meet_media.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/overload.hpp"
#include "base/thread.hpp"
#include "net/stun.hpp"
#include "relay/meet_forward.hpp"
#include "webrtc/classify.hpp"
#include "webrtc/codecs.hpp"
#include "webrtc/peer.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/udp.hpp"

namespace relay {
namespace {

// The media thread's nice level: that of the programs' audio threads.
constexpr int kMediaNice = -10;

using nlohmann::json;
using webrtc::Clock;
using namespace std::chrono_literals;

constexpr int kBatch = 64;  // datagrams taken per turn of the media loop

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

struct Inbound {
  std::string room;
  uint64_t from = 0;
  std::string text;  // empty: the participant left
};

// One receiver's line of a track.
struct Forward {
  uint64_t to = 0;
  std::string mid;  // the receiver's
  SeqShift seq;     // voice keeps the sender's numbering
  // The sender's payload type and the receiver's for the same codec (-1: none there), as
  // of negotiation round `round`: each side numbers its codecs itself.
  int from_pt = -1, to_pt = -1;
  // Starts at 0 while Impl::round starts at 1, so the first packet looks up its numbers.
  uint64_t round = 0;
};

// A published track: the sender's line and the lines it is forwarded on.
struct Track {
  uint64_t owner = 0;
  std::string mid;
  webrtc::MediaKind kind = webrtc::MediaKind::Audio;
  bool screen = false;
  std::vector<Forward> forwards;
};

// A send line the server added moves between the lists below: it is in sources while it carries a
// track, in to_stop once that track is gone, and in spare after it was set inactive, from where a
// new track of the same kind can take it.
struct Member {
  uint64_t id = 0;
  std::string room;
  std::unique_ptr<webrtc::Peer> peer;
  std::optional<webrtc::PendingOffer> pending;  // a server offer waiting for its answer
  std::deque<uint64_t> to_add;                  // tracks waiting for a send line
  std::vector<std::string> to_stop;             // send lines of gone tracks, to be made inactive
  std::vector<std::string> spare;               // inactive send lines, reused for new tracks
  std::map<std::string, uint64_t> sources;      // own send mid -> track
  size_t own_lines = 0;
  // Mirrors the by_address entries that carry this id; prove and forget change both sides
  // together.
  std::deque<webrtc::Address> proven;           // addresses that route to it, oldest first
};

}  // namespace

struct MeetMedia::Impl {
  webrtc::UdpSocket socket;
  webrtc::Address candidate;
  MediaSendFn send;
  MeetMediaLimits limits;
  std::mutex mu;
  std::deque<Inbound> inbox;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> member_count{0}, address_count{0}, track_count{0};
  std::thread thread;

  std::map<uint64_t, Member> members;
  std::map<uint64_t, Track> tracks;  // published and live; the key never comes back
  uint64_t next_track = 1;
  uint64_t round = 1;  // counts offers and answers taken, so that forwards look up their numbers again
  std::map<webrtc::Address, uint64_t, bool (*)(const webrtc::Address&, const webrtc::Address&)> by_address{
      [](const webrtc::Address& a, const webrtc::Address& b) {
        return std::tie(a.ip, a.port) < std::tie(b.ip, b.port);
      }};

  void run();
  void handle(const Inbound& in, Clock::time_point now);
  void leave(uint64_t id);
  void unpublish(std::map<uint64_t, Track>::iterator t, std::vector<uint64_t>& touched);
  void renegotiate_all(const std::vector<uint64_t>& ids);
  void publish(Member& m, const std::string& mid, webrtc::MediaKind kind, bool screen);
  void renegotiate(Member& m);
  void drain(Member& m);
  Member* route(std::span<const uint8_t> d, const webrtc::Address& from);
  void prove(Member& m, const webrtc::Address& from);
  void forget(const webrtc::Address& a);
  size_t room_tracks(const std::string& room) const {
    size_t n = 0;
    for (auto& [key, t] : tracks)
      if (members.count(t.owner) && members.at(t.owner).room == room) ++n;
    return n;
  }
};

MeetMedia::MeetMedia(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread works on the bare Impl pointer, so it must have ended before impl_ is freed. Until
// join returns, the send callback can still be called.
MeetMedia::~MeetMedia() {
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<MeetMedia>> MeetMedia::start(std::string_view listen, MediaSendFn send,
                                                    MeetMediaLimits limits) {
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return base::fail("--media wants IP:PORT");
  unsigned port = 0;
  auto ps = listen.substr(colon + 1);
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The whole rest must be digits: for "80a" from_chars stops at the a. 70000 fits an unsigned and
  // needs the range check, while 0 passes and lets the system pick a port.
  if (ps.empty() || ec != std::errc() || p != ps.data() + ps.size() || port > 65535)
    return base::fail("--media: bad port");
  auto ip = webrtc::parse_ipv4(listen.substr(0, colon), uint16_t(port));
  if (!ip) return base::fail("--media: not an IPv4 address: " + std::string(listen.substr(0, colon)));
  if (auto s = webrtc::install_crypto_provider(); !s) return std::unexpected(s.error());
  auto impl = std::make_unique<Impl>();
  auto sock = webrtc::UdpSocket::bind(listen.substr(0, colon), uint16_t(port));
  if (!sock) return std::unexpected(std::move(sock.error()).with_context("--media " + std::string(listen)));
  auto local = sock->local_address();
  if (!local) return std::unexpected(local.error());
  impl->socket = std::move(*sock);
  impl->candidate = *ip;
  impl->candidate.port = local->port;
  if (impl->candidate.ip == std::array<uint8_t, 4>{0, 0, 0, 0}) {
    auto own = webrtc::own_address(webrtc::Address{{1, 1, 1, 1}, 53});
    if (const char* probe = std::getenv("VN_RTC_PROBE"))
      if (auto a = webrtc::parse_ipv4(probe, 53)) own = webrtc::own_address(*a);
    if (own) impl->candidate.ip = own->ip;
  }
  impl->send = std::move(send);
  impl->limits = limits;
  // Bounds the wait in receive, so that inbox messages, peer timers and the stop flag are seen
  // about every 5 ms even when no datagram comes.
  if (auto s = impl->socket.set_receive_timeout(5ms); !s) return std::unexpected(s.error());
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    base::set_current_thread_name("meetmedia");
    // Every participant's sound and pictures wait while this thread waits for the CPU: on a
    // busy machine at the normal level it was held up to 280 ms, and every listener's
    // playout ran dry. Where permitted it runs at the level of the programs' audio threads.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kMediaNice);
    raw->run();
  });
  return std::unique_ptr<MeetMedia>(new MeetMedia(std::move(impl)));
}

uint16_t MeetMedia::port() const { return impl_->candidate.port; }
MeetMediaStats MeetMedia::stats() const {
  return {impl_->member_count.load(), impl_->address_count.load(), impl_->track_count.load()};
}

void MeetMedia::on_message(std::string_view room, uint64_t from, std::string_view text) {
  std::lock_guard lk(impl_->mu);
  if (impl_->inbox.size() >= impl_->limits.max_inbox) return;  // a flood is dropped, not queued
  impl_->inbox.push_back({std::string(room), from, std::string(text)});
}

// Not held to max_inbox: a dropped leave would keep the member and its tracks until its peer dies.
void MeetMedia::on_leave(uint64_t id) {
  std::lock_guard lk(impl_->mu);
  impl_->inbox.push_back({{}, id, {}});
}

// Erases t, so a loop must take the next iterator before the call. Receivers are gathered in
// touched instead of being renegotiated here, so that several ended tracks share one offer; an id
// can appear there more than once.
void MeetMedia::Impl::unpublish(std::map<uint64_t, Track>::iterator t, std::vector<uint64_t>& touched) {
  // The receivers' lines of this track go inactive in their next offer.
  for (auto& f : t->second.forwards)
    if (auto r = members.find(f.to); r != members.end()) {
      r->second.sources.erase(f.mid);
      r->second.to_stop.push_back(f.mid);
      touched.push_back(f.to);
    }
  tracks.erase(t);
}

// An id without a member is normal here: a participant may leave before its first offer or after
// its peer was found dead. Keys of its tracks still waiting in another member's to_add are skipped
// by renegotiate.
void MeetMedia::Impl::leave(uint64_t id) {
  auto it = members.find(id);
  if (it == members.end()) return;
  std::vector<uint64_t> touched;
  for (auto t = tracks.begin(); t != tracks.end();) {
    auto next = std::next(t);
    if (t->second.owner == id) unpublish(t, touched);
    else std::erase_if(t->second.forwards, [&](const Forward& f) { return f.to == id; });
    t = next;
  }
  std::erase_if(by_address, [&](const auto& e) { return e.second == id; });
  members.erase(it);
  renegotiate_all(touched);
}

void MeetMedia::Impl::renegotiate_all(const std::vector<uint64_t>& ids) {
  for (uint64_t to : ids)
    if (auto r = members.find(to); r != members.end()) renegotiate(r->second);
}

// Makes one line of m a track and queues it for the others in the room; members that join later
// get it in handle. The mid may come straight from a client message, so the peer's own view of the
// line decides.
void MeetMedia::Impl::publish(Member& m, const std::string& mid, webrtc::MediaKind kind, bool screen) {
  if (m.peer->kind(mid) != kind || m.peer->payload_types(mid).empty()) return;  // refused lines carry nothing
  for (auto& [key, t] : tracks)
    if (t.owner == m.id && t.mid == mid) return;  // announced before
  if (room_tracks(m.room) >= limits.max_tracks_per_room) return;
  uint64_t index = next_track++;
  tracks[index] = Track{m.id, mid, kind, screen, {}};
  for (auto& [id, other] : members)
    if (id != m.id && other.room == m.room) {
      other.to_add.push_back(index);
      renegotiate(other);
    }
}

// Puts the gathered changes of m into one offer. While an offer is pending it does nothing, and
// the changes wait until the answer calls it again. Ended lines are handled first, so that a line
// freed here can carry a new track at once: with a video line in to_stop and a new video track in
// to_add, the offer needs no additional line.
void MeetMedia::Impl::renegotiate(Member& m) {
  if (m.pending || (m.to_add.empty() && m.to_stop.empty())) return;
  auto cs = m.peer->changes();
  for (auto& mid : m.to_stop)
    if (cs.set_direction(mid, webrtc::Direction::Inactive)) m.spare.push_back(mid);
  m.to_stop.clear();
  json announce = json::array();
  while (!m.to_add.empty()) {
    uint64_t index = m.to_add.front();
    m.to_add.pop_front();
    auto found = tracks.find(index);
    if (found == tracks.end() || !members.count(found->second.owner)) continue;
    Track* t = &found->second;
    // A line left by a gone track is taken again before a new one is added.
    std::string mid;
    auto spare = std::find_if(m.spare.begin(), m.spare.end(), [&](const std::string& s) { return m.peer->kind(s) == t->kind; });
    if (spare != m.spare.end()) {
      mid = *spare;
      m.spare.erase(spare);
      (void)cs.set_direction(mid, webrtc::Direction::SendOnly);
    } else if (m.own_lines + m.sources.size() + m.spare.size() < webrtc::kMaxMediaSections) {
      // SDP sections are not removed from a session, so the participant's own lines, the lines in
      // use and the spare ones all count against the limit.
      mid = cs.add_media(t->kind, webrtc::Direction::SendOnly);
    } else {
      continue;  // what does not fit stays out
    }
    // sources leads a keyframe request back to the track, forwards leads media to this line. The
    // forward exists before the answer is in; drain skips it while the peer has no writer for the
    // mid.
    m.sources[mid] = index;
    t->forwards.push_back(Forward{m.id, mid, {}});
    announce.push_back({{"t", "track"}, {"mid", mid}, {"peer", t->owner},
                        {"kind", t->kind == webrtc::MediaKind::Audio ? "audio" : "video"}, {"screen", t->screen}});
  }
  auto offer = cs.apply();
  if (!offer) return;
  m.pending = offer->second;
  // The announcements go ahead of the offer, so the receiver already knows whose track a mid is
  // when the line appears in the SDP.
  for (auto& a : announce) send(m.id, dump(a));
  send(m.id, dump({{"t", "offer"}, {"sdp", webrtc::render_sdp(offer->first)}}));
}

void MeetMedia::Impl::handle(const Inbound& in, Clock::time_point now) {
  if (in.text.empty()) {
    leave(in.from);
    return;
  }
  json m = json::parse(in.text, nullptr, false);
  if (!m.is_object() || !m.contains("t") || !m["t"].is_string()) return;
  std::string t = m["t"];
  auto text = [&](const char* k) { return m.contains(k) && m[k].is_string() ? m[k].get<std::string>() : std::string(); };
  // An offer that cannot be answered is said so: the participant would otherwise wait.
  auto refuse = [&](const std::string& why) {
    send(in.from, dump({{"t", "error"}, {"code", "sdp"}, {"msg", "Angebot nicht beantwortbar: " + why}}));
  };
  if (t == "offer") {
    std::string sdp_text = text("sdp");
    if (sdp_text.empty() || sdp_text.size() > limits.max_sdp_bytes) return refuse("no SDP or too large");
    auto sdp = webrtc::parse_sdp(sdp_text);
    if (!sdp) return refuse(sdp.error().text());
    ++round;
    auto it = members.find(in.from);
    bool fresh = it == members.end();
    if (fresh) {
      webrtc::PeerConfig c;
      // The participant makes the first offer, so it is the controlling side of ICE and the relay
      // the controlled one.
      c.role = webrtc::IceRole::Controlled;
      c.video_codecs = webrtc::meeting_video_codecs();
      auto peer = webrtc::Peer::create(c, now);
      if (!peer) return refuse(peer.error().text());
      Member nm;
      nm.id = in.from;
      nm.room = in.room;
      nm.peer = std::move(*peer);
      (void)nm.peer->add_local_candidate(candidate);
      it = members.emplace(in.from, std::move(nm)).first;
    }
    Member& mem = it->second;
    if (mem.room != in.room) return;
    auto answer = mem.peer->accept_offer(*sdp);
    if (!answer) {
      if (fresh) members.erase(it);
      return refuse(answer.error().text());
    }
    // Its candidates are only where the agent checks; nothing routes by them.
    if (fresh) mem.own_lines = sdp->media.size();
    // Sent before the relay's own offer below, because the participant must complete its exchange
    // before it takes a new one.
    send(mem.id, dump({{"t", "answer"}, {"sdp", webrtc::render_sdp(*answer)}}));
    if (!fresh) {
      // A track whose line no longer sends is unpublished.
      auto sends = [&](const std::string& mid) {
        for (const auto& media : sdp->media)
          if (media.mid == mid)
            return media.direction == webrtc::Direction::SendRecv || media.direction == webrtc::Direction::SendOnly;
        return false;
      };
      std::vector<uint64_t> touched;
      for (auto t = tracks.begin(); t != tracks.end();) {
        auto next = std::next(t);
        if (t->second.owner == mem.id && !sends(t->second.mid)) unpublish(t, touched);
        t = next;
      }
      renegotiate_all(touched);
    }
    if (fresh) {
      // Voice runs from the start; pictures once their track is published.
      for (const auto& media : sdp->media)
        if (media.kind == webrtc::MediaKind::Audio) {
          publish(mem, media.mid, webrtc::MediaKind::Audio, false);
          break;
        }
      for (auto& [key, t] : tracks)
        if (t.owner != mem.id && members.count(t.owner) && members.at(t.owner).room == mem.room)
          mem.to_add.push_back(key);
      renegotiate(mem);
    }
  } else if (t == "answer") {
    auto it = members.find(in.from);
    if (it == members.end() || !it->second.pending) return;
    auto sdp = webrtc::parse_sdp(text("sdp"));
    if (!sdp) return;
    Member& mem = it->second;
    auto pending = *mem.pending;
    // Cleared whether or not the peer accepts the answer, because renegotiate below would
    // otherwise return at once and hold back the changes gathered meanwhile.
    mem.pending.reset();
    ++round;
    (void)mem.peer->accept_answer(pending, *sdp);
    renegotiate(mem);
  } else if (t == "publish") {
    auto it = members.find(in.from);
    if (it == members.end()) return;
    bool screen = m.contains("screen") && m["screen"].is_boolean() && m["screen"].get<bool>();
    publish(it->second, text("mid"), webrtc::MediaKind::Video, screen);
  }
}

// Finds the member a datagram belongs to, or null to drop it. A binding request is matched by its
// credentials and may come from a new address; everything else, STUN responses included, needs a
// proven address.
Member* MeetMedia::Impl::route(std::span<const uint8_t> d, const webrtc::Address& from) {
  if (webrtc::classify(d) == webrtc::DatagramKind::Stun) {
    auto msg = p2p::stun::parse(d);
    if (msg && msg->type == p2p::stun::kBindingRequest) {
      // A check proves its address only with the participant's own credentials.
      auto user = msg->text(p2p::stun::kUsername);
      if (!user) return nullptr;
      // The username of a check names the receiver first: from "abcd:wxyz" this takes abcd, which
      // must be the ufrag of one of the relay's peers.
      auto ours = user->substr(0, user->find(':'));
      for (auto& [id, m] : members)
        if (m.peer->local_ufrag() == ours) {
          if (!p2p::stun::integrity_ok(d, m.peer->local_pwd())) return nullptr;
          prove(m, from);
          return &m;
        }
      return nullptr;
    }
  }
  auto it = by_address.find(from);
  if (it == by_address.end()) return nullptr;
  auto m = members.find(it->second);
  return m == members.end() ? nullptr : &m->second;
}

void MeetMedia::Impl::forget(const webrtc::Address& a) {
  auto it = by_address.find(a);
  if (it == by_address.end()) return;
  if (auto o = members.find(it->second); o != members.end()) std::erase(o->second.proven, a);
  by_address.erase(it);
}

// An address already known for m keeps its place, so the order is that of first proof, not of last
// use. With the default limit of 4, a fifth address pushes out the first. In a full room a member
// likewise gives up its own oldest, and one that has none gets no entry.
void MeetMedia::Impl::prove(Member& m, const webrtc::Address& from) {
  if (auto it = by_address.find(from); it != by_address.end()) {
    if (it->second == m.id) return;
    forget(from);  // the address moved to another participant (a NAT reused it)
  }
  size_t in_room = 0;
  for (auto& [id, o] : members)
    if (o.room == m.room) in_room += o.proven.size();
  if (m.proven.size() >= limits.max_addresses_per_participant || in_room >= limits.max_addresses_per_room) {
    if (m.proven.empty()) return;
    // A copy, since forget erases this very element from the deque.
    auto oldest = m.proven.front();
    forget(oldest);
  }
  m.proven.push_back(from);
  by_address[from] = m.id;
}

// Empties the peer's output; a timeout entry marks the end. Its value is not used, because run
// calls handle_timeout for each member in each pass.
void MeetMedia::Impl::drain(Member& m) {
  while (true) {
    auto out = m.peer->poll_output();
    if (std::holds_alternative<webrtc::OutTimeout>(out)) return;
    if (auto* t = std::get_if<webrtc::OutTransmit>(&out)) {
      (void)socket.send_to(t->bytes, t->to);
      continue;
    }
    auto& e = std::get<webrtc::PeerEvent>(out);
    std::visit(base::Overload{
                   [&](webrtc::MediaData& d) {
                     for (auto& [key, t] : tracks) {
                       if (t.owner != m.id || t.mid != d.mid) continue;
                       for (auto& f : t.forwards) {
                         auto r = members.find(f.to);
                         if (r == members.end() || !r->second.peer->has_writer(f.mid)) continue;
                         auto& peer = *r->second.peer;
                         // If the sender numbers a codec 96 and the receiver's line numbers the
                         // same codec 120, from_pt is 96 and to_pt 120. A -1 is kept too, so a
                         // codec the receiver lacks costs no lookup per packet.
                         if (f.round != round || f.from_pt != d.payload_type) {
                           // The receiver's number for the sender's codec, looked up once per negotiation.
                           f.round = round;
                           f.from_pt = d.payload_type;
                           auto c = m.peer->codec(d.mid, d.payload_type);
                           auto pt = c ? peer.payload_type_for(f.mid, *c) : std::nullopt;
                           f.to_pt = pt ? *pt : -1;
                         }
                         if (f.to_pt < 0) continue;
                         // Voice keeps the sender's order and gaps. If the line's next number is
                         // 500 and the first packet has 65534, the offset is 502 modulo 65536;
                         // 65535 then goes out as 501 and 65536 as 502. For video, write gets no
                         // number from here.
                         if (t.kind == webrtc::MediaKind::Audio)
                           (void)peer.write_numbered(f.mid, f.to_pt, d.rtp_time, d.payload,
                                                     shift_seq(f.seq, d.first_seq, peer.next_seq(f.mid)));
                         else
                           (void)peer.write(f.mid, f.to_pt, d.rtp_time, d.payload);
                       }
                     }
                   },
                   [&](webrtc::EvKeyframeRequest& k) {
                     // The request names the receiver's line; sources gives the track, and the
                     // track gives the sender's own mid. If either has gone meanwhile, the request
                     // is dropped.
                     auto src = m.sources.find(k.mid);
                     if (src == m.sources.end()) return;
                     auto found = tracks.find(src->second);
                     if (found == tracks.end()) return;
                     auto& t = found->second;
                     if (auto o = members.find(t.owner); o != members.end()) o->second.peer->request_keyframe(t.mid);
                   },
                   [](auto&) {},
               },
               e);
  }
}

void MeetMedia::Impl::run() {
  std::array<uint8_t, 4000> buf{};
  while (!stop) {
    auto now = Clock::now();
    std::deque<Inbound> batch;
    {
      std::lock_guard lk(mu);
      batch.swap(inbox);
    }
    for (auto& in : batch) handle(in, now);
    for (auto& [id, m] : members) drain(m);
    // Whatever waits is taken in one turn: the per-turn work below runs over every
    // participant, so one datagram a turn would cost rooms x datagrams.
    auto got = socket.receive(buf);
    now = Clock::now();
    for (int n = 0; got && *got; ++n) {
      std::span<const uint8_t> d(buf.data(), (*got)->first);
      if (Member* m = route(d, (*got)->second)) m->peer->handle_input(d, (*got)->second, now);
      if (n + 1 >= kBatch) break;
      // The first receive may wait; from the second on, an empty socket must end the batch at
      // once. Blocking mode returns after the loop.
      if (n == 0) (void)socket.set_nonblocking(true);
      got = socket.receive(buf);
    }
    (void)socket.set_nonblocking(false);
    // Collected first, because leave erases from members, which this loop walks. They go only
    // after the last drain, so a dying peer's remaining output is still sent.
    std::vector<uint64_t> dead;
    for (auto& [id, m] : members) {
      m.peer->handle_timeout(now);
      if (!m.peer->alive()) dead.push_back(id);
    }
    for (auto& [id, m] : members) drain(m);
    for (uint64_t id : dead) leave(id);
    member_count = members.size();
    address_count = by_address.size();
    track_count = tracks.size();
  }
}

}  // namespace relay
