// A NACK flood against a real od-relay with its media side: a hand-made participant
// (the stack's ICE, DTLS and SRTP pieces, its own SRTCP) asks 100 times a second for
// every packet it was ever sent. The relay retransmits within its cap, and a meeting in
// another room keeps its voice rate; so do NACKs for numbers it never held, and the media
// thread stays mostly idle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "base/json.hpp"
#include "tests/meet_rtc/netns.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/ws_client.hpp"
#include "webrtc/classify.hpp"
#include "webrtc/dtls.hpp"
#include "webrtc/ice.hpp"
#include "webrtc/peer.hpp"
#include "webrtc/rtcp.hpp"
#include "webrtc/rtp.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/srtp.hpp"
#include "webrtc/udp.hpp"

namespace {

using namespace testing_relay;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// POST with a bearer token over plain HTTP; the body of a 200 answer, else empty.
std::string post(int port, const std::string& path, const std::string& token, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), "";
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char b[4096];
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 10000) > 0;) {
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, size_t(n));
  }
  close(fd);
  if (!got.starts_with("HTTP/1.1 200")) return "";
  auto at = got.find("\r\n\r\n");
  return at == std::string::npos ? "" : got.substr(at + 4);
}

// A meeting participant's signalling connection on /ws.
struct Signal {
  Client ws;
  std::deque<json> inbox;
  Signal(const std::string& url, const std::string& room, const std::string& pass, const std::string& name)
      : ws(Client::open(url)) {
    ws.text(json{{"t", "join"}, {"room", room}, {"pass", pass}, {"name", name}}.dump());
  }
  void poll() {
    while (auto f = ws.next(std::chrono::milliseconds(1)))
      if (f->kind == net::FrameKind::Text) inbox.push_back(json::parse(f->data, nullptr, false));
  }
  void say(const json& j) { ws.text(j.dump()); }
};

webrtc::UdpSocket bind_udp() {
  auto s = webrtc::UdpSocket::bind(rtctest::kNetnsAddress, 0);
  if (!s) throw std::runtime_error("udp bind: " + s.error().text());
  if (!s->set_nonblocking(true)) throw std::runtime_error("udp non-blocking");
  return std::move(*s);
}

webrtc::Address local_of(const webrtc::UdpSocket& s) {
  auto a = s.local_address();
  if (!a) throw std::runtime_error("udp address");
  return *a;
}

// An ordinary participant on the stack's peer: one voice line and one camera line.
struct Participant {
  Signal sig;
  webrtc::UdpSocket sock = bind_udp();
  std::unique_ptr<webrtc::Peer> peer;
  std::string voice_mid, camera_mid;
  std::optional<webrtc::PendingOffer> pending;
  bool connected = false;
  uint64_t voice_in = 0;  // voice frames received
  uint64_t pictures_in = 0;  // camera pictures received
  std::string why;
  int pictures = 0;
  uint32_t voice_time = 0, camera_time = 0;

  Participant(const std::string& url, const std::string& room, const std::string& pass, const char* name)
      : sig(url, room, pass, name) {
    webrtc::PeerConfig c;
    auto p = webrtc::Peer::create(c, Clock::now());
    if (!p) throw std::runtime_error(p.error().text());
    peer = std::move(*p);
    (void)peer->add_local_candidate(local_of(sock));
    auto cs = peer->changes();
    voice_mid = cs.add_media(webrtc::MediaKind::Audio, webrtc::Direction::SendRecv);
    camera_mid = cs.add_media(webrtc::MediaKind::Video, webrtc::Direction::SendRecv);
    auto offer = cs.apply();
    if (!offer) throw std::runtime_error("no offer");
    pending = offer->second;
    sig.say({{"t", "offer"}, {"sdp", webrtc::render_sdp(offer->first)}});
  }

  void step(Clock::time_point now) {
    sig.poll();
    for (; !sig.inbox.empty(); sig.inbox.pop_front()) {
      auto& m = sig.inbox.front();
      if (!m.is_object() || !m.contains("sdp")) continue;
      auto sdp = webrtc::parse_sdp(m["sdp"].get<std::string>());
      if (!sdp) continue;
      if (m["t"] == "answer" && pending) {
        (void)peer->accept_answer(*pending, *sdp);
        pending.reset();
      } else if (m["t"] == "offer") {
        if (auto a = peer->accept_offer(*sdp)) sig.say({{"t", "answer"}, {"sdp", webrtc::render_sdp(*a)}});
      }
    }
    std::array<uint8_t, 4000> buf;
    while (auto got = sock.receive(buf)) {
      if (!*got) break;
      peer->handle_input({buf.data(), (*got)->first}, (*got)->second, now);
    }
    peer->handle_timeout(now);
    for (;;) {
      auto out = peer->poll_output();
      if (std::holds_alternative<webrtc::OutTimeout>(out)) break;
      if (auto* t = std::get_if<webrtc::OutTransmit>(&out)) {
        (void)sock.send_to(t->bytes, t->to);
        continue;
      }
      auto& e = std::get<webrtc::PeerEvent>(out);
      if (std::holds_alternative<webrtc::EvConnected>(e)) connected = true;
      if (auto* d = std::get_if<webrtc::MediaData>(&e)) {
        if (peer->kind(d->mid) == webrtc::MediaKind::Audio) ++voice_in;
        else ++pictures_in;
      }
    }
  }
  void send_voice() {
    auto pts = peer->payload_types(voice_mid);
    if (pts.empty() || !peer->has_writer(voice_mid)) return;
    std::vector<uint8_t> frame(60, 0x5a);
    (void)peer->write(voice_mid, pts.front(), voice_time += 960, frame);
  }
  // A key picture of about `size` bytes; 12 KB are some ten packets for the history of each receiver.
  void send_picture(int size = 12000) {
    if (!peer->has_writer(camera_mid)) return;
    std::optional<int> h264;
    for (int pt : peer->payload_types(camera_mid))
      if (auto c = peer->codec(camera_mid, pt); c && c->name == "H264" && !h264) h264 = pt;
    if (!h264) return;
    std::vector<uint8_t> au{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xAA, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 0, 1, 0x65, 0x88};
    for (int i = 0; i < size; ++i) au.push_back(uint8_t(i * 7) | 1);
    auto st = peer->write(camera_mid, *h264, camera_time += 3000, au);
    if (!st) why = st.error().text();
    else ++pictures;
  }
};

// The attacker: the stack's SDP through a peer that never touches the wire, and ICE,
// DTLS and SRTP driven by hand so it can send SRTCP of its own making.
struct Attacker {
  Signal sig;
  webrtc::UdpSocket sock = bind_udp();
  std::unique_ptr<webrtc::Peer> sdp_peer;
  std::shared_ptr<webrtc::DtlsCertificate> cert;
  std::unique_ptr<webrtc::IceAgent> ice;
  std::unique_ptr<webrtc::DtlsTransport> dtls;
  std::unique_ptr<webrtc::SrtpSession> srtp_in, srtp_out;
  std::optional<webrtc::PendingOffer> pending;
  uint32_t media_ssrc = 0, rtx_ssrc = 0;  // of the camera forwarded to it
  std::deque<uint16_t> history;           // distinct sequence numbers received, in order
  std::set<uint16_t> seen;
  uint64_t rtx = 0, rtp_in = 0;
  std::map<int, int> kinds;
  std::map<uint16_t, int> rtx_of;  // original sequence number -> times sent again

  Attacker(const std::string& url, const std::string& room, const std::string& pass)
      : sig(url, room, pass, "Angreifer") {
    auto c = webrtc::DtlsCertificate::generate();
    if (!c) throw std::runtime_error(c.error().text());
    cert = *c;
    webrtc::PeerConfig pc;
    auto p = webrtc::Peer::create(pc, Clock::now());
    if (!p) throw std::runtime_error(p.error().text());
    sdp_peer = std::move(*p);
    auto cs = sdp_peer->changes();
    cs.add_media(webrtc::MediaKind::Audio, webrtc::Direction::SendRecv);
    auto offer = cs.apply();
    if (!offer) throw std::runtime_error("no offer");
    pending = offer->second;
    sig.say({{"t", "offer"}, {"sdp", webrtc::render_sdp(mine(offer->first))}});
  }

  // The description with this side's own certificate in it.
  webrtc::Sdp mine(webrtc::Sdp s) const {
    s.fingerprint = cert->fingerprint();
    for (auto& m : s.media)
      if (!m.fingerprint.empty()) m.fingerprint = cert->fingerprint();
    return s;
  }

  void on_answer(const webrtc::Sdp& a, Clock::time_point now) {
    (void)sdp_peer->accept_answer(*pending, a);
    pending.reset();
    const auto& m0 = a.media.front();
    ice = std::make_unique<webrtc::IceAgent>(webrtc::IceRole::Controlling, sdp_peer->local_ufrag(),
                                             sdp_peer->local_pwd(), 0x1234567890abcdefull, now);
    ice->set_remote_credentials(a.ufrag(m0), a.pwd(m0));
    for (const auto& c : m0.candidates)
      if (auto addr = webrtc::parse_ipv4(c.address, c.port)) ice->add_remote_candidate(*addr, c.priority);
    auto d = webrtc::DtlsTransport::create(
        cert, a.setup_of(m0) == "active" ? webrtc::DtlsTransport::Role::Server : webrtc::DtlsTransport::Role::Client,
        a.fingerprint_of(m0),
        {webrtc::SrtpProfile::AeadAes256Gcm, webrtc::SrtpProfile::AeadAes128Gcm, webrtc::SrtpProfile::Aes128CmSha1_80});
    if (!d) throw std::runtime_error(d.error().text());
    dtls = std::move(*d);
    dtls->start(now);
  }

  void on_offer(const webrtc::Sdp& o) {
    auto a = sdp_peer->accept_offer(o);
    if (!a) return;
    for (const auto& m : o.media)
      if (m.kind == webrtc::MediaKind::Video && m.direction == webrtc::Direction::SendOnly && !m.ssrcs.empty()) {
        media_ssrc = m.ssrcs.front();
        rtx_ssrc = m.rtx_ssrc.value_or(0);
      }
    sig.say({{"t", "answer"}, {"sdp", webrtc::render_sdp(mine(*a))}});
  }

  void on_rtp(std::vector<uint8_t> d) {
    ++rtp_in;
    if (!srtp_in || !srtp_in->unprotect_rtp(d)) return;
    auto p = webrtc::parse_rtp(d);
    if (!p) return;
    if (p->header.ssrc == media_ssrc && seen.insert(p->header.seq).second) {
      history.push_back(p->header.seq);
      if (history.size() > 1024) seen.erase(history.front()), history.pop_front();
    } else if (rtx_ssrc && p->header.ssrc == rtx_ssrc && p->payload.size() >= 2) {
      ++rtx;
      ++rtx_of[uint16_t(p->payload[0] << 8 | p->payload[1])];
    }
  }

  void step(Clock::time_point now) {
    sig.poll();
    for (; !sig.inbox.empty(); sig.inbox.pop_front()) {
      auto& m = sig.inbox.front();
      if (!m.is_object() || !m.contains("sdp")) continue;
      auto s = webrtc::parse_sdp(m["sdp"].get<std::string>());
      if (!s) continue;
      if (m["t"] == "answer" && pending) on_answer(*s, now);
      else if (m["t"] == "offer") on_offer(*s);
    }
    std::array<uint8_t, 4000> buf;
    while (auto got = sock.receive(buf)) {
      if (!*got) break;
      std::span<const uint8_t> d(buf.data(), (*got)->first);
      ++kinds[int(webrtc::classify(d))];
      switch (webrtc::classify(d)) {
        case webrtc::DatagramKind::Stun:
          if (ice) ice->receive(d, (*got)->second, now);
          break;
        case webrtc::DatagramKind::Dtls:
          if (dtls) dtls->receive(d, now);
          break;
        case webrtc::DatagramKind::Rtp:
          on_rtp({d.begin(), d.end()});
          break;
        default:
          break;
      }
    }
    if (!ice) return;
    ice->tick(now);
    for (auto& o : ice->take_outgoing()) (void)sock.send_to(o.bytes, o.to);
    dtls->handle_timeout(now);
    if (auto to = ice->selected())
      for (auto& d : dtls->take_outgoing()) (void)sock.send_to(d, *to);
    if (dtls->connected() && !srtp_out && dtls->keys()) {
      const auto& k = *dtls->keys();
      auto out = webrtc::SrtpSession::create(k.profile, k.local, webrtc::SrtpSession::Direction::Outbound);
      auto in = webrtc::SrtpSession::create(k.profile, k.remote, webrtc::SrtpSession::Direction::Inbound);
      if (out && in) srtp_out = std::move(*out), srtp_in = std::move(*in);
    }
  }

  // One SRTCP NACK naming every packet of the history.
  bool nack_everything() { return nack({history.begin(), history.end()}); }
  // One naming `count` numbers the relay never sent: those half the number space away.
  bool nack_gone(size_t count) {
    if (history.empty()) return false;
    std::vector<uint16_t> gone;
    for (size_t i = 0; i < count; ++i) gone.push_back(uint16_t(history.back() + 20000 + i));
    return nack(gone);
  }
  bool nack(const std::vector<uint16_t>& seqs) {
    auto to = ice ? ice->selected() : std::nullopt;
    if (!to || !srtp_out || history.empty()) return false;
    std::vector<uint8_t> pkt;
    webrtc::append_rtcp(pkt, webrtc::Nack{0x0a77ac4e, media_ssrc, seqs});
    if (!srtp_out->protect_rtcp(pkt)) return false;
    return sock.send_to(pkt, *to).has_value();
  }
};

// od-relay with its media side and two meetings on it, each as id and password.
struct TwoRooms {
  ScopedEnv insecure{"VN_ALLOW_INSECURE_RELAY", "1"};
  RelayProcess relay{
      std::vector<std::string>{"--insecure", "--token", "alice:tok-a", "--media", std::string(rtctest::kNetnsAddress) + ":0"}};
  std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws";
  std::pair<std::string, std::string> a = meeting(), b = meeting();
  std::pair<std::string, std::string> meeting() const {
    auto body = post(relay.port(), "/api/meeting", "tok-a", R"({"titel":"Raum"})");
    auto j = json::parse(body, nullptr, false);
    if (!j.is_object()) throw std::runtime_error("meeting not created: " + body);
    return {j["id"], j["passwort"]};
  }
};

class RelayNackAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = rtctest::enter_private_network();
    ASSERT_TRUE(why.empty()) << why;
  }
};

TEST_F(RelayNackAttack, ANackForTheWholeHistory100TimesASecondStaysWithinTheCapAndSparesOtherRooms) {
  ASSERT_TRUE(webrtc::install_crypto_provider());
  TwoRooms w;
  const std::string &url = w.url, &room_a = w.a.first, &pass_a = w.a.second, &room_b = w.b.first,
                    &pass_b = w.b.second;

  // Room A: a camera sender and the attacker that receives it. Room B: voice between two.
  Participant sender(url, room_a, pass_a, "Kamera");
  Attacker attacker(url, room_a, pass_a);
  Participant speaker(url, room_b, pass_b, "Sprecher"), listener(url, room_b, pass_b, "Hoerer");
  bool published = false;
  auto next_voice = Clock::now(), next_picture = Clock::now();
  auto step_all = [&] {
    auto now = Clock::now();
    for (Participant* p : {&sender, &speaker, &listener}) p->step(now);
    attacker.step(now);
    if (sender.connected && !published) {
      sender.sig.say({{"t", "publish"}, {"mid", sender.camera_mid}, {"screen", false}});
      published = true;
    }
    for (; next_voice <= now; next_voice += std::chrono::milliseconds(20)) speaker.send_voice();
    for (; next_picture <= now; next_picture += std::chrono::milliseconds(33)) sender.send_picture();
  };
  // The attacker needs a history worth asking for, the other room its voice under way.
  auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until && (attacker.history.size() < 600 || listener.voice_in < 25)) step_all();
  ASSERT_GE(attacker.history.size(), 600u)
      << "the camera did not reach the attacker: sender " << (sender.connected ? "connected" : "not connected")
      << ", attacker ICE " << (attacker.ice ? int(attacker.ice->state()) : -1) << ", DTLS "
      << (attacker.dtls ? (attacker.dtls->connected() ? "up" : attacker.dtls->error()) : "none") << ", "
      << attacker.rtp_in << " RTP datagrams, camera ssrc " << attacker.media_ssrc << " kinds " << attacker.kinds[1] << "/"
      << attacker.kinds[2] << "/" << attacker.kinds[3] << "/" << attacker.kinds[4] << ", pictures sent " << sender.pictures << " " << sender.why;
  ASSERT_GE(listener.voice_in, 25u) << "no voice in the other room";
  ASSERT_EQ(attacker.rtx, 0u) << "retransmissions before any NACK";

  const uint64_t voice_before = listener.voice_in;
  uint64_t nacks = 0;
  auto start = Clock::now(), next_nack = start;
  while (Clock::now() < start + std::chrono::seconds(3)) {
    step_all();
    for (auto now = Clock::now(); next_nack <= now; next_nack += std::chrono::milliseconds(10))
      nacks += attacker.nack_everything();
  }
  const uint64_t voice_during = listener.voice_in - voice_before;
  // What the relay still sends on the last NACKs.
  for (auto tail = Clock::now() + std::chrono::milliseconds(300); Clock::now() < tail;) step_all();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("%llu NACKs of %zu packets each in 3 s: %llu sent again (most %d times one packet); other room's voice %llu of 150\n",
              (unsigned long long)nacks, attacker.history.size(), (unsigned long long)attacker.rtx,
              [&] { int m = 0; for (auto& [q, n] : attacker.rtx_of) m = std::max(m, n); return m; }(),
              (unsigned long long)voice_during);
  EXPECT_GE(nacks, 290u);
  // Each NACK names ~1,000 packets: without a cap that is ~300,000 resends.
  EXPECT_GT(attacker.rtx, 0u) << "the relay never answered a NACK";
  EXPECT_LE(double(attacker.rtx), 200.0 + 200.0 * seconds) << "over " << seconds << " s";
  int most = 0;
  for (auto& [seq, n] : attacker.rtx_of) most = std::max(most, n);
  EXPECT_LE(most, 3) << "a packet was sent again more than three times";
  // 3 s of 20 ms frames is 150; the other room keeps at least 90 % of its voice.
  EXPECT_GE(voice_during, 135u) << "voice frames in the other room while the attack ran";
}

// The processor time a thread of `pid` named `name` has used so far, from /proc.
double thread_cpu_seconds(pid_t pid, const std::string& name) {
  namespace fs = std::filesystem;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(t.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the name in parentheses: state is the 3rd, utime and stime the 14th and 15th.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    if (f.size() < 13) return -1;
    return double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
  }
  return -1;
}

// NACKs naming ~15,000 numbers the relay never held, some 450 a second from one participant:
// they cost budget as held ones do and each is found missing in one look, so the media
// thread stays well under a core and a meeting in another room keeps its picture rate.
TEST_F(RelayNackAttack, NacksForNumbersNotHeldLeaveTheMediaThreadMostlyIdleAndOtherRoomsTheirPictures) {
  ASSERT_TRUE(webrtc::install_crypto_provider());
  TwoRooms w;
  auto& relay = w.relay;
  const std::string &url = w.url, &room_a = w.a.first, &pass_a = w.a.second, &room_b = w.b.first,
                    &pass_b = w.b.second;

  // Room A: a camera and the attacker that receives it. Room B: a camera and its viewer.
  Participant sender(url, room_a, pass_a, "Kamera");
  Attacker attacker(url, room_a, pass_a);
  Participant camera(url, room_b, pass_b, "Zweite"), viewer(url, room_b, pass_b, "Zuschauer");
  bool published_a = false, published_b = false;
  auto next_picture = Clock::now();
  auto step_all = [&] {
    auto now = Clock::now();
    for (Participant* p : {&sender, &camera, &viewer}) p->step(now);
    attacker.step(now);
    if (sender.connected && !published_a)
      sender.sig.say({{"t", "publish"}, {"mid", sender.camera_mid}, {"screen", false}}), published_a = true;
    if (camera.connected && !published_b)
      camera.sig.say({{"t", "publish"}, {"mid", camera.camera_mid}, {"screen", false}}), published_b = true;
    for (; next_picture <= now; next_picture += std::chrono::milliseconds(33)) {
      sender.send_picture();
      camera.send_picture(3000);  // within the starting estimate: every picture leaves
    }
  };
  auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until && (attacker.history.size() < 100 || viewer.pictures_in < 30)) step_all();
  ASSERT_GE(attacker.history.size(), 100u) << "the camera did not reach the attacker";
  ASSERT_GE(viewer.pictures_in, 30u) << "no pictures in the other room";

  // A quiet second for the figures to compare with.
  auto measure = [&](auto&& during) {
    const uint64_t pictures = viewer.pictures_in;
    const int sent = camera.pictures;
    const double cpu = thread_cpu_seconds(relay.pid(), "meetmedia");
    const auto start = Clock::now();
    while (Clock::now() < start + std::chrono::seconds(3)) {
      step_all();
      during();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return std::tuple<double, double, double>{double(viewer.pictures_in - pictures) / wall,
                                              double(camera.pictures - sent) / wall,
                                              (thread_cpu_seconds(relay.pid(), "meetmedia") - cpu) / wall};
  };
  auto [quiet_rate, quiet_sent, quiet_cpu] = measure([] {});
  ASSERT_GE(quiet_cpu, 0) << "no media thread found in /proc";
  uint64_t nacks = 0;
  auto next_nack = Clock::now();
  auto [rate, sent, cpu] = measure([&] {
    for (auto now = Clock::now(); next_nack <= now; next_nack += std::chrono::microseconds(2222))
      nacks += attacker.nack_gone(15000);
  });
  std::printf("%llu NACKs of 15,000 numbers not held in 3 s; other room %.1f of %.1f pictures/s (quiet %.1f of "
              "%.1f); media thread %.0f %% of a core (quiet %.0f %%); %llu sent again\n",
              (unsigned long long)nacks, rate, sent, quiet_rate, quiet_sent, cpu * 100, quiet_cpu * 100,
              (unsigned long long)attacker.rtx);
  EXPECT_GE(nacks, 1200u) << "the flood did not reach its rate";
  EXPECT_EQ(attacker.rtx, 0u) << "numbers never sent were sent again";
  EXPECT_GE(quiet_rate, quiet_sent * 0.9) << "the other room lost pictures before the flood";
  EXPECT_GE(rate, sent * 0.9) << "the other room's pictures slowed down";
  EXPECT_LT(cpu, 0.5) << "the media thread's share of a core while the flood ran";
}

}  // namespace
