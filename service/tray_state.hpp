// The values the tray icon shares with the main window, process-wide.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "app/locked.hpp"

namespace tray {

struct State {
  std::atomic<bool> started{false};
  std::atomic<bool> hidden_to_tray{false};
  // The tray thread has its icon window; a request to take it down.
  std::atomic<bool> window_open{false}, remove_requested{false};
  std::atomic<bool> shown{false};
  std::atomic<bool> agent{false};
  // The notice slot: the main window takes a text and shows it as its status.
  app_core::Locked<std::optional<std::string>> status_text;
  std::atomic<uint32_t> children{0}, live_children{0};
};
State& state();

}  // namespace tray
