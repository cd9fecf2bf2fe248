// The start page's record: the connect form and the own ID's password line.
#pragma once

#include <optional>
#include <string>

#include "ui/app_parts.hpp"
#include "ui/file_picker.hpp"

namespace app_core {

struct StartPageState {
  std::string partner_id_input;
  std::string password_input;
  bool remember_password = false;
  bool password_shown = false;
  std::optional<Instant> password_shown_at;
  bool control_tab = true;  // the remote-control tab, not the meeting one
  // The person at this PC choosing files for the viewer of an incoming session.
  app_session::FilePicker host_file_picker;
};

}  // namespace app_core
