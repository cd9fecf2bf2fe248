// A value behind a mutex that breaks when a holder fails while holding it
// (an exception leaves the locked scope). Users of a broken value decide for
// themselves: skip the work, or use the data all the same.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace audio {

template <class T>
class Guarded {
 public:
  class Access {
   public:
    explicit Access(Guarded& g) : g_(&g), lock_(g.m_), unwinding_(std::uncaught_exceptions()) {}
    Access(Access&& o) noexcept : g_(std::exchange(o.g_, nullptr)), lock_(std::move(o.lock_)), unwinding_(o.unwinding_) {}
    Access& operator=(Access&&) = delete;
    ~Access() {
      if (g_ && std::uncaught_exceptions() > unwinding_) g_->broken_ = true;
    }
    T& operator*() const { return g_->v_; }
    T* operator->() const { return &g_->v_; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The value under the lock; empty when the lock is broken.
  std::optional<Access> lock() {
    Access a(*this);
    if (broken_) return std::nullopt;
    return std::optional<Access>(std::move(a));
  }
  // The value under the lock, broken or not.
  Access lock_anyway() { return Access(*this); }
  bool broken() {
    std::lock_guard l(m_);
    return broken_;
  }
  // For tests of the broken paths.
  void break_lock() {
    std::lock_guard l(m_);
    broken_ = true;
  }

 private:
  std::mutex m_;
  bool broken_ = false;
  T v_{};
};

}  // namespace audio
