/*
 * Accepts loopback connections on one thread and answers each on a thread of its own, through a
 * callback that turns the request into an answer. A connection carries one request: it is read,
 * recorded, passed to the script in force at that moment and answered, and then the socket is shut
 * down. One mutex guards the script, the record, the sockets and the workers. Destruction sets the
 * stop flag, ends the accept loop, and only then shuts the sockets and joins the workers.
 */
#include "tests/support/scripted_http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct ScriptedHttp::Impl {
  Script script;
  std::shared_ptr<asio::ssl::context> tls;  // none: plain HTTP
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<SeenRequest> seen;
  // Shared with the workers, so the destructor can shut down a socket whose worker still blocks on
  // it.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;

  // Each connection on a thread of its own: a client that connects and stays silent
  // (a browser's preconnect) must not hold up the others.
  void serve() {
    while (!stopping) {
      boost::system::error_code ec;
      auto sock = std::make_shared<tcp::socket>(ioc);
      acceptor.accept(*sock, ec);
      if (ec || stopping) return;
      std::lock_guard lock(mu);
      sockets.push_back(sock);
      workers.emplace_back([this, sock] { over(*sock); });
    }
  }

  void over(tcp::socket& sock) {
    boost::system::error_code ec;
    if (tls) {
      asio::ssl::stream<tcp::socket&> stream(sock, *tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        answer(stream);
        stream.shutdown(ec);
      }
    } else {
      answer(sock);
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  template <class Stream>
  void answer(Stream& sock) {
    boost::system::error_code ec;
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    // 64u << 20 is 67,108,864 bytes; a longer body fails the read, and the request is neither
    // recorded nor answered.
    parser.body_limit(64u << 20);
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto req = parser.release();
    SeenRequest r{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A repeated header keeps its last value.
      r.headers[name] = std::string(f.value());
    }
    Script current;
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
      // Copied so that the script runs without the lock: it may call requests() or set_script(),
      // and a new script applies from the next request on.
      current = script;
    }
    ScriptedAnswer a = current(r);
    if (a.hang) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [this] { return stopping.load(); });
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.set(http::field::content_type, a.content_type);
    res.body() = std::move(a.body);
    res.keep_alive(false);
    // Sets Content-Length from the body, so it has to follow the body.
    res.prepare_payload();
    http::write(sock, res, ec);
  }
};

ScriptedHttp::ScriptedHttp(Script script, std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.script = std::move(script);
  if (tls) {
    m.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    m.tls->use_certificate_chain_file(tls->cert.string());
    m.tls->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(ep.protocol());
  m.acceptor.bind(ep);
  m.acceptor.listen();
  m.port = m.acceptor.local_endpoint().port();
  m.thread = std::thread([&m] { m.serve(); });
}

ScriptedHttp::~ScriptedHttp() {
  auto& m = *impl_;
  m.stopping = true;
  {
    // Under the mutex, a worker between checking the flag and sleeping cannot miss the
    // notification.
    std::lock_guard lock(m.mu);
    m.cv.notify_all();
  }
  // A connection of our own wakes the blocking accept.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket poke(io);
  poke.connect({asio::ip::make_address("127.0.0.1"), m.port}, ec);
  m.thread.join();
  m.acceptor.close(ec);
  // Silent connections end here; then every answering thread can finish.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(m.mu);
    for (auto& s : m.sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    // Joined outside the lock, because a worker needs the mutex to finish.
    workers = std::move(m.workers);
  }
  for (auto& t : workers) t.join();
}

unsigned short ScriptedHttp::port() const { return impl_->port; }

std::vector<SeenRequest> ScriptedHttp::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

void ScriptedHttp::set_script(Script s) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(s);
}

}  // namespace testsupport
