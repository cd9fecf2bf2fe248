/*
 * Drives yamux sessions in memory, without sockets or threads: bytes enter through receive(), and
 * replies and notices collect until take_output() and take_events() fetch them. Some tests join a
 * client and a server through Pair, others feed a lone server hand-built frames and split its
 * output back into headers. They cover opening and half-closing, window accounting, trouble that
 * breaks a single stream, and faults that end the whole session. Because output collects, a test
 * takes it before the step whose frames it wants to see alone.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>

#include "tunnel/proto/yamux_session.hpp"

namespace {

using yamux::Event;
using yamux::Header;
using yamux::Role;
using yamux::Session;
using yamux::Type;
namespace flag = yamux::flag;

// Gives "(ok)" on success, so an unexpected success shows up as a text mismatch instead of reading
// an error that is not there.
std::string err(const auto& r) { return r ? std::string("(ok)") : r.error().text(); }

// The length is passed apart from the body because it is a byte count only in data frames;
// elsewhere it holds a window delta, a ping value or a go-away code. For a data frame the caller
// must pass the body's size itself.
base::Bytes frame(Type t, uint16_t flags, uint32_t id, uint32_t len, base::ByteView body = {}) {
  const auto h = yamux::encode(Header{t, flags, id, len});
  base::Bytes b(h.size() + body.size());
  std::copy(h.begin(), h.end(), b.begin());
  std::copy(body.begin(), body.end(), b.begin() + static_cast<std::ptrdiff_t>(h.size()));
  return b;
}

// Splits a session's output back into frames (headers only, bodies skipped).
std::vector<Header> frames_of(const base::Bytes& out) {
  std::vector<Header> hs;
  std::size_t off = 0;
  // Stops when less than a whole header is left; the size check after the loop then reports the
  // leftover bytes.
  while (off + yamux::kHeaderSize <= out.size()) {
    auto h = yamux::decode(base::ByteView(out).subspan(off, yamux::kHeaderSize));
    EXPECT_TRUE(h) << err(h);
    if (!h) break;
    hs.push_back(*h);
    // Only data frames have a body to skip. Adding the length of a window update, say 262144,
    // would jump over the frames behind it.
    off += yamux::kHeaderSize + (h->type == Type::Data ? h->length : 0);
  }
  // A cut-off header leaves off below the size and a cut-off body pushes it beyond, so equality
  // proves that the output ends on a frame boundary.
  EXPECT_EQ(off, out.size());
  return hs;
}

// Two sessions wired back to back; bytes move in random splits to exercise partial frames.
struct Pair {
  Session client{Role::Client};
  Session server{Role::Server};
  // The fixed seed gives the same splits on each run, so a failure can be repeated.
  std::mt19937 rng{7};

  // Returns void because the ASSERT macros can only be used in functions that do.
  void feed(Session& to, const base::Bytes& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      // Pieces are 1 to 40000 bytes, capped at what is left. A 16 KiB frame can thus be cut in its
      // header or body, or arrive together with others, and the added 1 keeps the loop moving.
      const std::size_t n = std::min<std::size_t>(bytes.size() - off, 1 + rng() % 40000);
      ASSERT_TRUE(to.receive(base::ByteView(bytes).subspan(off, n)));
      off += n;
    }
  }
  void pump() {
    for (;;) {
      // Both outputs are taken before either is delivered, so replies caused by this round travel
      // in the next one. The loop ends once a whole round finds both sides silent.
      auto a = client.take_output();
      auto b = server.take_output();
      if (a.empty() && b.empty()) return;
      feed(server, a);
      feed(client, b);
    }
  }
  // Stops on an error as well as on an empty read, so the returned text alone doesn't tell whether
  // the stream is waiting, ended or reset. Tests ask read() again afterwards to find out.
  static std::string drain(Session& s, uint32_t id) {
    std::string got;
    uint8_t buf[3000];
    for (;;) {
      auto r = s.read(id, buf);
      if (!r || r->n == 0) return got;
      got.append(reinterpret_cast<char*>(buf), r->n);
    }
  }
};

TEST(TunnelYamuxSession, OpenExchangeHalfCloseAndOrderlyRelease) {
  Pair p;
  auto id = p.client.open();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  // The opening frame as the Go library expects it: a window update with SYN and delta 0.
  const auto opening = p.client.take_output();
  EXPECT_EQ(opening, frame(Type::WindowUpdate, flag::Syn, 1, 0));
  ASSERT_TRUE(p.server.receive(opening));
  EXPECT_EQ(p.server.take_events(), (std::vector<Event>{{Event::Inbound, 1}}));
  // The acknowledgement goes out on receipt of the SYN, before anyone has called accept().
  EXPECT_EQ(p.server.take_output(), frame(Type::WindowUpdate, flag::Ack, 1, 0));
  ASSERT_EQ(p.server.accept(), 1u);
  // Each inbound stream is handed out once; after that the queue is empty.
  EXPECT_EQ(p.server.accept(), std::nullopt);

  ASSERT_EQ(p.client.send(1, base::as_bytes("hello")), 5u);
  ASSERT_TRUE(p.client.close_write(1));
  p.pump();
  EXPECT_EQ(Pair::drain(p.server, 1), "hello");
  // An empty span takes no bytes but still reports the state. The end shows here because "hello"
  // has been drained and the client's FIN has arrived.
  auto end = p.server.read(1, std::span<uint8_t>());
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->end);

  // The client reads after closing its own side; the server writes after the client's FIN.
  ASSERT_EQ(p.server.send(1, base::as_bytes("late reply")), 10u);
  EXPECT_EQ(err(p.client.send(1, base::as_bytes("x"))), "yamux: stream closed for writing");
  ASSERT_TRUE(p.server.close_write(1));
  p.pump();
  EXPECT_EQ(Pair::drain(p.client, 1), "late reply");
  EXPECT_TRUE(p.client.info(1)->read_closed);

  // Both directions finished: releasing sends nothing more.
  p.client.release(1);
  p.server.release(1);
  EXPECT_TRUE(p.client.take_output().empty());
  EXPECT_TRUE(p.server.take_output().empty());
  EXPECT_EQ(p.server.stream_count(), 0u);
  auto second = p.client.open();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 3u);  // client ids stay odd and rise
}

TEST(TunnelYamuxSession, FlowControlCarriesLargeTransferIntact) {
  // The sender never exceeds the window, frames stay at 16 KiB, and the reader's
  // pace decides how much is in flight.
  Pair p;
  const uint32_t id = *p.client.open();
  p.pump();
  ASSERT_EQ(p.server.accept(), id);
  // 3 MiB is twelve times the initial window of 262144 bytes, so the transfer can only finish if
  // window updates flow back.
  base::Bytes data(3u << 20);
  std::iota(data.begin(), data.end(), uint8_t{0});
  // The ramp repeats every 256 bytes, so two swapped 16 KiB blocks would look right. The XOR makes
  // them differ: byte 4099 turns from 3 into 3 ^ 1 = 2.
  for (std::size_t i = 0; i < data.size(); i += 4099) data[i] ^= static_cast<uint8_t>(i >> 12);

  // send() takes as much as the window allows and returns that count. With the window used up it
  // returns 0, which is not an error.
  auto first = p.client.send(id, data);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, yamux::kInitialStreamWindow);
  EXPECT_EQ(*p.client.send(id, base::ByteView(data).subspan(*first)), 0u);  // window used up
  // The lambda also delivers the output it returns, so the frames checked here are the ones the
  // server gets and the transfer can go on from them.
  for (const auto& h : frames_of([&] {
         auto out = p.client.take_output();
         p.feed(p.server, out);
         return out;
       }())) {
    EXPECT_EQ(h.type, Type::Data);
    EXPECT_LE(h.length, 16u * 1024);
  }

  std::size_t sent = *first;
  base::Bytes got;
  uint8_t buf[65536];
  // Each round offers the rest, delivers it, reads at most 64 KiB and carries the new credit back.
  // Once all is sent the offered view is empty, and the rounds go on just to read.
  while (got.size() < data.size()) {
    auto w = p.client.send(id, base::ByteView(data).subspan(sent));
    ASSERT_TRUE(w) << err(w);
    sent += *w;
    p.pump();
    auto r = p.server.read(id, buf);
    ASSERT_TRUE(r) << err(r);
    got.insert(got.end(), buf, buf + r->n);
    // Brings window updates back to the client, so nothing is still on the way when both sides are
    // added up below.
    p.pump();
    // What is in flight never exceeds the largest stream window.
    ASSERT_LE(p.client.info(id)->send_window + p.server.info(id)->buffered, 16u << 20);
    ASSERT_TRUE(r->n > 0 || *w > 0) << "transfer stalled at " << got.size();
  }
  EXPECT_EQ(got, data);
}

TEST(TunnelYamuxSession, ConnectionWindowLimitsGrowthButNotTheInitialWindow) {
  yamux::Settings tight;
  tight.connection_window = 300 * 1024;  // room for little growth beyond the initial windows
  Session server(Role::Server, tight);
  base::Bytes in;
  for (uint32_t id : {1u, 3u}) {
    auto f = frame(Type::WindowUpdate, flag::Syn, id, 0);
    in.insert(in.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(server.receive(in));
  server.take_output();
  // Indexed by stream id, hence four entries for the ids 1 and 3.
  uint64_t granted[4] = {};
  base::Bytes body(yamux::kInitialStreamWindow, 0x5a);
  base::Bytes buf(yamux::kInitialStreamWindow);
  // Each stream's peer fills its first window; reading it all back grants a new one.
  for (uint32_t id : {1u, 3u}) {
    // Exactly 262144 bytes, the full window; one byte more would be a protocol fault.
    ASSERT_TRUE(server.receive(frame(Type::Data, 0, id, yamux::kInitialStreamWindow, body)));
    // The buffer is as large as the window, so a single read empties the stream.
    ASSERT_EQ(server.read(id, buf)->n, buf.size());  // a reader that keeps up
    for (const auto& h : frames_of(server.take_output())) {
      ASSERT_EQ(h.type, Type::WindowUpdate);
      granted[h.stream_id] += h.length;
    }
  }
  // Together the growth above 256 KiB per stream stays within the 300 KiB budget,
  // while every stream still gets at least its initial window back.
  EXPECT_GE(granted[1], yamux::kInitialStreamWindow);
  EXPECT_GE(granted[3], yamux::kInitialStreamWindow);
  // If stream 1 got 512 KiB and stream 3 got 256 KiB, the growth would be 256 KiB and fit; 512 KiB
  // for both would be 512 KiB of growth and fail. The subtraction can't wrap while the two checks
  // above hold.
  EXPECT_LE(granted[1] + granted[3] - 2 * yamux::kInitialStreamWindow, tight.connection_window);
  EXPECT_GT(granted[1], yamux::kInitialStreamWindow);  // the first stream grew
}

TEST(TunnelYamuxSession, ProtocolFaultsEndTheSessionWithGoAway) {
  struct Case {
    std::string name;
    base::Bytes in;
    std::string error;
  };
  // One byte above the window, which gives the 262145 in the expected message.
  base::Bytes big(yamux::kInitialStreamWindow + 1, 1);
  auto cat = [](base::Bytes a, const base::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The session under test is a server, so ids opened by its peer must be odd and rise. After 5,
  // both 5 and 3 are refused, even when the SYN rides on a data frame.
  const std::vector<Case> cases = {
      {"bad version", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: unsupported version 1"},
      {"even id from the client", frame(Type::WindowUpdate, flag::Syn, 2, 0), "yamux: stream id 2 not valid for a new stream"},
      {"id opened twice", cat(frame(Type::WindowUpdate, flag::Syn, 5, 0), frame(Type::WindowUpdate, flag::Syn, 5, 0)),
       "yamux: stream id 5 not valid for a new stream"},
      {"id going down", cat(frame(Type::WindowUpdate, flag::Syn, 5, 0), frame(Type::Data, flag::Syn, 3, 0)),
       "yamux: stream id 3 not valid for a new stream"},
      {"beyond the window", cat(frame(Type::WindowUpdate, flag::Syn, 1, 0), frame(Type::Data, 0, 1, big.size(), big)),
       "yamux: stream 1 sent 262145 bytes, beyond its window of 262144"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(Role::Server);
    auto st = s.receive(c.in);
    EXPECT_EQ(err(st), c.error);
    EXPECT_EQ(s.failure()->text(), c.error);
    auto hs = frames_of(s.take_output());
    ASSERT_FALSE(hs.empty());
    // Streams opened before the fault may have been acknowledged first, so only the last frame is
    // compared: a go-away on stream 0 with code 1.
    EXPECT_EQ(hs.back(), (Header{Type::GoAway, 0, 0, 1}));
    EXPECT_TRUE(s.ended());
    for (const auto& e : s.take_events())
      if (e.kind == Event::Inbound) {
        EXPECT_EQ(err(s.read(e.id, std::span<uint8_t>())), "yamux: stream reset");
      }
    // The ping is well formed, yet the first error is returned again: a failed session doesn't
    // recover.
    EXPECT_EQ(err(s.receive(frame(Type::Ping, flag::Syn, 0, 1))), c.error);  // stays failed
  }
}

TEST(TunnelYamuxSession, StreamLimitRefusesOnlyTheExtraStream) {
  Session s(Role::Server);
  base::Bytes in;
  // Opens the ids 1, 3, 5 up to 2 * 512 + 1 = 1025, one stream more than the limit of 512.
  for (uint32_t i = 0; i < 513; ++i) {
    auto f = frame(Type::WindowUpdate, flag::Syn, 2 * i + 1, 0);
    in.insert(in.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(s.receive(in));
  EXPECT_EQ(s.stream_count(), 512u);
  auto hs = frames_of(s.take_output());
  // Each SYN gets one answer in order of arrival, so index 511 is the last stream accepted, 1023,
  // and index 512 the refused one.
  ASSERT_EQ(hs.size(), 513u);
  EXPECT_EQ(hs[511], (Header{Type::WindowUpdate, flag::Ack, 1023, 0}));
  EXPECT_EQ(hs[512], (Header{Type::WindowUpdate, flag::Rst, 1025, 0}));
  // Data the peer sent before seeing the reset is skipped; the session lives on.
  ASSERT_TRUE(s.receive(frame(Type::Data, 0, 1025, 3, base::as_bytes("abc"))));
  // Releasing a stream frees its place at once, so the count goes from 512 to 511 and the next SYN
  // brings it back to 512.
  s.release(1);
  ASSERT_TRUE(s.receive(frame(Type::WindowUpdate, flag::Syn, 1027, 0)));
  EXPECT_EQ(s.stream_count(), 512u);
  EXPECT_TRUE(s.info(1027));
  EXPECT_EQ(s.failure(), std::nullopt);
}

TEST(TunnelYamuxSession, ReleaseResetsOnlyAStreamWeWereStillSendingOn) {
  struct Case {
    std::string name;
    bool peer_fin, our_fin;
    std::vector<Header> sent;
  };
  // What release() sends depends on who has finished. With both sides open it resets; if the peer
  // has finished, a FIN of ours is enough; once our own FIN is out it sends nothing, even if the
  // peer is still sending.
  const std::vector<Case> cases = {
      {"both open", false, false, {{Type::WindowUpdate, flag::Rst, 1, 0}}},
      {"peer finished", true, false, {{Type::WindowUpdate, flag::Fin, 1, 0}}},
      {"we finished, peer still sending", false, true, {}},
      {"both finished", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(Role::Server);
    ASSERT_TRUE(s.receive(frame(Type::WindowUpdate, flag::Syn, 1, 0)));
    if (c.peer_fin) {
      // A FIN needs no payload: an empty data frame carries it.
      ASSERT_TRUE(s.receive(frame(Type::Data, flag::Fin, 1, 0)));
    }
    if (c.our_fin) {
      ASSERT_TRUE(s.close_write(1));
    }
    // Discards the ACK and, where we finished first, our FIN, so that the comparison sees only
    // what release() sends.
    s.take_output();
    s.release(1);
    EXPECT_EQ(frames_of(s.take_output()), c.sent);
    EXPECT_EQ(s.info(1), std::nullopt);
    ASSERT_TRUE(s.receive(frame(Type::Data, 0, 1, 2, base::as_bytes("zz"))));  // late data is skipped
  }
}

TEST(TunnelYamuxSession, PeerResetAndDataAfterFinBreakOnlyThatStream) {
  Session s(Role::Server);
  // All frames go in as one buffer. Stream 1 gets data and then a reset, stream 3 gets data with
  // FIN and then more data, and receive() must still succeed because neither harms the session.
  base::Bytes in = frame(Type::WindowUpdate, flag::Syn, 1, 0);
  for (auto f : {frame(Type::WindowUpdate, flag::Syn, 3, 0), frame(Type::Data, 0, 1, 4, base::as_bytes("sent")),
                 frame(Type::WindowUpdate, flag::Rst, 1, 0), frame(Type::Data, flag::Fin, 3, 2, base::as_bytes("ok")),
                 frame(Type::Data, 0, 3, 3, base::as_bytes("bad"))})
    in.insert(in.end(), f.begin(), f.end());
  ASSERT_TRUE(s.receive(in));
  // What came before the reset is still handed out, then the reset shows.
  EXPECT_EQ(Pair::drain(s, 1), "sent");
  EXPECT_EQ(err(s.read(1, std::span<uint8_t>())), "yamux: stream reset");
  EXPECT_EQ(err(s.send(1, base::as_bytes("x"))), "yamux: stream reset");
  // The peer never reset stream 3; its data after the FIN made our side do so.
  EXPECT_TRUE(s.info(3)->reset);
  // Also empties the output, so the check after the two releases sees only what they add.
  auto hs = frames_of(s.take_output());
  EXPECT_EQ(hs.back(), (Header{Type::WindowUpdate, flag::Rst, 3, 0}));
  s.release(1);
  s.release(3);
  EXPECT_TRUE(s.take_output().empty());  // already reset: nothing more to say
  EXPECT_EQ(s.failure(), std::nullopt);
}

TEST(TunnelYamuxSession, PingsAndGoAway) {
  Pair p;
  ASSERT_TRUE(p.server.receive(frame(Type::Ping, flag::Syn, 0, 0xfeedbeef)));
  // The answer repeats the value of the ping unchanged, which lets the sender match it to its
  // request.
  EXPECT_EQ(p.server.take_output(), frame(Type::Ping, flag::Ack, 0, 0xfeedbeef));
  p.client.ping(42);
  p.pump();
  // The event names stream 0, since pings belong to the session, and brings back the value 42.
  EXPECT_EQ(p.client.take_events(), (std::vector<Event>{{Event::Pong, 0, 42}}));

  const uint32_t id = *p.client.open();
  p.pump();
  ASSERT_EQ(p.server.accept(), id);
  p.server.go_away(yamux::GoAwayCode::Normal);
  p.pump();
  // Holds the code of the peer's go-away, here 0 for a normal end.
  EXPECT_EQ(p.client.peer_go_away(), 0u);
  EXPECT_EQ(err(p.client.open()), "yamux: the peer takes no more streams");
  // Streams already open keep working after a go-away.
  ASSERT_EQ(*p.client.send(id, base::as_bytes("still")), 5u);
  p.pump();
  EXPECT_EQ(Pair::drain(p.server, id), "still");
  // A stream the peer opens anyway is refused.
  ASSERT_TRUE(p.server.receive(frame(Type::WindowUpdate, flag::Syn, 7, 0)));
  // 7 is odd and above the ids used so far, so the refusal comes from the go-away and not from the
  // id rules.
  EXPECT_EQ(p.server.take_output(), frame(Type::WindowUpdate, flag::Rst, 7, 0));

  struct End {
    uint32_t code;
    std::optional<std::string> failure;
  };
  for (const End& e : {End{0, std::nullopt}, End{1, "yamux: the peer ended the session for a protocol error"},
                       End{2, "yamux: the peer ended the session for an internal error"}}) {
    Session s(Role::Server);
    ASSERT_TRUE(s.receive(frame(Type::GoAway, 0, 0, e.code)));
    s.transport_ended();
    // Code 0 leaves no failure behind once the transport ends, while 1 and 2 become error texts.
    // The failure is turned into an optional string so that both outcomes compare the same way.
    EXPECT_EQ(s.failure() ? std::optional(s.failure()->text()) : std::nullopt, e.failure);
  }
}

TEST(TunnelYamuxSession, TransportEndBreaksOpenStreamsButKeepsFinishedData) {
  Session s(Role::Server);
  base::Bytes in = frame(Type::WindowUpdate, flag::Syn, 1, 0);
  // Stream 3 opens, delivers its data and finishes in a single frame; stream 1 stays open in the
  // middle of its data.
  for (auto f : {frame(Type::Data, flag::Syn | flag::Fin, 3, 4, base::as_bytes("tail")),
                 frame(Type::Data, 0, 1, 3, base::as_bytes("mid"))})
    in.insert(in.end(), f.begin(), f.end());
  ASSERT_TRUE(s.receive(in));
  // Drops the notices about the new streams, so the next call returns only what the end of the
  // transport causes.
  s.take_events();
  s.transport_ended();
  // Stream 3 gets no reset because its peer had already finished.
  EXPECT_EQ(s.take_events(), (std::vector<Event>{{Event::Reset, 1}}));
  EXPECT_EQ(Pair::drain(s, 1), "mid");
  EXPECT_EQ(err(s.read(1, std::span<uint8_t>())), "yamux: stream reset");
  EXPECT_EQ(Pair::drain(s, 3), "tail");
  EXPECT_TRUE(s.read(3, std::span<uint8_t>())->end);
  // Neither stream was accepted before the end, and afterwards none is handed out any more,
  // although both can still be read by id.
  EXPECT_EQ(s.accept(), std::nullopt);
  EXPECT_EQ(s.failure(), std::nullopt);  // an orderly end
  EXPECT_EQ(err(s.send(3, base::as_bytes("x"))), "yamux: session ended");
}

}  // namespace
