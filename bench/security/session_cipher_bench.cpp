// SessionCipher against plain AES-256-GCM of the same sizes, in the same run.
// Both reuse their context and buffers; compare bytes_per_second of each pair.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "security/session_cipher.hpp"

namespace {

// Times sealing alone, and sealing followed by opening, for SessionCipher and for a bare OpenSSL
// AES-256-GCM reference under the same fixed 32-byte key. Each benchmark builds its ciphers before
// the timed loop and reuses them and the output buffers on every pass. PlainGcm hands its nonce
// from seal to open through a shared member, so a frame must be opened before the next one is
// sealed. A failed open aborts the process, so no figure comes from rejected frames.
std::array<uint8_t, 32> bench_key() {
  std::array<uint8_t, 32> k;
  for (int i = 0; i < 32; ++i) k[i] = uint8_t(i * 7);
  return k;
}

// Plain AES-256-GCM with a context keyed once, as a reference.
struct PlainGcm {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The first four bytes stay zero and the last eight hold the counter. open() takes no nonce of
  // its own: it uses what the latest seal() left here.
  uint8_t iv[12] = {};
  uint64_t counter = 0;
  PlainGcm() {
    auto k = bench_key();
    // Cipher and key are set once here; later init calls pass null for both, which keeps the key
    // schedule and changes only the nonce.
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, k.data(), nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, k.data(), nullptr);
  }
  ~PlainGcm() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  void seal(const base::Bytes& in, base::Bytes& out) {
    // Raised before use, so the first nonce carries 1 and each seal gets a new one, as GCM
    // requires under one key.
    ++counter;
    // High byte first: counter 258 gives iv[10] = 1 and iv[11] = 2.
    for (int i = 0; i < 8; ++i) iv[4 + i] = uint8_t(counter >> (56 - 8 * i));
    int n = 0;
    // Room for the 16-byte tag behind the ciphertext: 1024 bytes in, 1040 out.
    out.resize(in.size() + 16);
    if (EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(enc, out.data(), &n, in.data(), int(in.size())) != 1 ||
        EVP_EncryptFinal_ex(enc, out.data() + in.size(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size()) != 1)
      std::abort();
  }
  bool open(const base::Bytes& in, base::Bytes& out) {
    int n = 0;
    // The input must hold at least the 16 tag bytes.
    size_t len = in.size() - 16;
    out.resize(len);
    // The tag has to be set before the final call, which checks it. The plaintext is already in
    // `out` by then, so it counts only when this returns true.
    return EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_DecryptUpdate(dec, out.data(), &n, in.data(), int(len)) == 1 &&
           EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(in.data() + len)) == 1 &&
           EVP_DecryptFinal_ex(dec, out.data() + len, &n) == 1;
  }
};

void BM_PlainGcmSeal(benchmark::State& st) {
  PlainGcm g;
  base::Bytes in(size_t(st.range(0)), 0x5a), out;
  for (auto _ : st) {
    g.seal(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_SessionCipherSeal(benchmark::State& st) {
  crypto::SessionCipher c(bench_key(), crypto::Side::Host);
  base::Bytes in(size_t(st.range(0)), 0x5a), out;
  for (auto _ : st) {
    c.seal_into(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_SessionCipherSharedSeal(benchmark::State& st) {
  crypto::SessionCipher c(bench_key(), crypto::Side::Host);
  base::Bytes in(size_t(st.range(0)), 0x5a), out;
  for (auto _ : st) {
    c.seal_shared_into(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

// Seal then open each frame: opening needs frames with rising counters.
void BM_PlainGcmSealOpen(benchmark::State& st) {
  PlainGcm g;
  base::Bytes in(size_t(st.range(0)), 0x5a), sealed, plain;
  for (auto _ : st) {
    g.seal(in, sealed);
    if (!g.open(sealed, plain)) std::abort();
    benchmark::DoNotOptimize(plain.data());
  }
  // Each payload byte counts once, although it is both sealed and opened.
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_SessionCipherSealOpen(benchmark::State& st) {
  crypto::SessionCipher host(bench_key(), crypto::Side::Host), viewer(bench_key(), crypto::Side::Viewer);
  base::Bytes in(size_t(st.range(0)), 0x5a), frame, plain;
  for (auto _ : st) {
    host.seal_into(in, frame);
    if (!viewer.open_in_order_into(frame, plain)) std::abort();
    benchmark::DoNotOptimize(plain.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_SessionCipherSharedSealOpen(benchmark::State& st) {
  crypto::SessionCipher host(bench_key(), crypto::Side::Host), viewer(bench_key(), crypto::Side::Viewer);
  base::Bytes in(size_t(st.range(0)), 0x5a), frame, plain;
  for (auto _ : st) {
    host.seal_shared_into(in, frame);
    if (!viewer.open_into(frame, plain)) std::abort();
    benchmark::DoNotOptimize(plain.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

}  // namespace

BENCHMARK(BM_PlainGcmSeal)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);
BENCHMARK(BM_SessionCipherSeal)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);
BENCHMARK(BM_SessionCipherSharedSeal)->Arg(1024)->Arg(65536);
BENCHMARK(BM_PlainGcmSealOpen)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SessionCipherSealOpen)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SessionCipherSharedSealOpen)->Arg(1024)->Arg(65536);
