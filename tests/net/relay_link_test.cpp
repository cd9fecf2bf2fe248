// net::connect and the host side's writer against od-relay and a raw socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/relay_url.hpp"
#include "net/relay_writer.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/ws_client.hpp"
#include "tests/support/loopback_ports.hpp"

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;

// Each test runs a relay process of its own, so one fixed secret serves them all.
const std::string kSecret(64, 'd');

// `control` registers as a host, `viewer` connects to it.
void pair(Client& control, Client& viewer) {
  // The host must register first, since the id the viewer connects to comes back in Registered.
  // Reading Incoming and Paired here leaves the test's own messages next in line. A failed ASSERT
  // only returns from this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(control.text(net::host_register_text(kSecret, "PC", false)));
  auto id = control.expect<net::Registered>();
  ASSERT_TRUE(id);
  ASSERT_TRUE(viewer.text(net::connect_text(id->id, "")));
  ASSERT_TRUE(control.expect<net::Incoming>());
  ASSERT_TRUE(viewer.expect<net::Paired>());
}

class RelayLink : public ::testing::Test {
 protected:
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  RelayProcess relay_{{"--insecure"}};
};

TEST_F(RelayLink, WriterDrainsTheQueueInOrderAndKeepsBacklogAndNotifier) {
  Client control = Client::open(relay_.ws_url()), viewer = Client::open(relay_.ws_url());
  ASSERT_NO_FATAL_FAILURE(pair(control, viewer));

  auto [tx, rx] = base::channel<net::OutMsg>();
  auto backlog = std::make_shared<std::atomic<uint64_t>>(0);
  auto notifier = std::make_shared<net::Notifier>();
  constexpr int kCount = 40;
  // Everything is queued before the writer exists, so it has to start on a queue that is already
  // full and not wait for a further put to wake it.
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(tx.send(net::OutMsg::binary("m" + std::to_string(i))));
    backlog->fetch_add(1);  // as the send pipeline does
  }
  ASSERT_TRUE(tx.send(net::OutMsg::ping()));
  net::WriterTask writer(control.conn.writer(), std::move(rx), backlog, notifier);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(viewer.expect_binary(), "m" + std::to_string(i));
  // Every written message signals; the last write leaves an empty backlog.
  for (int spin = 0; spin < 100 && notifier->seq() < kCount + 1; ++spin) std::this_thread::sleep_for(10ms);
  // 40 binary messages and the ping make 41 signals. The viewer can hold the last message before
  // the writer has dealt with the ping, hence the polling of up to a second above.
  EXPECT_EQ(notifier->seq(), uint64_t(kCount + 1));
  EXPECT_EQ(backlog->load(), 0u);
  // Our ping came back as a pong on the reading half.
  bool pong = false;
  for (int i = 0; i < 20 && !pong; ++i) {
    auto f = control.conn.read_for(100ms);
    // f tells whether the read worked, *f whether a frame came within the 100 ms; a quiet interval
    // is no failure, so the loop just tries again.
    pong = f && *f && (*f)->kind == net::FrameKind::Pong;
  }
  EXPECT_TRUE(pong);

  // All senders gone: the writer stops, later puts fail.
  net::OutQueue keep = tx;
  // keep is a second sender on the same queue, so letting go of tx alone would leave the queue
  // open. The writer may end only once both are gone.
  tx = {};
  keep = {};
  EXPECT_TRUE(writer.join_for(2s));
}

TEST_F(RelayLink, PutsWithinABatchWaitForItsEndAndThenLeaveInOrder) {
  Client control = Client::open(relay_.ws_url()), viewer = Client::open(relay_.ws_url());
  ASSERT_NO_FATAL_FAILURE(pair(control, viewer));

  auto [tx, rx] = base::channel<net::OutMsg>();
  auto notifier = std::make_shared<net::Notifier>();
  net::WriterTask writer(control.conn.writer(), std::move(rx), std::make_shared<std::atomic<uint64_t>>(0),
                              notifier);
  {
    // The batch is given neither queue nor writer: it holds back the puts made while it is in
    // scope. Both messages must therefore stay unwritten until the outer scope closes, although
    // the inner batch ended earlier.
    net::WriteBatch outer;
    {
      net::WriteBatch inner;  // nested: only the outer one's end wakes the writer
      ASSERT_TRUE(tx.send(net::OutMsg::binary("damage")));
    }
    ASSERT_TRUE(tx.send(net::OutMsg::binary("video")));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(notifier->seq(), 0u);  // nobody woke the writer
  }
  EXPECT_EQ(viewer.expect_binary(), "damage");
  EXPECT_EQ(viewer.expect_binary(), "video");
  // Outside a batch a put is written at once.
  ASSERT_TRUE(tx.send(net::OutMsg::binary("cursor")));
  EXPECT_EQ(viewer.expect_binary(), "cursor");
}

// Puts from several threads, each finding the writer idle or busy at random: every put
// wakes it (none is lost while it goes idle) and none starts a second write beside a running one.
TEST_F(RelayLink, PutsFromManyThreadsAllLeaveInEachThreadsOrder) {
  Client control = Client::open(relay_.ws_url()), viewer = Client::open(relay_.ws_url());
  ASSERT_NO_FATAL_FAILURE(pair(control, viewer));
  auto [tx, rx] = base::channel<net::OutMsg>();
  net::WriterTask writer(control.conn.writer(), std::move(rx), std::make_shared<std::atomic<uint64_t>>(0),
                         std::make_shared<net::Notifier>());
  constexpr int kThreads = 4, kEach = 60;
  std::vector<std::thread> senders;
  // Each thread captures its own copy of tx, so the queue stays open for as long as any of them
  // still sends.
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t, tx = tx] {
      for (int i = 0; i < kEach; ++i) {
        (void)tx.send(net::OutMsg::binary(std::to_string(t) + ":" + std::to_string(i)));
        // The pauses differ per thread, 200 to 800 microseconds, and fall on different i, so the
        // threads drift apart and the writer is met both idle and busy.
        if ((i + t) % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (t + 1)));
      }
    });
  // Holds the number expected next from each thread. Order is checked only within a thread, as
  // puts of different threads may interleave freely.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    const auto got = viewer.expect_binary();
    ASSERT_TRUE(got) << "a put was not written (" << n << " arrived)";
    const std::string& m = *got;
    const auto colon = m.find(':');
    ASSERT_NE(colon, std::string::npos) << m;
    const int t = std::stoi(m.substr(0, colon)), i = std::stoi(m.substr(colon + 1));
    ASSERT_TRUE(t >= 0 && t < kThreads) << m;
    EXPECT_EQ(i, next[t]) << m;
    // Follows the number that came, not the expected one, so a gap is reported once: if 5 is
    // missing, 6 fails and 7 passes again.
    next[t] = i + 1;
  }
  for (auto& s : senders) s.join();
}

// Over TLS the batches are held above the encryption: small messages, ones beyond what is
// held and a ping all arrive whole and in order.
TEST(RelayLinkTls, BatchesArriveWholeAndInOrder) {
  const fs::path dir = make_temp_dir("relay-link-tls");
  {
    // The inner block ends the clients, the relay and the CA before the directory with their files
    // is removed.
    TestCa ca(dir);
    // Must be set before the clients open, so that their TLS verification accepts the relay's
    // certificate, which was issued by the test CA.
    ScopedEnv trust("SSL_CERT_FILE", ca.ca_cert.c_str());
    RelayProcess relay({"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string()});
    Client control = Client::open(relay.ws_url()), viewer = Client::open(relay.ws_url());
    ASSERT_NO_FATAL_FAILURE(pair(control, viewer));
    auto [tx, rx] = base::channel<net::OutMsg>();
    net::WriterTask writer(control.conn.writer(), std::move(rx), std::make_shared<std::atomic<uint64_t>>(0),
                           std::make_shared<net::Notifier>());
    std::vector<std::string> sent;
    for (int k = 0; k < 20; ++k) {
      net::WriteBatch batch;
      sent.push_back(std::to_string(k) + "a");
      // True for k = 2, 7, 12 and 17, which puts a 100 KiB message between two small ones of the
      // same batch.
      if (k % 5 == 2) sent.push_back(std::string(100u << 10, char('A' + k)));
      sent.push_back(std::to_string(k) + "b");
      // Sends just the entries this round added, two or three. For k = 2 the list has grown from 4
      // to 7 entries, so it starts at 7 - 3 = 4.
      for (size_t i = sent.size() - (k % 5 == 2 ? 3 : 2); i < sent.size(); ++i)
        ASSERT_TRUE(tx.send(net::OutMsg::binary(sent[i])));
      if (k == 10) ASSERT_TRUE(tx.send(net::OutMsg::ping()));
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      auto got = viewer.expect_binary();
      ASSERT_TRUE(got) << "message " << i << " did not arrive";
      // Compares inside ASSERT_TRUE instead of ASSERT_EQ, so a mismatch prints the sizes and not
      // 100 KiB of payload.
      ASSERT_TRUE(*got == sent[i]) << "message " << i << " differs (" << got->size() << " bytes)";
    }
  }
  fs::remove_all(dir);
}

TEST_F(RelayLink, AFailedWriteEndsTheWriterAndLaterPutsFail) {
  Client c = Client::open(relay_.ws_url());
  auto [tx, rx] = base::channel<net::OutMsg>();
  net::WriterTask writer(c.conn.writer(), std::move(rx), std::make_shared<std::atomic<uint64_t>>(0),
                              std::make_shared<net::Notifier>());
  c.conn.shutdown();
  // This put still succeeds because it only enters the queue. The failure shows when the writer
  // tries the closed connection; it then stops, and the put after join_for is refused.
  ASSERT_TRUE(tx.send(net::OutMsg::text("{}")));
  EXPECT_TRUE(writer.join_for(2s));
  EXPECT_FALSE(tx.send(net::OutMsg::text("{}")));
}

TEST_F(RelayLink, CloseAndEndOfStreamEndReadingNormally) {
  Client c = Client::open(relay_.ws_url());
  ASSERT_TRUE(c.conn.writer().write(net::OutMsg::close()));
  auto f = c.conn.read();
  ASSERT_TRUE(f);
  // Whether the peer's close frame or the end of the stream is seen first is left open. From then
  // on reading must keep returning End as a normal result and not as an error.
  EXPECT_TRUE(f->kind == net::FrameKind::Close || f->kind == net::FrameKind::End);
  auto again = c.conn.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, net::FrameKind::End);
}

TEST(RelayConnect, RefusedPortsAndOtherSchemesAreErrors) {
  ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  // A port nobody listens on.
  const uint16_t port = testsupport::free_loopback_port(SOCK_STREAM);
  EXPECT_FALSE(net::connect("ws://127.0.0.1:" + std::to_string(port) + "/vn/ws"));
  EXPECT_FALSE(net::connect("http://127.0.0.1/vn/ws"));
  ScopedEnv off("VN_ALLOW_INSECURE_RELAY", "true");
  auto r = net::connect("WS://127.0.0.1:1/vn/ws");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "relay WS://127.0.0.1:1/vn/ws is plain ws:// -- use wss:// or set VN_ALLOW_INSECURE_RELAY=1");
}

TEST(RelayConnect, HandshakeCarriesOnlyTheWebSocketHeaders) {
  ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  testsupport::LoopbackListener listener;
  ASSERT_NO_FATAL_FAILURE(testsupport::listen_on_loopback(1, listener));
  int fd = listener.fd;
  std::string request;
  std::thread server([&] {
    int c = accept(fd, nullptr, nullptr);
    char buf[4096];
    // The request may arrive in several pieces, so reading goes on until the blank line that ends
    // the headers.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    close(c);  // no answer: the handshake fails
  });
  auto r = net::connect("ws://127.0.0.1:" + std::to_string(listener.port) + "/vn/ws?x=1");
  // Joining comes first because the server thread writes request; only afterwards may this thread
  // read it.
  server.join();
  close(fd);
  EXPECT_FALSE(r);
  EXPECT_TRUE(request.starts_with("GET /vn/ws?x=1 HTTP/1.1\r\n")) << request;
  std::vector<std::string> names;
  // Starts behind the request line. The loop below takes one header per turn and stops at the
  // empty line, where end equals pos.
  size_t pos = request.find("\r\n") + 2;
  while (pos < request.size()) {
    size_t end = request.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    std::string line = request.substr(pos, end - pos);
    names.push_back(net::ascii_lower(line.substr(0, line.find(':'))));
    pos = end + 2;
  }
  // Sorted and in lower case, the names compare regardless of order and spelling. As the whole
  // list is compared, one additional header is enough to fail.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                              "upgrade"}));
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(listener.port)), std::string::npos);
}

}  // namespace

// A WebSocket peer that accepts and then reads only when told, so a large write stalls.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A listening socket on loopback for a WebSocket peer of our own.
class RelayWriterBacklog : public ::testing::Test {
 protected:
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  asio::io_context io_;
  // Port 0 lets the system choose a free port. The acceptor listens from construction, so a client
  // may connect before the server thread reaches accept. port is initialised from it and has to
  // stay declared after it.
  asio::ip::tcp::acceptor acc{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  const int port = acc.local_endpoint().port();
};

TEST_F(RelayWriterBacklog, CountsTheMessageBeingWrittenAndThoseBehindIt) {
  // Until this is set the server reads nothing after the handshake, so the socket buffers fill up
  // and the client's first write cannot finish.
  std::atomic<bool> start_reading{false};
  std::atomic<int> received{0};
  std::thread server([&] {
    beast::websocket::stream<beast::tcp_stream> ws(acc.accept());
    ws.read_message_max(128u << 20);
    ws.accept();
    while (!start_reading) std::this_thread::sleep_for(5ms);
    beast::flat_buffer buf;
    beast::error_code ec;
    while (received < 4 && !ec) {
      ws.read(buf, ec);
      // read appends to the buffer, so it is emptied after each message to keep the 16 MiB from
      // staying in it.
      buf.consume(buf.size());
      if (!ec) ++received;
    }
  });

  auto c = net::connect("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(c) << c.error().text();
  auto [tx, rx] = base::channel<net::OutMsg>();
  auto backlog = std::make_shared<std::atomic<uint64_t>>(0);
  auto notifier = std::make_shared<net::Notifier>();
  ASSERT_TRUE(tx.send(net::OutMsg::binary(std::string(16u << 20, 'x'))));  // far beyond the socket buffers
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(net::OutMsg::binary("small")));
  net::WriterTask writer(c->writer(), std::move(rx), backlog, notifier);

  // The test never adds to backlog itself, so the 4 has to come from the writer: the message being
  // written plus the three behind it. The extra 50 ms show that the number stays there while the
  // peer does not read.
  for (int spin = 0; spin < 200 && backlog->load() != 4; ++spin) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backlog->load(), 4u);  // still stuck in the first write
  EXPECT_EQ(notifier->seq(), 0u);
  start_reading = true;
  // Returns once the sequence has moved past 0, that is, when the stalled first write has
  // completed.
  EXPECT_TRUE(notifier->wait_for(0, 5s));
  for (int spin = 0; spin < 400 && notifier->seq() < 4; ++spin) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(notifier->seq(), 4u);
  EXPECT_EQ(backlog->load(), 0u);
  server.join();
  EXPECT_EQ(received.load(), 4);
}

// The relay pings while our writer is stuck behind a large message and while batches are
// held back: the pongs our reading half sends go between whole messages, and every message
// arrives whole and in order.
TEST_F(RelayWriterBacklog, PongsToAPeersPingsGoBetweenHeldAndStalledMessages) {
  constexpr int kPings = 5;
  std::vector<std::string> expected, received;
  expected.push_back(std::string(16u << 20, 'b'));  // far beyond the socket buffers
  // Every round adds an "a" and a "b" message; k = 3, 13, up to 53 put a large one between them.
  // With the first message and "end" that makes 1 + 120 + 6 + 1 = 128.
  for (int k = 0; k < 60; ++k) {
    expected.push_back("s" + std::to_string(k) + "a");
    if (k % 10 == 3) expected.push_back(std::string(100u << 10, char('A' + k % 26)));  // beyond what is held
    expected.push_back("s" + std::to_string(k) + "b");
  }
  expected.push_back("end");
  std::string server_error;
  std::thread server([&] {
    beast::websocket::stream<beast::tcp_stream> ws(acc.accept());
    ws.read_message_max(128u << 20);
    beast::error_code ec;
    ws.accept(ec);
    // The pings go out before the server reads anything, so they reach the client while its first
    // large write is still stuck.
    for (int i = 0; i < kPings && !ec; ++i) ws.ping({}, ec);
    std::this_thread::sleep_for(300ms);  // the client's writes stall meanwhile
    beast::flat_buffer buf;
    // The size limit ends the loop even if "end" never arrives as such, for example when messages
    // were mixed up.
    while (!ec && (received.empty() || received.back() != "end") && received.size() < expected.size()) {
      ws.read(buf, ec);
      if (!ec) received.push_back(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
    }
    if (ec) server_error = ec.message();
  });

  auto c = net::connect("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(c) << c.error().text();
  auto [tx, rx] = base::channel<net::OutMsg>();
  net::WriterTask writer(c->writer(), std::move(rx), std::make_shared<std::atomic<uint64_t>>(0),
                         std::make_shared<net::Notifier>());
  size_t at = 0;
  ASSERT_TRUE(tx.send(net::OutMsg::binary(expected[at++])));
  // Stops one short of the end, so "end" stays unsent until the pings have been seen.
  while (at + 1 < expected.size()) {
    {
      net::WriteBatch batch;  // held back and sent together, as a picture's messages are
      // One batch runs up to the next message ending in 'b'. The large ones are filled with
      // capital letters, so they cannot end a batch early.
      do ASSERT_TRUE(tx.send(net::OutMsg::binary(expected[at++])));
      while (expected[at - 1].back() != 'b');
    }
    std::this_thread::sleep_for(2ms);
  }
  int pings = 0;
  for (int i = 0; i < 50 && pings < kPings; ++i) {
    // Reading is what lets this side see the pings and answer them, so the pongs come from this
    // thread while the writer is busy with its own messages.
    auto f = c->read_for(100ms);
    ASSERT_TRUE(f);
    if (*f && (*f)->kind == net::FrameKind::Ping) ++pings;
  }
  EXPECT_EQ(pings, kPings);
  // Sent only now because the server stops reading at "end"; the pongs answered before it
  // therefore lie in the stream the server still reads, where a pong placed inside a message would
  // show up as an error or as differing bytes.
  ASSERT_TRUE(tx.send(net::OutMsg::binary(expected[at++])));
  // received and server_error belong to the server thread until it is joined.
  server.join();
  EXPECT_EQ(server_error, "");
  ASSERT_EQ(received.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_TRUE(received[i] == expected[i]) << "message " << i << " differs (" << received[i].size() << " bytes, "
                                            << expected[i].size() << " expected)";
}

}  // namespace
