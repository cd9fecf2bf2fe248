/*
 * Finds the installed TeamViewer program and starts it with a checked ID. Registry locations are
 * tried before the given places, and the process is started through the RDP module's spawn_client,
 * which does not wait for it.
 */
#include "contacts/partners/teamviewer_launch.hpp"

#include <string>

#include "app/i18n.hpp"
#include "contacts/partners/rdp.hpp"
#include "contacts/partners/teamviewer_list.hpp"
#include "platform/registry.hpp"

namespace teamviewer {

namespace fs = std::filesystem;

std::vector<fs::path> default_places() { return {"/opt/teamviewer/tv_bin/script/teamviewer", "/usr/bin/teamviewer"}; }

std::optional<fs::path> find_exe(const std::vector<fs::path>& places) {
  namespace reg = platform::registry;
  std::vector<fs::path> candidates;
  for (const char* key : {"SOFTWARE\\WOW6432Node\\TeamViewer", "SOFTWARE\\TeamViewer"})
    if (auto dir = reg::read_string(reg::Hive::LocalMachine, key, "InstallationDirectory"); dir && !dir->empty())
      candidates.push_back(fs::path(*dir) / "teamviewer");
  candidates.insert(candidates.end(), places.begin(), places.end());
  for (const auto& c : candidates) {
    // The error_code overload does not throw, so a path that cannot be examined counts as absent
    // and the search goes on.
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

Status launch(std::string_view id, bool file_transfer, const std::vector<fs::path>& places) {
  // Only the 6 to 12 digits reach the argument list, so the given text cannot add an option of its
  // own.
  auto digits = parse_id(id);
  if (!digits) return base::fail(std::string(i18n::tr_literal("Ungültige TeamViewer-ID")));
  auto exe = find_exe(places);
  if (!exe) return base::fail(std::string(i18n::tr_literal("TeamViewer ist auf diesem Computer nicht installiert.")));
  std::vector<std::string> argv = {exe->string(), "-i", *digits};
  if (file_transfer) {
    argv.emplace_back("-m");
    argv.emplace_back("fileTransfer");
  }
  if (auto st = rdp::spawn_client(argv, {}); !st) return base::fail("TeamViewer: " + st.error().text());
  return base::ok();
}

}  // namespace teamviewer
