// Opens a link in the desktop's default browser through `xdg-open` (looked up in
// PATH, the URL as its one argument, never a shell).
#pragma once

#include <chrono>
#include <string>

#include "base/result.hpp"

namespace platform {

// Fails when the opener cannot start or ends with a non-zero exit code. An opener
// still running after `wait` (it may stay with the browser it started) counts as
// started and is reaped in the background.
Status open_url(const std::string& url, std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace platform
