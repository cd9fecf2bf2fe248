// A small scripted HTTP server on 127.0.0.1 for answers a real relay never gives
// (odd statuses, huge or empty bodies, no answer at all). It records every
// request it gets. Plain HTTP: clients need VN_ALLOW_INSECURE_RELAY=1;
// scripted_https.hpp puts TLS under the same server.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct SeenRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct ScriptedAnswer {
  unsigned status = 200;
  std::string body;
  bool hang = false;  // read the request, then never answer
  std::string content_type = "application/json";
};

// How a connection is carried: plain TCP here; `over` hands the exchange its stream.
struct PlainConnection {
  template <class Exchange>
  void over(boost::asio::ip::tcp::socket& sock, Exchange&& exchange) {
    exchange(sock);
    boost::system::error_code ec;
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }
};

template <class Connection = PlainConnection>
class BasicScriptedHttp {
 public:
  using Script = std::function<ScriptedAnswer(const SeenRequest&)>;

  explicit BasicScriptedHttp(Script script, Connection connection = {})
      : script_(std::move(script)), connection_(std::move(connection)), acceptor_(ioc_) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~BasicScriptedHttp() {
    stopping_ = true;
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    // A connection of our own wakes the blocking accept.
    boost::system::error_code ec;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket poke(io);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
    acceptor_.close(ec);
    // Silent connections end here; then every answering thread can finish.
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      workers = std::move(workers_);
    }
    for (auto& t : workers) t.join();
  }
  BasicScriptedHttp(const BasicScriptedHttp&) = delete;
  BasicScriptedHttp& operator=(const BasicScriptedHttp&) = delete;

  // A ws:// relay address whose HTTP base is this server's "/vn".
  std::string relay_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/vn/ws"; }
  unsigned short port() const { return port_; }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void set_script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

 private:
  // Each connection on a thread of its own: a client that connects and stays silent
  // (a browser's preconnect) must not hold up the others.
  void serve() {
    while (!stopping_) {
      boost::system::error_code ec;
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(ioc_);
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      sockets_.push_back(sock);
      workers_.emplace_back([this, sock] { connection_.over(*sock, [this](auto& stream) { answer(stream); }); });
    }
  }

  template <class Stream>
  void answer(Stream& sock) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::system::error_code ec;
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto req = parser.release();
    SeenRequest seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(f.value());
    }
    Script script;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      script = script_;
    }
    ScriptedAnswer a = script(seen);
    if (a.hang) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_.load(); });
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.set(http::field::content_type, a.content_type);
    res.body() = std::move(a.body);
    res.keep_alive(false);
    res.prepare_payload();
    http::write(sock, res, ec);
  }

  Script script_;
  Connection connection_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> workers_;
};

using ScriptedHttp = BasicScriptedHttp<>;

}  // namespace testsupport
