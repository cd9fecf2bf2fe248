// Two yamux connections over loopback TCP: the gateway role opens streams, the
// agent role splices each one to a local TCP service.
#include <gtest/gtest.h>

#include "tests/tunnel/mux_pair.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Fixture = tunneltest::MuxPair;
using tunneltest::read_all;
using tunneltest::read_stream;

std::string err(const auto& r) { return r ? std::string("(ok)") : r.error().text(); }

using tunneltest::echo;

// Stream 0 carries 3 MiB (3 << 20 = 3145728 bytes) while the others carry 1001 to 15001, so a long
// transfer has to share the connection with short ones that finish early.
TEST(TunnelMux, ParallelStreamsEchoIntactThroughTheSplice) {
  Fixture f;
  f.service = echo;
  const int kStreams = 16;
  std::vector<std::string> sent(kStreams), got(kStreams);
  int finished = 0;
  for (int i = 0; i < kStreams; ++i) {
    sent[i].resize(static_cast<std::size_t>(i == 0 ? 3 << 20 : 1000 * i + 1));
    // The pattern depends on stream and position, so mixed-up streams or a lost block show: stream
    // 3 starts with 3, then 34. Its period of 251 divides no power-of-two buffer size.
    for (std::size_t k = 0; k < sent[i].size(); ++k) sent[i][k] = char((k * 31 + i) % 251);
    asio::co_spawn(f.ioc, [&, i]() -> awaitable<void> {
      auto id = f.gateway->open();
      EXPECT_TRUE(id) << err(id);
      if (!id) co_return;
      mux::StreamRef<tcp::socket> ref(f.gateway, *id);
      // Read while writing, or the echo's back-pressure stops both.
      std::optional<std::string> back;
      // back is set outside the connection's own events, so notify() is what wakes the wait() loop
      // below. That loop also keeps back alive until the reader has finished with it.
      asio::co_spawn(f.ioc, read_stream(f.gateway, *id), [&](std::exception_ptr, std::string s) { back = s; f.gateway->notify(); });
      auto w = co_await f.gateway->write_all(*id, base::as_bytes(sent[i]));
      EXPECT_TRUE(w) << err(w);
      // This end travels through the splice to echo, which then closes its side; only then can
      // read_stream return.
      EXPECT_TRUE(f.gateway->close_write(*id));
      while (!back) co_await f.gateway->wait();
      got[i] = *back;
      ++finished;
    }, asio::detached);
  }
  // The gateway can have its whole echo before the agent's splice has returned, so both counts are
  // awaited.
  ASSERT_TRUE(f.run_until([&] { return finished == kStreams && f.splice_ends.size() == kStreams; }));
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(got[i] == sent[i]) << "stream " << i << " got " << got[i].size();
  for (auto e : f.splice_ends) EXPECT_EQ(e, stream::End::Closed);
  // Streams closed in both directions must also leave the session tables on both sides.
  ASSERT_TRUE(f.run_until([&] { return f.agent->session().stream_count() == 0 && f.gateway->session().stream_count() == 0; }));
}

TEST(TunnelMux, LocalHalfCloseStillDeliversTheGatewaysLaterBytes) {
  Fixture f;
  std::optional<std::string> local_got;
  f.service = [&](tcp::socket s) -> awaitable<void> {
    co_await asio::async_write(s, asio::buffer(std::string("bye")), asio::as_tuple(use_awaitable));
    // The half-close has to cross the splice as an end of one direction only. If it closed the
    // whole stream, the gateway's later write could not arrive.
    s.shutdown(tcp::socket::shutdown_send);  // the service is done talking, not listening
    auto [got, ec] = co_await read_all(s);
    local_got = got;
  };
  std::optional<std::string> gw_got;
  asio::co_spawn(f.ioc, [&]() -> awaitable<void> {
    uint32_t id = *f.gateway->open();
    mux::StreamRef<tcp::socket> ref(f.gateway, id);
    gw_got = co_await read_stream(f.gateway, id);  // ends at the agent's FIN
    co_await f.gateway->write_all(id, base::as_bytes("after your close"));
    f.gateway->close_write(id);
    while (!local_got) co_await f.gateway->wait();
  }, asio::detached);
  ASSERT_TRUE(f.run_until([&] { return local_got && f.splice_ends.size() == 1; }));
  EXPECT_EQ(gw_got, "bye");
  EXPECT_EQ(local_got, "after your close");
  EXPECT_EQ(f.splice_ends[0], stream::End::Closed);
}

TEST(TunnelMux, GatewayResetResetsTheLocalConnection) {
  Fixture f;
  std::optional<boost::system::error_code> local_error;
  f.service = [&](tcp::socket s) -> awaitable<void> {
    // The constant flow means the service is in the middle of writing when the reset comes, so it
    // notices through a failed write.
    std::string chunk(16384, 'x');
    for (;;) {  // keeps sending until the connection breaks
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), asio::as_tuple(use_awaitable));
      if (ec) {
        local_error = ec;
        co_return;
      }
    }
  };
  asio::co_spawn(f.ioc, [&]() -> awaitable<void> {
    uint32_t id = *f.gateway->open();
    std::vector<uint8_t> buf(1000);
    // Waiting for the first bytes makes sure the stream, the splice and the local connection exist
    // before the reset.
    co_await f.gateway->read_some(id, buf);
    f.gateway->release(id);  // both directions open: a reset
  }, asio::detached);
  ASSERT_TRUE(f.run_until([&] { return local_error && f.splice_ends.size() == 1; }));
  EXPECT_EQ(f.splice_ends[0], stream::End::Reset);
  // Which of the two a writer sees depends on timing: the reset itself, or a write on a socket
  // already known to be broken.
  EXPECT_TRUE(*local_error == asio::error::connection_reset || *local_error == asio::error::broken_pipe)
      << local_error->message();
}

TEST(TunnelMux, GatewayClosingTheConnectionEndsSessionAndSplices) {
  Fixture f;
  std::optional<std::pair<std::string, boost::system::error_code>> local_end;
  f.service = [&](tcp::socket s) -> awaitable<void> { local_end = co_await read_all(s); };
  asio::co_spawn(f.ioc, [&]() -> awaitable<void> {
    uint32_t id = *f.gateway->open();
    co_await f.gateway->write_all(id, base::as_bytes("partial"));
  }, asio::detached);
  // Without this wait the abort could come before the agent knows the stream, and no splice would
  // exist to end.
  ASSERT_TRUE(f.run_until([&] { return f.agent->session().stream_count() == 1; }));
  f.gateway->abort();
  ASSERT_TRUE(f.run_until([&] { return f.agent_end && local_end && f.splice_ends.size() == 1; }));
  EXPECT_TRUE(*f.agent_end) << err(*f.agent_end);  // the peer ended it in order
  // The session ended in order but the stream was never closed, so its splice counts as reset.
  EXPECT_EQ(f.splice_ends[0], stream::End::Reset);
  // read_all turns a normal end into an empty code. A reset here tells the local service that
  // "partial" is not the whole message.
  EXPECT_EQ(local_end->second, asio::error::connection_reset);
}

}  // namespace
