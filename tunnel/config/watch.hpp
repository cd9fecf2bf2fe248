// A single-value channel: it holds the latest value; readers look at it when
// they like or ask to be told of the next change. Any thread may set it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace allow {

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  uint64_t version() const {
    std::lock_guard lk(mu_);
    return version_;
  }
  // Readers are told only when the value changed.
  void set(T v) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lk(mu_);
      if (value_ == v) return;
      value_ = std::move(v);
      ++version_;
      wake.swap(waiters_);
    }
    for (auto& w : wake) w();
  }
  // Replaces the value even when it is equal (a port map taken up anew).
  void replace(T v) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lk(mu_);
      value_ = std::move(v);
      ++version_;
      wake.swap(waiters_);
    }
    for (auto& w : wake) w();
  }
  // Changes the value in place under the lock; readers are told every time.
  template <class F>
  void modify(F&& f) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lk(mu_);
      f(value_);
      ++version_;
      wake.swap(waiters_);
    }
    for (auto& w : wake) w();
  }
  // Calls `f` once at the next change after `seen`; at once when one came already.
  void on_change(uint64_t seen, std::function<void()> f) {
    {
      std::lock_guard lk(mu_);
      if (version_ == seen) {
        waiters_.push_back(std::move(f));
        return;
      }
    }
    f();
  }

 private:
  mutable std::mutex mu_;
  T value_;
  uint64_t version_ = 0;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace allow
