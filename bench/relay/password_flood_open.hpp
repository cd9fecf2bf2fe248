// Open-loop floods against a real od-relay: a new flood connection every 10 ms, whatever
// the relay answers, while a health request goes out every 10 ms and a new remote session
// pairs every second. Used by the flood benchmark.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/password_flood.hpp"

namespace openflood {

using namespace flood;
using namespace std::chrono_literals;

struct Figures {
  std::string why;                 // set when the scene could not be set up
  std::vector<double> health;      // ms; -1 for a failed probe
  std::vector<double> pairing;     // ms from the viewer's new connection to "paired"; -1: none
  std::map<int, int> statuses;     // of the flood's requests; 0: no answer
  int with_retry_after = 0;        // 429s that said when to come back
  double seconds = 0;              // from the first flood request to the last answer
};

// `request(i)` is the i-th flood request's bytes; it goes out from `addresses` loopback
// addresses in turn, one new connection every 10 ms.
inline Figures run(const RelayProcess& relay, int total, int addresses, const std::function<std::string(int)>& request) {
  Figures f;
  std::atomic<bool> stop{false};
  std::mutex mu;

  std::thread health([&] {
    auto c = dial("127.0.0.1", relay.port());
    while (!stop) {
      auto t0 = Clock::now();
      double ms = -1;
      if (c && send_all(c.get(), get_text("/vn/health")) && read_reply(c.get(), 5s).status == 200)
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      else
        c = dial("127.0.0.1", relay.port());
      {
        std::lock_guard lk(mu);
        f.health.push_back(ms);
      }
      std::this_thread::sleep_until(t0 + 10ms);
    }
  });
  std::thread pairing([&] {
    for (int n = 0; !stop; ++n) {
      auto next = Clock::now() + 1s;
      double ms = -1;  // from the viewer's connection to "paired"
      Client control = Client::open(relay.ws_url());
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016x", unsigned(n));
      std::string secret = hex + std::string(48, 'e');  // a host's secret: 64 hex digits
      if (control.text(net::host_register_text(secret, "Flood PC", false))) {
        if (auto reg = control.expect<net::Registered>(5000ms)) {
          auto t0 = Clock::now();
          Client viewer = Client::open(relay.ws_url());
          if (viewer.text(net::connect_text(reg->id, "")) && viewer.expect<net::Paired>(5000ms))
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
      }
      {
        std::lock_guard lk(mu);
        f.pairing.push_back(ms);
      }
      while (!stop && Clock::now() < next) std::this_thread::sleep_for(10ms);
    }
  });

  std::this_thread::sleep_for(1s);  // the probes' first figures come from a quiet relay
  std::vector<std::thread> flooders;
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + i * 10ms);
    const int a = i % addresses;
    std::string source = "127.1." + std::to_string(a / 200) + "." + std::to_string(1 + a % 200);
    flooders.emplace_back([&, source, req = request(i)] {
      auto c = dial(source, relay.port());
      HttpReply r = c && send_all(c.get(), req) ? read_reply(c.get(), 60s) : HttpReply{};
      std::lock_guard lk(mu);
      ++f.statuses[r.status];
      std::string head = r.head;
      std::transform(head.begin(), head.end(), head.begin(), ::tolower);
      if (r.status == 429 && head.find("\r\nretry-after: ") != std::string::npos) ++f.with_retry_after;
    });
  }
  for (auto& t : flooders) t.join();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(1s);
  stop = true;
  health.join();
  pairing.join();
  return f;
}

inline std::string sign_in_post(int i) {
  std::string body =
      "client_id=ondara-desktop&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback"
      "&code_challenge=" + std::string(43, 'A') + "&code_challenge_method=S256&state=s" + std::to_string(i) +
      "&email=nobody" + std::to_string(i) + "%40flood.example&password=falsch" + std::to_string(i) + "&decision=allow";
  return "POST /vn/oauth/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A meeting of `alice` (token tok-a); its ID, empty when it could not be made.
inline std::string make_meeting(const RelayProcess& relay) {
  auto owner = dial("127.0.0.1", relay.port());
  std::string body = R"({"titel":"Flut"})";
  if (!owner || !send_all(owner.get(), "POST /api/meeting HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-a\r\n"
                                       "Content-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body))
    return {};
  auto created = read_reply(owner.get());
  if (created.status != 200) return {};
  return nlohmann::json::parse(created.body)["id"];
}

}  // namespace openflood
