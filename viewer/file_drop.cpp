#include "viewer/file_drop.hpp"

#include "app/i18n.hpp"
#include "host/xfer.hpp"

namespace app_session {

std::optional<std::string> handle_file_drop(app_core::HostState& shared, const std::vector<std::string>& dropped) {
  std::vector<std::string> paths;
  for (const auto& p : dropped)
    if (!p.empty()) paths.push_back(p);
  if (paths.empty()) return std::nullopt;
  bool session = shared.outgoing.with([](const auto& sender) { return sender.has_value(); });
  auto transfers = shared.file_transfers.get();
  if (!session || !transfers) return std::string(i18n::tr("sess.drop_none"));
  for (const auto& p : paths) transfers->send_file(p);
  std::string note(i18n::tr("sess.drop_sent"));
  if (auto at = note.find("{}"); at != std::string::npos) note.replace(at, 2, std::to_string(paths.size()));
  return note;
}

}  // namespace app_session
