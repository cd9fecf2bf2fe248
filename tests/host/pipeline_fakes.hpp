// Fakes for the host picture pipeline: a scripted capturer, a message sink that decodes
// what it gets, and a rig that wires a capture loop to a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "host/capture_loop.hpp"
#include "net/codec.hpp"

namespace pipetest {

using namespace std::chrono_literals;
using capture::GrabOutcome;

struct Screen {
  uint32_t w = 64, h = 48;
  int32_t x = 0, y = 0;
  capture::CursorState cursor{5, 6, true};
  bool has_picture = true;
  std::atomic<uint8_t> shade{10};  // every pixel's value; a new shade is a new picture
  // When set, each pixel's R, G, B instead, in rows of B, G, R, A (bgra) or R, G, B, A.
  std::function<std::array<uint8_t, 3>(uint32_t x, uint32_t y)> colour;
  bool bgra = true;
};

// A capturer that follows a script of outcomes and a shared screen description.
class ScriptCapturer final : public capture::Capturer {
 public:
  ScriptCapturer(std::string name, std::shared_ptr<Screen> screen, std::shared_ptr<base::ManualClock> clock)
      : name_(std::move(name)), screen_(std::move(screen)), clock_(std::move(clock)) {}

  std::deque<GrabOutcome> script;            // empty: `fallback`
  GrabOutcome fallback = GrabOutcome::Unchanged;
  // When set, it decides each grab from the grab's time limit instead of the script, and
  // moves the clock itself (to its picture, or by the limit).
  std::function<GrabOutcome(uint32_t limit_ms)> timed;
  std::optional<std::vector<capture::DirtyRect>> next_damage;
  std::vector<base::Clock::time_point> grabs;
  int releases = 0;

  GrabOutcome next_frame(uint32_t limit_ms) override {
    grabs.push_back(clock_->now());
    GrabOutcome o = fallback;
    if (timed) {
      o = timed(limit_ms);
    } else if (!script.empty()) {
      o = script.front();
      script.pop_front();
    }
    damage_ = std::nullopt;
    if (o == GrabOutcome::NewFrame) {
      damage_ = std::exchange(next_damage, std::nullopt);
      fill();
    } else if (o == GrabOutcome::Unchanged && !timed) {
      clock_->advance(std::chrono::milliseconds(limit_ms));  // the grab waits its limit
    }
    return o;
  }
  capture::CapturedFrame frame() override {
    if (!screen_->has_picture) return {};
    if (pixels_.empty()) fill();
    return {pixels_, pw_, ph_, screen_->bgra};
  }
  std::pair<uint32_t, uint32_t> size() override { return {screen_->w, screen_->h}; }
  std::pair<int32_t, int32_t> origin() override { return {screen_->x, screen_->y}; }
  capture::CursorState cursor() override { return screen_->cursor; }
  std::string name() override { return name_; }
  std::optional<std::vector<capture::DirtyRect>> damage() override { return damage_; }
  void release_frame() override { ++releases; }

 private:
  void fill() {
    pw_ = screen_->w, ph_ = screen_->h;
    pixels_.assign(size_t{pw_} * ph_ * 4, screen_->shade.load());
    if (!screen_->colour) return;
    for (uint32_t y = 0; y < ph_; ++y)
      for (uint32_t x = 0; x < pw_; ++x) {
        const auto c = screen_->colour(x, y);
        uint8_t* p = pixels_.data() + (size_t{y} * pw_ + x) * 4;
        p[0] = screen_->bgra ? c[2] : c[0], p[1] = c[1], p[2] = screen_->bgra ? c[0] : c[2];
      }
  }
  std::string name_;
  std::shared_ptr<Screen> screen_;
  std::shared_ptr<base::ManualClock> clock_;
  std::vector<uint8_t> pixels_;
  uint32_t pw_ = 0, ph_ = 0;
  std::optional<std::vector<capture::DirtyRect>> damage_;
};

// Collects the decoded messages a session sends.
struct Outbox {
  std::mutex mu;
  std::vector<proto::Msg> msgs;
  bool closed = false;

  hostside::MessageSink sink() {
    return [this](std::vector<uint8_t> bytes) {
      std::lock_guard lk(mu);
      if (closed) return false;
      auto m = proto::decode(bytes);
      EXPECT_TRUE(m.has_value()) << "undecodable message";
      if (m) msgs.push_back(std::move(*m));
      return true;
    };
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lk(mu);
    std::vector<T> out;
    for (const auto& m : msgs)
      if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
    return out;
  }
  template <class T>
  size_t count() {
    return all<T>().size();
  }
  void clear() {
    std::lock_guard lk(mu);
    msgs.clear();
  }
};

inline std::shared_ptr<std::atomic<bool>> flag(bool v = false) { return std::make_shared<std::atomic<bool>>(v); }
inline std::shared_ptr<std::atomic<uint8_t>> byte(uint8_t v = 0) { return std::make_shared<std::atomic<uint8_t>>(v); }

// A capture loop on a manual clock with scripted capturers.
struct LoopRig {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();
  Outbox out;
  std::vector<std::string> log_lines, statuses;
  struct Open {
    bool use_dxgi;
    unsigned monitor;
  };
  std::vector<Open> opens, rebuilds;
  std::vector<ScriptCapturer*> capturers;  // every capturer made, owned by the loop
  bool open_fails = false;
  std::function<void(ScriptCapturer&)> setup;  // applied to each new capturer
  std::string backend = "dxgi";

  hostside::CaptureLoopArgs args;
  std::shared_ptr<hostside::PictureChannel> pictures = std::make_shared<hostside::PictureChannel>();
  std::shared_ptr<hostside::PictureWatch> watch = std::make_shared<hostside::PictureWatch>(clock->now());
  std::shared_ptr<hostside::H264Fallback> health = std::make_shared<hostside::H264Fallback>(clock);
  hostside::WatchCounter counter = std::make_shared<std::atomic<uint64_t>>(0);

  LoopRig() {
    args.pictures = pictures;
    args.requested_monitor = byte();
    args.session_mode = byte();
    args.keyframe_request = flag();
    args.video_wanted = flag();
    args.layer_wanted = flag();
    args.session_stop = flag();
    args.capture_rect = std::make_shared<hostside::CaptureRect>();
    args.set_status = [this](std::string s) { statuses.push_back(std::move(s)); };
    args.send = out.sink();
    args.watch = watch;
    args.watch_counter = counter;
    args.health = health;
    args.boost_request = flag();
    args.rebuild_request = flag();
    args.video_source = byte();
    args.settings.no_direct = true;
    args.clock = clock;
    args.world.open = [this](bool use_dxgi, unsigned monitor) -> hostside::CapturerPtr {
      opens.push_back({use_dxgi, monitor});
      if (open_fails) return nullptr;
      return make(use_dxgi ? backend : "screenshot");
    };
    args.world.rebuild = [this](bool use_dxgi, unsigned monitor) -> hostside::CapturerPtr {
      rebuilds.push_back({use_dxgi, monitor});
      return make(use_dxgi ? backend : "screenshot");
    };
    args.world.monitors = [] {
      return std::vector<proto::MonitorInfo>{{"A", 64, 48, true}, {"B", 32, 32, false}};
    };
    args.world.display_modes = [](unsigned) { return std::vector<std::pair<uint32_t, uint32_t>>{{800, 600}}; };
    args.world.log = [this](std::string_view l) { log_lines.emplace_back(l); };
  }

  hostside::CapturerPtr make(std::string name) {
    auto c = std::make_unique<ScriptCapturer>(std::move(name), screen, clock);
    capturers.push_back(c.get());
    if (setup) setup(*c);
    return c;
  }
  ScriptCapturer& cap() { return *capturers.back(); }

  // As the encoder: the messages that ride with the picture go out first.
  std::optional<hostside::EncoderInput> take_picture() {
    auto p = pictures->recv(0ms);
    if (p && !p->ahead.empty()) {
      auto sink = out.sink();
      for (auto& m : p->ahead) sink(std::move(m));
      pictures->ahead_sent();
    }
    return p;
  }

  bool logged(std::string_view part) const {
    return std::any_of(log_lines.begin(), log_lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  size_t log_count(std::string_view part) const {
    return size_t(std::count_if(log_lines.begin(), log_lines.end(),
                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

}  // namespace pipetest
