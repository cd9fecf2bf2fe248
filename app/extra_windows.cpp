/*
 * Links code that asks for extra windows to the window runner that opens them, and keeps the
 * context hooks for the runner, all behind one mutex.
 */
#include "app/extra_windows.hpp"

#include <mutex>

namespace main {

namespace {

std::mutex mu;
ExtraWindowHost& host() {
  static ExtraWindowHost h;
  return h;
}
ExtraContextHooks& hooks() {
  static ExtraContextHooks h;
  return h;
}

}  // namespace

bool keep_extra_window(const ExtraWindow& window, ExtraBody body) {
  ExtraWindowHost h;
  {
    // Copied under the lock but called outside it, so a window body or host that comes back into
    // these functions cannot deadlock.
    std::lock_guard lk(mu);
    h = host();
  }
  // Without an installed host the answer is false.
  return h && h(window, std::move(body));
}

void set_extra_window_host(ExtraWindowHost h) {
  std::lock_guard lk(mu);
  host() = std::move(h);
}

void set_extra_context_hooks(ExtraContextHooks h) {
  std::lock_guard lk(mu);
  hooks() = std::move(h);
}

ExtraContextHooks extra_context_hooks() {
  std::lock_guard lk(mu);
  return hooks();
}

}  // namespace main
