// A value behind a lock of its own: the form of every shared field that is
// neither an atomic nor a single byte.
#pragma once

#include <mutex>
#include <utility>

namespace app_core {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  // Replaces the value and hands back the old one.
  T exchange(T v) {
    std::lock_guard lk(mu_);
    return std::exchange(v_, std::move(v));
  }
  // Runs f on the value under the lock; keep f short.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(v_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(v_);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

}  // namespace app_core
