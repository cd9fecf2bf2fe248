// --update [--dry]: looks for a newer signed build and installs it from the console.
#include <cstdio>
#include <cstdlib>

#include "diag/cli_update.hpp"
#include "update/download.hpp"
#include "update/release_feed.hpp"
#include "update/window_install.hpp"

namespace cli_tools {

int self_update(const Args& args) {
  bool dry = false;
  for (const auto& a : args) dry = dry || a == "--dry";
  update::remove_leftovers();
  std::printf("Dieser Stand: %s\n", std::string(update::kBuildVersion).c_str());
  auto release = update::fetch_release();  // checked against the update key
  if (!release) {
    std::fprintf(stderr, "Update-Pruefung fehlgeschlagen: %s\n", release.error().text().c_str());
    return 1;
  }
  if (release->url.empty() || !update::is_newer(release->version)) {
    std::printf("Kein Update: %s ist aktuell\n", std::string(update::kBuildVersion).c_str());
    return 0;
  }
  std::printf("Update verfuegbar: %s\n", release->version.c_str());
  std::fflush(stdout);
  if (dry) return 0;
  auto world = update::real_install_world([] { return true; });
  // From the console the new file is the result; nothing is started after it.
  world.start_successor = [](const std::filesystem::path& program) -> Status {
    std::printf("Update eingespielt: %s\n", program.c_str());
    std::fflush(stdout);
    std::_Exit(0);
  };
  world.close_instance = [] {};
  std::string why = update::install_release(*release, true, world);
  std::fprintf(stderr, "Update fehlgeschlagen: %s\n", why.c_str());
  return 1;
}

}  // namespace cli_tools
