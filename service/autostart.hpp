// The per-user autostart entry (an XDG autostart file "Ondara.desktop" stands
// for the Run value) and the user's switch (AutostartOff in the registry).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace autostart {

std::filesystem::path entry_file();
// The entry's command line (its Exec value); none when missing, hidden or damaged.
std::optional<std::string> run_entry();
bool has_run_entry();
std::string tray_command();
Status set_run_entry(bool on);
// The comparison key: first (quoted) word, lower case, '/' as '\'.
std::string comparison_key(std::string_view command_line);
bool same_program(std::string_view a, std::string_view b);
bool is_switched_off();
bool is_active();
Status set_enabled(bool on);

enum class AutostartAction { Nothing, Enable, Repoint, Remove };
std::string_view action_name(AutostartAction a);
struct Facts {
  bool service = false;
  bool system = false;
  bool installed = false;
  bool organisation = false;
  bool switched_off = false;
  std::optional<std::string> entry;
  std::string wanted;
};
AutostartAction choose_action(const Facts& f);
// "autostart: ..." for the log, or none when nothing is done.
std::optional<std::string> log_text(const Facts& f, AutostartAction a, const Status& outcome);
void reconcile();

}  // namespace autostart
