// A recording DirectShow graph backend: scripted devices, a step that fails,
// the connected type, and grabber samples; every call is written to `calls`.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow_graph.hpp"

namespace fakeds {

// Backend answers from its own copy of the Script and logs to a Record it shares with the test,
// which can thus read the calls even after the backend is gone. Setup and teardown calls add a
// text before their outcome is decided, so a failing step is logged too. next_device leaves no
// entry, and size queries for a sample only raise `polls`.
struct Record {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> polls{0};
  void add(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  // Hands out a copy, so the test can walk it while another thread still adds calls.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return calls;
  }
  int count(const std::string& c) {
    std::lock_guard lk(mu);
    return int(std::count(calls.begin(), calls.end(), c));
  }
};

struct Script {
  bool enumerator_fails = false;
  std::vector<dshow::DeviceEntry> devices;
  bool bind_fails = false;
  // 14 makes connected_type() fail, which logs itself under that number.
  int failing_step = 0;  // dshow::Step number that fails
  dshow::ConnectedType type{true, 88, true, 4, 2};
  std::vector<uint8_t> sample;  // what GetCurrentBuffer hands out; empty: no sample
  // Only size queries use these up: with 2, two succeed and the third fails.
  int samples_left = -1;        // polls with a sample before the grabber runs dry (-1: always)
};

class Backend final : public dshow::GraphBackend {
 public:
  Backend(Script s, std::shared_ptr<Record> r) : s_(std::move(s)), r_(std::move(r)) {}
  Status open_enumerator() override {
    r_->add("enumerator");
    if (s_.enumerator_fails) return base::fail(dshow::hresult_text(0x80040154, "Klasse nicht registriert"));
    return base::ok();
  }
  std::optional<dshow::DeviceEntry> next_device() override {
    if (next_ >= s_.devices.size()) return std::nullopt;
    return s_.devices[next_++];
  }
  // Binds the device next_device returned last, so at least one must have been fetched; after two
  // fetches next_ is 2 and devices[1] is bound.
  Status bind_source() override {
    r_->add("bind " + s_.devices[next_ - 1].friendly_name);
    if (s_.bind_fails) return base::fail(dshow::hresult_text(0x80070005, "Zugriff verweigert"));
    return base::ok();
  }
  Status step(dshow::Step st) override {
    r_->add("step " + std::to_string(int(st)));
    if (int(st) == s_.failing_step) return base::fail(dshow::hresult_text(0x80004005, "Unbekannter Fehler"));
    return base::ok();
  }
  Result<dshow::ConnectedType> connected_type() override {
    r_->add("step 14");
    if (s_.failing_step == 14) return base::fail(dshow::hresult_text(0x80004005, "Unbekannter Fehler"));
    return s_.type;
  }
  // An empty span asks for the size, a second call copies. A shorter span gets only what fits, yet
  // the full sample size is returned.
  Result<uint32_t> current_buffer(std::span<uint8_t> into) override {
    if (into.empty()) {
      ++r_->polls;
      if (s_.sample.empty() || s_.samples_left == 0) return base::fail(dshow::hresult_text(0x80040217, ""));
      if (s_.samples_left > 0) --s_.samples_left;
      return uint32_t(s_.sample.size());
    }
    std::memcpy(into.data(), s_.sample.data(), std::min(into.size(), s_.sample.size()));
    return uint32_t(s_.sample.size());
  }
  void stop() override { r_->add("stop"); }
  void release() override { r_->add("release"); }

 private:
  Script s_;
  std::shared_ptr<Record> r_;
  size_t next_ = 0;
};

}  // namespace fakeds
