// A scripted capturer: each next_frame takes the next outcome (and damage) of its script.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/capture/capturer.hpp"

namespace capture::testing {

struct FakeStats {
  std::atomic<int> grabs{0};
  std::atomic<int> alive{0};
};

class FakeCapturer final : public Capturer {
 public:
  struct Step {
    GrabOutcome outcome = GrabOutcome::NewFrame;
    std::optional<std::vector<DirtyRect>> damage;
  };

  FakeCapturer(std::string name, std::shared_ptr<FakeStats> stats, uint32_t w = 4, uint32_t h = 2)
      : name_(std::move(name)), stats_(std::move(stats)), w_(w), h_(h), pixels_(size_t(w) * h * 4, 0) {
    ++stats_->alive;
  }
  ~FakeCapturer() override { --stats_->alive; }

  std::deque<Step> script;             // empty: NewFrame without damage
  std::function<void()> on_grab;       // runs inside next_frame (tests advance clocks here)

  GrabOutcome next_frame(uint32_t) override {
    int n = ++stats_->grabs;
    if (on_grab) on_grab();
    Step s;
    if (!script.empty()) {
      s = script.front();
      script.pop_front();
    }
    damage_ = s.damage;
    // The first byte carries the grab number, so tests can tell pictures apart.
    if (s.outcome == GrabOutcome::NewFrame) pixels_[0] = uint8_t(n);
    return s.outcome;
  }
  CapturedFrame frame() override { return {pixels_, w_, h_, name_ != "screenshot"}; }
  std::pair<uint32_t, uint32_t> size() override { return {w_, h_}; }
  std::pair<int32_t, int32_t> origin() override { return {10, 20}; }
  CursorState cursor() override { return {1, 2, true}; }
  std::string name() override { return name_; }
  std::optional<std::vector<DirtyRect>> damage() override { return damage_; }

 private:
  std::string name_;
  std::shared_ptr<FakeStats> stats_;
  uint32_t w_, h_;
  std::vector<uint8_t> pixels_;
  std::optional<std::vector<DirtyRect>> damage_;
};

}  // namespace capture::testing
