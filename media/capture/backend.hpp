// Backend choice: the fallback chain dxgi -> screenshot -> gdi, and the self-test.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "media/capture/capturer.hpp"

namespace capture {

// An environment switch is set when the variable is present and holds valid text.
bool env_switch(const char* name);

// The display is reached over the network (a remote session): duplication is skipped.
bool remote_session();

enum class ScreenshotFailure { NotAvailable, NoFrames };
using ScreenshotOpen = std::expected<std::unique_ptr<Capturer>, ScreenshotFailure>;

// The links of the chain; the real ones come from real_backends(), tests put fakes in.
struct BackendChain {
  std::function<bool()> remote_session;
  std::function<Result<std::unique_ptr<Capturer>>(unsigned monitor)> open_dxgi;
  std::function<ScreenshotOpen(unsigned monitor)> open_screenshot;
  std::function<Result<std::unique_ptr<Capturer>>(unsigned monitor)> open_gdi;
  std::function<void(std::string_view)> log;
};

BackendChain real_backends();

// Tries the links in order; null only when every one failed (the reasons are logged).
std::unique_ptr<Capturer> open_backend_with(const BackendChain& chain, bool use_dxgi, unsigned monitor);
std::unique_ptr<Capturer> open_backend(bool use_dxgi, unsigned monitor);

// Opens a backend for monitor 0 through `open`, grabs 20 pictures and reports.
std::string self_test_with(const std::function<std::unique_ptr<Capturer>()>& open, base::Clock& clock);
std::string self_test(bool use_dxgi);

}  // namespace capture
