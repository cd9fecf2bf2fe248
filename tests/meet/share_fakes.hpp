// A scripted capturer for the share's tests.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "media/capture/capturer.hpp"

namespace sharetest {

// A capturer that answers from a script; an empty script answers `fallback`.
class ScriptCapturer final : public capture::Capturer {
 public:
  ScriptCapturer(uint32_t w, uint32_t h, std::shared_ptr<base::ManualClock> clock) : w_(w), h_(h), clock_(clock) {
    pixels.assign(size_t{w} * h * 4, 90);
  }
  std::deque<capture::GrabOutcome> script;
  capture::GrabOutcome fallback = capture::GrabOutcome::Unchanged;
  std::chrono::milliseconds waits{0};  // a damage-driven capturer waits this long for a change
  std::vector<uint8_t> pixels;
  int* grabs = nullptr;

  capture::GrabOutcome next_frame(uint32_t) override {
    if (grabs) ++*grabs;
    clock_->advance(waits);
    if (script.empty()) return fallback;
    auto o = script.front();
    script.pop_front();
    return o;
  }
  capture::CapturedFrame frame() override { return {pixels, w_, h_, true}; }
  std::pair<uint32_t, uint32_t> size() override { return {w_, h_}; }
  std::pair<int32_t, int32_t> origin() override { return {0, 0}; }
  capture::CursorState cursor() override { return {}; }
  std::string name() override { return "fake"; }

 private:
  uint32_t w_, h_;
  std::shared_ptr<base::ManualClock> clock_;
};

}  // namespace sharetest
