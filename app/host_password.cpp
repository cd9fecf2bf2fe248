#include "app/host_password.hpp"

#include "app/host_state.hpp"
#include "base/files.hpp"
#include "security/device_password.hpp"

namespace main {

std::string host_password(app_core::HostState& state) {
  if (base::env("VN_PASSWORD")) return state.password.get();
  auto stored = crypto::load_device_password();
  if (!stored) return state.password.get();
  // Compared and replaced under one hold, so callers see the old or the new text.
  return state.password.with([&](std::string& pw) {
    if (pw != *stored) pw = std::move(*stored);
    return pw;
  });
}

}  // namespace main
