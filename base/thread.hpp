// Named threads: the name shows in debuggers and `top -H` (cut to 15 characters).
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace base {

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// Starts a joinable thread that names itself first; `f` may take the thread's stop token.
template <class F>
std::jthread spawn_named(std::string name, F&& f) {
  if constexpr (std::is_invocable_v<F&, std::stop_token>) {
    return std::jthread([name = std::move(name), f = std::forward<F>(f)](std::stop_token st) mutable {
      set_current_thread_name(name);
      f(st);
    });
  } else {
    return std::jthread([name = std::move(name), f = std::forward<F>(f)]() mutable {
      set_current_thread_name(name);
      f();
    });
  }
}

// The name the calling thread carries.
std::string current_thread_name();

}  // namespace base
