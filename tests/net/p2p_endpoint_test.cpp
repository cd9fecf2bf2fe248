// The endpoint without its tasks: datagrams are read by hand and handed to
// handle_packet, on a manual clock, so every step of the path's rules shows.
#include "net/p2p_endpoint.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include "app/host_state.hpp"
#include "net/codec.hpp"
#include "net/p2p_endpoint_impl.hpp"

namespace {

using namespace std::chrono_literals;
using p2p::PacketKind;
using p2p::PeerAddr;

constexpr std::array<uint8_t, 32> kSessionKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

PeerAddr loopback(const p2p::P2pEndpoint& ep) { return PeerAddr::v4({127, 0, 0, 1}, ep.local_port()); }

struct Datagram {
  std::vector<uint8_t> bytes;
  PeerAddr from;
};

// One datagram from the endpoint's socket, read by hand (the receive task does not run here).
std::optional<Datagram> read_raw(p2p::P2pEndpoint& ep, int timeout_ms = 500) {
  // Polling first keeps a test from hanging in the receive when nothing was sent; a timeout gives
  // nullopt, which tests also use to show that the other side stayed silent.
  auto& s = ep.net().socket;
  pollfd p{s.native_handle(), POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  // Larger than any UDP payload, so a datagram is never cut short here.
  std::vector<uint8_t> buf(65536);
  boost::asio::ip::udp::endpoint from;
  boost::system::error_code ec;
  size_t n = s.receive_from(boost::asio::buffer(buf), from, 0, ec);
  if (ec) return std::nullopt;
  buf.resize(n);
  return Datagram{std::move(buf), p2p::from_endpoint(from)};
}

// Reads, opens and handles one datagram; the opened packet, or none when nothing opened.
std::optional<p2p::Bytes> pump(p2p::P2pEndpoint& ep, p2p::Reassembly& r, p2p::P2pEndpoint::time_point start) {
  // The packet is returned even when handle_packet ignores it, so a successful pump shows only
  // that the datagram opened. Any answer the handler sends waits in the other side's socket until
  // that side is pumped.
  auto d = read_raw(ep);
  if (!d) return std::nullopt;
  auto packet = ep.open_datagram(d->bytes);
  if (packet) p2p::handle_packet(ep, *packet, d->from, r, start);
  return packet;
}

// Encodes a message without data first to learn its overhead, then fills the rest so that the
// encoded size is exactly total. total must not be below that overhead, or the subtraction wraps
// around. The byte pattern repeats every 256 bytes, which does not divide 1200, so chunks put
// together in the wrong order would show.
std::vector<uint8_t> video_message(size_t total) {
  proto::Video v{640, 480, true, {}};
  auto empty = proto::encode(v);
  v.data.assign(total - empty.size(), 0);
  for (size_t i = 0; i < v.data.size(); ++i) v.data[i] = uint8_t(i * 7);
  auto m = proto::encode(v);
  EXPECT_EQ(m.size(), total);
  return m;
}

// Two endpoints with the same session key and opposite sides, sharing one manual clock. Nothing is
// received or handled unless a test pumps it, and time passes for both only when a test advances
// the clock.
class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<base::ManualClock>();
    auto v = p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Viewer, p2p::make_stop_flag(), {clock, {}});
    auto h = p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Host, p2p::make_stop_flag(), {clock, {}});
    ASSERT_TRUE(v && h);
    viewer = *v;
    host = *h;
    start = clock->now();
  }

  // Probe both ways and answer, so both sides are direct with each other.
  void bring_up() {
    // Each pump takes one datagram, so the order is fixed: the host must handle the probe before
    // the viewer can find an answer. The second half repeats this in the other direction, because
    // an answer makes only the side that probed direct. Both sockets are drained afterwards, so
    // later reads see just what the test sends.
    ASSERT_TRUE(p2p::send_probe(*viewer, loopback(*host), PacketKind::Probe, 0));
    ASSERT_TRUE(pump(*host, host_r, start));  // host answers
    ASSERT_TRUE(pump(*viewer, viewer_r, start));
    ASSERT_TRUE(p2p::send_probe(*host, loopback(*viewer), PacketKind::Probe, 0));
    ASSERT_TRUE(pump(*viewer, viewer_r, start));
    ASSERT_TRUE(pump(*host, host_r, start));
    ASSERT_TRUE(viewer->direct_up && host->direct_up);
  }

  std::shared_ptr<base::ManualClock> clock;
  p2p::EndpointPtr viewer, host;
  p2p::Reassembly viewer_r, host_r;
  // Zero point for probe values, which count milliseconds from here.
  p2p::P2pEndpoint::time_point start;
};

TEST(P2pEndpoint, UdpKeyIsItsOwnAndNopP2pRefusesOpening) {
  EXPECT_NE(p2p::udp_key(kSessionKey), kSessionKey);
  {
    setenv("VN_NOP2P", "", 1);
    auto ep = p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Host, p2p::make_stop_flag());
    // Cleared straight after the call, since the environment belongs to the whole process and
    // would stop the open below and those of later tests.
    unsetenv("VN_NOP2P");
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().text(), "per VN_NOP2P abgeschaltet");
  }
  auto ep = p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Host, p2p::make_stop_flag());
  ASSERT_TRUE(ep);
  EXPECT_NE((*ep)->local_port(), 0);
}

TEST(P2pEndpoint, CandidateTextsAreParsedAndReplaced) {
  auto ep = *p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Viewer, p2p::make_stop_flag());
  // Entries that don't parse are skipped one by one without spoiling the rest: port 0, a port
  // above 65535, a missing port or host, and an address of three parts. The accepted ones keep
  // their order.
  ep->add_peer_candidates({"192.168.1.5:4000", "10.0.0.1:0", "not an address", "1.2.3.4:70000", "[::1]:9",
                           "1.2.3.4:", ":80", "1.2.3:80", "8.8.8.8:53"});
  auto list = ep->peer_candidates();
  std::vector<std::string> texts;
  for (auto& a : list) texts.push_back(a.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.5:4000", "[::1]:9", "8.8.8.8:53"}));
  // A new list takes the place of the old one, so three candidates become one.
  ep->add_peer_candidates({"127.0.0.1:1"});
  ASSERT_EQ(ep->peer_candidates().size(), 1u);
  EXPECT_EQ(ep->peer_candidates()[0].text(), "127.0.0.1:1");
}

TEST_F(Pair, ProbesConfirmThePeerAndOnlyAnAnswerMakesTheSideDirect) {
  clock->advance(40ms);
  // The value 25 stands for the sender's time since start. The peer returns it unchanged in the
  // answer, so the sender can work out the round trip without remembering its probes.
  ASSERT_TRUE(p2p::send_probe(*viewer, loopback(*host), PacketKind::Probe, 25));
  auto probe = pump(*host, host_r, start);
  ASSERT_TRUE(probe);
  // A probe that opens is enough for the host to learn the viewer's address, taken from the
  // datagram's source.
  EXPECT_EQ(host->confirmed_peer(), loopback(*viewer));
  EXPECT_FALSE(host->direct_up);  // a probe alone proves nothing about our own sending

  auto answer = pump(*viewer, viewer_r, start);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[0], uint8_t(PacketKind::ProbeAnswer));
  EXPECT_EQ(p2p::probe_value(*answer), 25u);
  EXPECT_TRUE(viewer->direct_up);
  EXPECT_EQ(viewer->round_trip_ms, 15u);  // 40 ms since start minus the probe's 25
  EXPECT_EQ(viewer->confirmed_peer(), loopback(*host));
}

TEST_F(Pair, RelayPauseIgnoresProbesAndEndsAfterItsTime) {
  host->start_relay_pause();
  EXPECT_TRUE(host->relay_pause_active());
  ASSERT_TRUE(p2p::send_probe(*viewer, loopback(*host), PacketKind::Probe, 1));
  // The probe still opens, so the pump succeeds; it is the handler that leaves it unanswered and
  // does not take the sender as its peer.
  ASSERT_TRUE(pump(*host, host_r, start));
  EXPECT_FALSE(read_raw(*viewer, 100));  // no answer during the pause
  EXPECT_FALSE(host->confirmed_peer());

  clock->advance(59s);
  EXPECT_TRUE(host->relay_pause_active());
  // Now 59 s + 1 s = 60 s have passed, and the pause is over at exactly that point. Asking twice
  // checks that the end is lasting and not reported just once.
  clock->advance(1s);
  EXPECT_FALSE(host->relay_pause_active());
  EXPECT_FALSE(host->relay_pause_active());
  ASSERT_TRUE(p2p::send_probe(*viewer, loopback(*host), PacketKind::Probe, 1));
  ASSERT_TRUE(pump(*host, host_r, start));
  EXPECT_TRUE(read_raw(*viewer));
}

TEST_F(Pair, PicturesAreSentOnlyWhileDirectAndWithinTheReceiversLimit) {
  // One byte more than a chunk holds, so this picture travels as two chunks of 1200 and 1 bytes.
  auto small = video_message(1201);
  EXPECT_FALSE(p2p::send_picture(*host, small));  // no peer yet
  bring_up();
  EXPECT_FALSE(p2p::send_picture(*host, std::vector<uint8_t>{0x24, 1, 2}));  // only Video travels here

  ASSERT_TRUE(p2p::send_picture(*host, small));
  EXPECT_EQ(host->pictures_sent, 1u);
  // Each chunk has a 9-byte header and sealing adds 29 bytes per datagram: 1200 + 9 + 29 = 1238
  // and 1 + 9 + 29 = 39, together 1277. The probes and answers of bring_up are not counted.
  EXPECT_EQ(host->bytes_sent, 1209u + 29 + 10 + 29);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pump(*viewer, viewer_r, start));
  auto ready = viewer_r.take_ready(clock->now(), 0);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], small);

  // More than 4096 chunks would be dropped chunk by chunk by the receiver: the relay carries it.
  auto huge = video_message(4096 * 1200 + 1);
  // 4096 * 1200 + 1 bytes would need 4097 chunks. The refusal must not use up a picture id, or the
  // receiver would see a gap for a picture that was never sent on this path.
  uint32_t next = host->next_picture_id;
  EXPECT_FALSE(p2p::send_picture(*host, huge));
  EXPECT_EQ(host->pictures_too_large, 1u);
  EXPECT_EQ(host->next_picture_id, next);
  EXPECT_TRUE(p2p::send_picture(*host, video_message(4096 * 1200)));

  // The host still has a confirmed peer here, so the flag alone is enough to stop sending.
  host->direct_up = false;
  EXPECT_FALSE(p2p::send_picture(*host, small));
}

TEST_F(Pair, NacksAreAnsweredFromTheHistory) {
  bring_up();
  auto msg = video_message(3000);  // chunks of 1200, 1200, 600
  ASSERT_TRUE(p2p::send_picture(*host, msg));
  // Reading without opening or handling acts as loss on the line: the viewer's reassembly never
  // learns of these chunks.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(read_raw(*viewer));  // all lost

  // An empty list asks for the whole picture. In the second case index 9 lies beyond the three
  // chunks and is skipped, while the repeated 2 is sent twice, in the order asked.
  struct Case {
    std::vector<uint16_t> ask;
    std::vector<uint16_t> expect;
  } cases[] = {{{}, {0, 1, 2}}, {{2, 2, 9, 0}, {2, 2, 0}}};
  for (const auto& c : cases) {
    // The first picture of a fresh endpoint has id 0, which is what this NACK names.
    ASSERT_TRUE(viewer->send_packet(p2p::nack_packet(0, c.ask), loopback(*host)));
    ASSERT_TRUE(pump(*host, host_r, start));
    for (uint16_t want : c.expect) {
      auto packet = pump(*viewer, viewer_r, start);
      ASSERT_TRUE(packet);
      auto chunk = p2p::parse_chunk(*packet);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->index, want);
    }
    EXPECT_FALSE(read_raw(*viewer, 50));
  }
  // Three chunks from each of the two requests. The picture was complete after the first, and the
  // repeats must not deliver it a second time.
  EXPECT_EQ(host->chunks_resent, 6u);
  auto ready = viewer_r.take_ready(clock->now(), 0);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], msg);

  // A picture older than the history's 300 ms is not resent; a list of 501 is ignored.
  clock->advance(301ms);
  ASSERT_TRUE(viewer->send_packet(p2p::nack_packet(0, {}), loopback(*host)));
  ASSERT_TRUE(pump(*host, host_r, start));
  EXPECT_FALSE(read_raw(*viewer, 50));
  // Built by hand because nack_packet cuts its list at 500. The count 0x01F5 is 501 and the length
  // matches it, so the limit is the only thing this packet breaks.
  std::vector<uint8_t> long_nack{3, 0, 0, 0, 1, 0x01, 0xF5};
  long_nack.resize(7 + 2 * 501, 0);
  uint64_t ignored = host->packets_ignored;
  ASSERT_TRUE(viewer->send_packet(long_nack, loopback(*host)));
  ASSERT_TRUE(pump(*host, host_r, start));
  EXPECT_EQ(host->packets_ignored, ignored + 1);
}

TEST_F(Pair, BadDatagramsAreDroppedAndCounted) {
  auto other_key = kSessionKey;
  other_key[0] ^= 1;
  auto stranger = *p2p::P2pEndpoint::open(other_key, crypto::Side::Viewer, p2p::make_stop_flag(), {clock, {}});
  // Has the right key but seals as a host, so its packets are in the direction the host itself
  // sends. The host must refuse them, or its own datagrams could be played back to it.
  auto reflector = *p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Host, p2p::make_stop_flag(), {clock, {}});
  crypto::SessionCipher relay_form(kSessionKey, crypto::Side::Viewer);  // the session key, not the UDP key

  // Sends bytes as they are, without sealing, through another endpoint's socket.
  auto raw_send = [&](std::vector<uint8_t> bytes) {
    boost::system::error_code ec;
    stranger->net().socket.send_to(boost::asio::buffer(bytes), p2p::to_endpoint(loopback(*host)), 0, ec);
    ASSERT_FALSE(ec);
  };
  auto probe = p2p::probe_packet(PacketKind::Probe, 7);
  raw_send({});                                                       // empty
  raw_send({0x10, 2, 0, 0});                                          // truncated
  raw_send(std::vector<uint8_t>(2000, 0xAB));                         // garbage
  raw_send(relay_form.seal_shared(probe));                            // a relay-key frame
  ASSERT_TRUE(stranger->send_packet(probe, loopback(*host)));         // foreign key
  ASSERT_TRUE(reflector->send_packet(probe, loopback(*host)));        // the host's own direction
  // One pump per datagram sent, the empty one included, since UDP delivers it as a datagram of
  // length zero.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(pump(*host, host_r, start)) << i;
  EXPECT_EQ(host->datagrams_dropped, 6u);

  // A replayed datagram opens once only.
  ASSERT_TRUE(viewer->send_packet(probe, loopback(*host)));
  // The same bytes are opened twice by hand: the first time succeeds, the second counts as a drop,
  // taking the total from 6 to 7.
  auto d = read_raw(*host);
  ASSERT_TRUE(d);
  EXPECT_TRUE(host->open_datagram(d->bytes));
  EXPECT_FALSE(host->open_datagram(d->bytes));
  EXPECT_EQ(host->datagrams_dropped, 7u);

  // Malformed packets that open are ignored after touching last_received.
  std::vector<std::vector<uint8_t>> malformed = {
      {9, 1, 2},                                          // unknown kind
      {2, 0, 0, 0, 1, 0, 0},                              // chunk too short
      {2, 0, 0, 0, 1, 0, 0, 0x10, 0x01, 5},               // count 4097
      {3, 0, 0, 0, 1, 0, 2, 0},                           // nack missing an index
      {3, 0, 0},                                          // nack too short
  };
  uint64_t ignored = host->packets_ignored;
  for (auto& m : malformed) {
    // Moving the clock before each packet gives every one its own time, so the check below can't
    // pass on the previous packet's value.
    clock->advance(1ms);
    ASSERT_TRUE(viewer->send_packet(m, loopback(*host)));
    ASSERT_TRUE(pump(*host, host_r, start));
    EXPECT_EQ(host->last_received(), clock->now());
  }
  EXPECT_EQ(host->packets_ignored, ignored + malformed.size());
  // None of the malformed chunks may leave a half-built picture behind.
  EXPECT_EQ(host_r.entries(), 0u);
}

TEST_F(Pair, HostShowsThePathInItsStatusText) {
  auto state = app_core::make_host_state({});
  // Set by hand, as no probe has run in this test; the status text takes its number from here.
  host->round_trip_ms = 12;
  p2p::show_path_state(state.get(), *host, true);
  EXPECT_EQ(state->direct_path, 1);
  EXPECT_EQ(state->status.get(), "Verbunden - direkter Weg (12 ms)");
  p2p::show_path_state(state.get(), *host, false);
  EXPECT_EQ(state->direct_path, 0);
  EXPECT_EQ(state->status.get(), "Verbunden - ueber Relay");
  state->set_host_status("x");
  p2p::show_path_state(state.get(), *viewer, true);  // the viewer writes no status text
  EXPECT_EQ(state->status.get(), "x");
  EXPECT_EQ(state->direct_path, 1);
}

}  // namespace
