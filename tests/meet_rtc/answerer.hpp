// The far side of a transport test over real UDP: a controlled stack peer on its own
// socket and thread, answering offers like the meeting server's media side. The test
// reaches the peer under `with`.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "webrtc/peer.hpp"
#include "webrtc/udp.hpp"

namespace rtctest {

// Drives a peer from a background thread that alternates between sending what the peer has queued
// and feeding it received datagrams and the clock. The test thread shares the peer and the event
// log with that loop through one mutex. Construction binds the socket and adds the candidate
// before the thread starts, so that setup needs no lock.
class Answerer {
 public:
  Answerer() {
    webrtc::PeerConfig c;
    c.role = webrtc::IceRole::Controlled;
    peer_ = std::move(*webrtc::Peer::create(c, webrtc::Clock::now()));
    socket_ = std::move(*webrtc::UdpSocket::bind("0.0.0.0", 0));
    auto local = *socket_.local_address();
    auto own = webrtc::own_address(webrtc::Address{{10, 77, 0, 53}, 53});
    EXPECT_TRUE(own) << "the private network has no own address";
    if (own) {
      // Port 0 above let the system choose, so the candidate must carry the port actually bound.
      own->port = local.port;
      EXPECT_TRUE(peer_->add_local_candidate(*own));
    }
    (void)socket_.set_receive_timeout(std::chrono::milliseconds(2));
    thread_ = std::thread([this] { loop(); });
  }
  ~Answerer() {
    // The loop sees the flag after at most one receive timeout; joining here keeps the members
    // alive until it has ended.
    stop_ = true;
    thread_.join();
  }

  // The mutex is not recursive: `f` must not call `with`, `answer`, `events` or `all`, or it
  // deadlocks.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(mu_);
    return f(*peer_);
  }
  std::string answer(const std::string& offer_text) {
    return with([&](webrtc::Peer& p) {
      auto offer = webrtc::parse_sdp(offer_text);
      EXPECT_TRUE(offer);
      auto a = p.accept_offer(*offer);
      EXPECT_TRUE(a) << (a ? "" : a.error().text());
      return a ? webrtc::render_sdp(*a) : std::string();
    });
  }
  // A copy of the whole history; nothing is removed, so repeated calls return earlier events
  // again.
  std::vector<webrtc::PeerEvent> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  template <class T>
  std::vector<T> all() {
    std::vector<T> out;
    for (auto& e : events())
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  // Polls until `pred` holds or 10 s pass.
  bool wait_for(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

 private:
  void loop() {
    std::array<uint8_t, 4000> buf{};
    while (!stop_) {
      {
        std::lock_guard lk(mu_);
        // Drain until the peer has only a timeout left, so replies go out before the wait below.
        while (true) {
          auto out = peer_->poll_output();
          if (std::holds_alternative<webrtc::OutTimeout>(out)) break;
          if (auto* t = std::get_if<webrtc::OutTransmit>(&out))
            (void)socket_.send_to(t->bytes, t->to);
          else
            events_.push_back(std::get<webrtc::PeerEvent>(out));
        }
      }
      // Waits unlocked, so the test can reach the peer meanwhile; what it queues is sent on the
      // next round.
      auto got = socket_.receive(buf);
      std::lock_guard lk(mu_);
      auto now = webrtc::Clock::now();
      // On a timeout or error there is no input, but the peer's timers still advance.
      if (got && *got) peer_->handle_input(std::span(buf.data(), (*got)->first), (*got)->second, now);
      peer_->handle_timeout(now);
    }
  }

  std::mutex mu_;
  std::unique_ptr<webrtc::Peer> peer_;
  webrtc::UdpSocket socket_;
  std::vector<webrtc::PeerEvent> events_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace rtctest
