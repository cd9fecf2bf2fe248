/*
 * Reads and writes two small text files in the configuration folder. Names pass through
 * clean_device_name both when stored and when read, so a file edited by hand obeys the same rules.
 * View modes travel as short words through viewer_view_text and parse_viewer_view, and whatever
 * cannot be read back becomes kViewFit.
 */
#include "app/state_files.hpp"

#include <charconv>
#include <system_error>

#include "app/config_dir.hpp"
#include "app/device_name.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace main {
namespace {

// Both files hold one short word or name; anything larger is not ours.
constexpr uint64_t kNameCap = 4096;
constexpr uint64_t kViewCap = 256;

}  // namespace

fs::path device_name_path() { return app_settings::config_dir() / "name.txt"; }

std::string device_name() {
  if (auto text = base::read_file(device_name_path(), kNameCap); text && base::is_valid_utf8(*text)) {
    // Cleaning may leave nothing of the stored text; the PC's own name then takes over, as it does
    // for a missing file.
    std::string name = browser_login::clean_device_name(*text);
    if (!name.empty()) return name;
  }
  return browser_login::clean_device_name(browser_login::device_name());
}

Status set_device_name(std::string_view text) {
  std::string name = browser_login::clean_device_name(text);
  if (name.empty()) {
    std::error_code ec;
    fs::remove(device_name_path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return base::fail("name.txt: " + ec.message());
    return base::ok();
  }
  (void)base::create_dirs(app_settings::config_dir());
  // The result of creating the folder was dropped, so the caller sees only whether this write
  // worked.
  return base::write_file_atomic(device_name_path(), name);
}

fs::path viewer_view_path() { return app_settings::config_dir() / "viewer-view.txt"; }

std::string viewer_view_text(uint16_t mode) {
  if (mode == kViewFit) return "fit";
  if (mode == kViewOneToOne) return "1:1";
  // Takes any number, but only the zooms listed in parse_viewer_view survive a reload: 80 is
  // written as "z80" and read as fit.
  return "z" + std::to_string(mode);
}

uint16_t parse_viewer_view(std::string_view text) {
  std::string_view t = base::trim(text);
  if (t == "1:1") return kViewOneToOne;
  if (t.size() < 2 || t[0] != 'z') return kViewFit;
  t.remove_prefix(1);
  // std::from_chars accepts no plus sign, so "z+100" needs it removed first.
  if (t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return kViewFit;
  for (char c : t)
    if (c < '0' || c > '9') return kViewFit;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Catches digits too large for 32 bits, such as "z99999999999".
  if (ec != std::errc() || p != t.data() + t.size()) return kViewFit;
  switch (v) {
    case 50:
    case 75:
    case 100:
    case 150:
    case 200:
      return uint16_t(v);
    default:
      // Also keeps "z1" from being taken for kViewOneToOne, whose value is 1.
      return kViewFit;
  }
}

void save_viewer_view(uint16_t mode) {
  // No folder is created: without a configuration folder the mode is simply not kept.
  (void)base::write_file_atomic(viewer_view_path(), viewer_view_text(mode));
}

uint16_t load_viewer_view() {
  auto text = base::read_file(viewer_view_path(), kViewCap);
  return text ? parse_viewer_view(*text) : kViewFit;
}

}  // namespace main
