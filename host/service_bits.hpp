// The few services of the Windows-service side the consent and desktop code use:
// the service log, the input desktop's name and the tray's notices.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace service {

// Appends "<unix seconds> <line>" to service.log in the configuration folder,
// creating the folder; every failure is swallowed (several processes write it).
void log(std::string_view line);
void log_at(const std::filesystem::path& file, std::string_view line, int64_t unix_seconds);
// The name of the desktop that receives input, or a 16-bit error code. X11 has
// one desktop for everything: always "Default".
std::expected<std::string, uint16_t> input_desktop_name();
// A desktop or window station's name, trailing NULs removed.
std::string object_name(std::string_view raw);
// desktop.txt in the configuration folder.
std::filesystem::path desktop_file();

}  // namespace service

namespace tray {

// A balloon at the tray icon: what the tray module installed, else only logged.
void notify(std::string_view title, std::string_view text);
void set_notify_sink(void (*sink)(std::string_view title, std::string_view text));
// Raises this process's main window when it has one.
void show_main_window();

}  // namespace tray
