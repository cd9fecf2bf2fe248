/*
 * Fills buffers from OpenSSL's RAND_bytes, or from a replacement source while one is installed;
 * the atomic flag spares the normal path the mutex.
 */
#include "security/random.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace crypto {
namespace {

std::atomic<bool> g_overridden{false};
std::mutex g_mu;
RandomSource g_source;

}  // namespace

void random_fill(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (g_overridden.load(std::memory_order_acquire)) {
    std::lock_guard lk(g_mu);
    // Tested again under the lock, because the source may have been cleared after the flag was
    // read.
    if (g_source) {
      g_source(out);
      return;
    }
  }
  if (RAND_bytes(out.data(), int(out.size())) != 1) {
    std::fputs("random source failed\n", stderr);
    std::abort();
  }
}

base::Bytes random_bytes(size_t n) {
  base::Bytes b(n);
  random_fill(b);
  return b;
}

void set_random_source_for_tests(RandomSource source) {
  std::lock_guard lk(g_mu);
  g_source = std::move(source);
  g_overridden.store(bool(g_source), std::memory_order_release);
}

}  // namespace crypto
