/*
 * Small service and tray helpers for a system with a single desktop. Log lines get a time stamp
 * and go to a file; notices go to an installed sink or else to the capture log.
 */
#include "host/service_bits.hpp"

#include <atomic>
#include <chrono>
#include <string>

#include "app/config_dir.hpp"
#include "app/instance_guard.hpp"
#include "app/logs.hpp"
#include "base/files.hpp"
#include "host/consent_files.hpp"

namespace service {

void log_at(const std::filesystem::path& file, std::string_view line, int64_t unix_seconds) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // Times before 1970 are written as 0. The line is built whole, newline included, and handed over
  // in one append call.
  std::string text = std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + " " + std::string(line) + "\n";
  (void)base::append_file(file, text);
}

void log(std::string_view line) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  log_at(app_settings::config_dir() / "service.log", line,
         std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::expected<std::string, uint16_t> input_desktop_name() { return std::string("Default"); }

std::string object_name(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  return std::string(raw);
}

std::filesystem::path desktop_file() { return confirmsite::exchange_dir() / "desktop.txt"; }

}  // namespace service

namespace tray {

namespace {
std::atomic<void (*)(std::string_view, std::string_view)> notify_sink{nullptr};
}

void set_notify_sink(void (*sink)(std::string_view, std::string_view)) { notify_sink = sink; }

void notify(std::string_view title, std::string_view text) {
  // Loaded once into a local, so a sink removed by another thread between test and call cannot
  // lead to a null call.
  if (auto sink = notify_sink.load()) {
    sink(title, text);
    return;
  }
  main::capture_log("tray: notice not shown (no tray icon): " + std::string(title) + " - " + std::string(text));
}

void show_main_window() { main::request_show_window(); }

}  // namespace tray
