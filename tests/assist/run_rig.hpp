// A Corvo assistant over a real session record and outgoing queue, with a fake
// clock and sleep, scripted "ai/step" answers and a record of what was sent and
// waited, in order.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <variant>

#include "assist/corvo.hpp"
#include "base/json.hpp"

namespace runrig {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One thing the assistant did: a message to the host or a wait of some milliseconds.
using Event = std::variant<proto::Msg, std::chrono::milliseconds>;

struct Rig {
  std::shared_ptr<app_core::HostState> shared = std::make_shared<app_core::HostState>(app_core::HostStateInit{});
  std::optional<base::Receiver<proto::Msg>> rx;
  Clock::time_point now{};
  std::vector<Event> events;
  std::deque<Result<account::Reply>> replies;  // answers of "ai/step", in order
  std::vector<json> requests;                  // the StepRequests sent
  std::vector<std::string> posted;             // "ai/log" bodies
  // Called on each sleep, after the clock moved: tests stop the run here.
  std::function<void()> on_sleep;
  // Called for each StepRequest before its answer is taken.
  std::function<void(const json&)> on_step;
  std::shared_ptr<assist::CorvoAssistant> a;

  Rig() {
    auto [tx, r] = base::channel<proto::Msg>();
    shared->outgoing.set(std::move(tx));
    rx = std::move(r);
    shared->live.store(1);
    shared->ai_version.store(1);
    assist::CorvoEnv env;
    env.now = [this] { return now; };
    env.sleep = [this](std::chrono::milliseconds d) {
      drain();
      events.push_back(d);
      now += d;
      if (on_sleep) on_sleep();
    };
    env.post = [this](const std::string&, const std::string&, const std::string&, const std::string& body) {
      posted.push_back(body);
    };
    env.step = [this](const std::string& url, const std::string& token, const std::string& path,
                      const std::string& body) -> Result<account::Reply> {
      EXPECT_EQ(url, "wss://relay.example/vn/ws");
      EXPECT_EQ(token, "tok");
      EXPECT_EQ(path, "ai/step");
      drain();
      requests.push_back(json::parse(body));
      if (on_step) on_step(requests.back());
      if (replies.empty()) return std::unexpected(Error("no scripted answer"));
      auto r = replies.front();
      replies.pop_front();
      return r;
    };
    env.vk_for_name = [](std::string_view n) -> std::optional<std::pair<uint16_t, bool>> {
      if (n == "ctrl") return std::pair<uint16_t, bool>{0x11, false};
      if (n == "shift") return std::pair<uint16_t, bool>{0x10, false};
      if (n == "alt") return std::pair<uint16_t, bool>{0x12, false};
      if (n == "win") return std::pair<uint16_t, bool>{0x5B, true};
      if (n == "esc") return std::pair<uint16_t, bool>{0x1B, false};
      if (n == "r") return std::pair<uint16_t, bool>{0x52, false};
      return std::nullopt;
    };
    a = std::make_shared<assist::CorvoAssistant>("wss://relay.example/vn/ws", "tok", "123456789", shared, env);
  }
  void drain() {
    while (auto m = rx->try_recv()) events.push_back(*m);
  }
  void answer(json step) { replies.push_back(account::Reply{200, step.dump()}); }
  void answer(uint16_t status, std::string body) { replies.push_back(account::Reply{status, std::move(body)}); }
  // Only the messages, after draining the queue.
  std::vector<proto::Msg> msgs() {
    drain();
    std::vector<proto::Msg> out;
    for (auto& e : events)
      if (auto* m = std::get_if<proto::Msg>(&e)) out.push_back(*m);
    return out;
  }
  std::vector<assist::AssistLogLine> log() {
    std::lock_guard lk(a->view.mu);
    return a->view.log;
  }
  std::vector<assist::HistoryEntry> history() {
    std::lock_guard lk(a->view.mu);
    return a->view.history;
  }
};

}  // namespace runrig
