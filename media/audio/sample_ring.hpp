// A queue of float samples in one buffer allocated up front: the speaker callback appends
// to it on its real-time thread, where a growing container would allocate.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace audio {

class SampleRing {
 public:
  explicit SampleRing(size_t capacity = 48000) : buf_(std::max<size_t>(capacity, 1)) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return buf_.size(); }
  void clear() { head_ = size_ = 0; }
  float operator[](size_t i) const { return buf_[(head_ + i) % buf_.size()]; }

  // Appends n values (zeros when v is null); beyond the capacity the oldest go first.
  void append(const float* v, size_t n) {
    const size_t cap = buf_.size();
    if (n >= cap) {
      if (v) std::copy(v + (n - cap), v + n, buf_.begin());
      else std::fill(buf_.begin(), buf_.end(), 0.0f);
      head_ = 0;
      size_ = cap;
      return;
    }
    if (size_ + n > cap) drop_front(size_ + n - cap);
    size_t at = (head_ + size_) % cap;
    for (size_t done = 0; done < n;) {
      const size_t run = std::min(n - done, cap - at);
      if (v) std::copy(v + done, v + done + run, buf_.begin() + ptrdiff_t(at));
      else std::fill(buf_.begin() + ptrdiff_t(at), buf_.begin() + ptrdiff_t(at + run), 0.0f);
      done += run;
      at = 0;
    }
    size_ += n;
  }
  void push_back(float v) { append(&v, 1); }
  void assign(size_t n, float v) {
    clear();
    for (size_t i = 0; i < std::min(n, buf_.size()); ++i) push_back(v);
  }
  void drop_front(size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
  }
  // The oldest n values (fewer when fewer are queued) into `out`, which is replaced.
  void copy_front(size_t n, std::vector<float>& out) const {
    n = std::min(n, size_);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = (*this)[i];
  }

 private:
  std::vector<float> buf_;
  size_t head_ = 0, size_ = 0;
};

}  // namespace audio
