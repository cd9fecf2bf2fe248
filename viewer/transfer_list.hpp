// The file-transfer list at the bottom of the session view: direction, name and
// state of each file of the session, with "Ordner öffnen" and "Liste leeren".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/host_state.hpp"

namespace app_core {

// "1.5/12.0 MB".
std::string transfer_amount(uint64_t done, uint64_t size);
// Finished rows and rows with an error go; running rows keep their order.
void clear_finished(std::vector<TransferRow>& rows);
// The panel's content for a copy of the rows; applies "Liste leeren" at the end.
void transfer_list_panel(HostState& shared, const std::vector<TransferRow>& rows);
// The height the panel takes for `rows` (0 when there are none).
float transfer_list_height(const std::vector<TransferRow>& rows);

}  // namespace app_core

namespace app_session {
// Creates the receive folder and opens it in the file manager (xdg-open, no shell).
void open_download_folder(app_core::HostState& shared);
}  // namespace app_session
