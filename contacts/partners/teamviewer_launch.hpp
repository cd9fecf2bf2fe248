// Starting the TeamViewer program installed on this PC with an entry's ID.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace teamviewer {

// /opt/teamviewer/tv_bin/script/teamviewer, then /usr/bin/teamviewer.
std::vector<std::filesystem::path> default_places();
// InstallationDirectory of HKLM SOFTWARE\WOW6432Node\TeamViewer, then of SOFTWARE\TeamViewer,
// joined with "teamviewer"; then `places`. The first that exists; looked up anew on every call.
std::optional<std::filesystem::path> find_exe(const std::vector<std::filesystem::path>& places = default_places());
// "-i" and the ID's digits, then "-m" "fileTransfer" for a file transfer; not waited for.
// Errors: "Ungültige TeamViewer-ID", "TeamViewer ist auf diesem Computer nicht installiert.", "TeamViewer: {}".
Status launch(std::string_view id, bool file_transfer,
              const std::vector<std::filesystem::path>& places = default_places());

}  // namespace teamviewer
