// Stamps the host bar's last-local-input time whenever the person at the PC
// uses keyboard or mouse; injected input (ours or another tool's) never counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "host/input_gate.hpp"

namespace hostside {

class LocalInputWatch {
 public:
  static Result<std::unique_ptr<LocalInputWatch>> start(HostBarFlags& bar, std::shared_ptr<base::Clock> clock);
  ~LocalInputWatch();

  bool ready() const;
  uint64_t local_events() const { return local_->load(); }
  uint64_t injected_events() const { return injected_->load(); }

 private:
  struct Impl;
  LocalInputWatch() = default;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<std::atomic<uint64_t>> local_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> injected_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace hostside
