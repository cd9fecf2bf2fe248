// The session window's part of the main window: written by the session-window code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ui/app_parts.hpp"

namespace app_core {

struct SessionRecord {
  // Children, child job, pending connect: the session code's own.
  std::unique_ptr<AppExtension> ext;
  std::optional<std::string> partner;  // the partner of the running session
  uint16_t viewer_view = 0;
  std::optional<Instant> last_frame;
  bool is_child = false;  // set by the session-window child builder
  std::string region_view;  // "bereich": the session view's region view
  std::optional<std::string> password_prompt;
};

}  // namespace app_core
