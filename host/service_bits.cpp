#include "host/service_bits.hpp"

#include <chrono>
#include <string>

#include "app/config_dir.hpp"
#include "app/instance_guard.hpp"
#include "app/logs.hpp"
#include "base/files.hpp"

namespace service {

void log(std::string_view line) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  std::string text = std::to_string(secs < 0 ? 0 : secs) + " " + std::string(line) + "\n";
  (void)base::append_file(app_settings::config_dir() / "service.log", text);
}

std::expected<std::string, uint16_t> input_desktop_name() { return std::string("Default"); }

std::string object_name(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  return std::string(raw);
}

std::filesystem::path desktop_file() { return app_settings::config_dir() / "desktop.txt"; }

}  // namespace service

namespace tray {

void notify(std::string_view title, std::string_view text) {
  main::capture_log("tray: notice not shown (no tray icon): " + std::string(title) + " - " + std::string(text));
}

void show_main_window() { main::request_show_window(); }

}  // namespace tray
