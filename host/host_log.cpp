/*
 * Passes each line to its log first and then to the hook, which runs under the mutex, so a hook
 * must neither log nor set a hook itself.
 */
#include "host/host_log.hpp"

#include <mutex>

#include "app/logs.hpp"

namespace hostside {
namespace {

std::mutex g_mu;
std::function<void(std::string_view)> g_hook;

void to_hook(std::string_view line) {
  std::lock_guard lk(g_mu);
  if (g_hook) g_hook(line);
}

}  // namespace

void log_capture(std::string_view line) {
  main::capture_log(line);
  to_hook(line);
}

void log_debug(std::string_view line) {
  main::debug_log(line);
  to_hook(line);
}

void set_log_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lk(g_mu);
  g_hook = std::move(hook);
}

}  // namespace hostside
