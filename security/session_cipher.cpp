/*
 * Seals and opens AES-256-GCM frames whose nonce is built from the direction and a send counter.
 * Sending takes the next counter, then build lays out the header and Impl::seal encrypts behind
 * it. Receiving runs check_frame, a counter check and Impl::open, and only then updates the replay
 * state. Impl uses libsodium for small payloads where the processor allows it and OpenSSL
 * otherwise. Relay calls use one fixed context for each direction; shared calls borrow from
 * CtxPool and guard the receive state with a lock.
 */
#include "security/session_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace crypto {
namespace {

constexpr size_t kHeader = 13, kTag = 16, kPool = 8;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

uint64_t read_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// A context with the key schedule made once; each frame only sets its nonce.
EVP_CIPHER_CTX* keyed_ctx(const std::array<uint8_t, 32>& key, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) fatal("aes key");
  int ok = encrypt ? EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                   : EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (ok != 1) fatal("aes key");
  return c;
}

// GCM adds no padding, so the ciphertext is as long as the input and the final call writes no
// bytes; the tag goes directly behind it. `out` must hold in.size() + 16 bytes.
bool encrypt(EVP_CIPHER_CTX* c, const uint8_t* nonce, base::ByteView in, uint8_t* out) {
  int n = 0;
  return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
         (in.empty() || EVP_EncryptUpdate(c, out, &n, in.data(), int(in.size())) == 1) &&
         EVP_EncryptFinal_ex(c, out + in.size(), &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int(kTag), out + in.size()) == 1;
}

// The tag must be set before the final call, which compares it. Until that returns 1 the bytes in
// `out` are unauthenticated, so the callers wipe them on failure.
bool decrypt(EVP_CIPHER_CTX* c, const uint8_t* nonce, base::ByteView ct, const uint8_t* tag, uint8_t* out) {
  int n = 0;
  uint8_t none = 0;
  if (!out) out = &none;
  return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
         (ct.empty() || EVP_DecryptUpdate(c, out, &n, ct.data(), int(ct.size())) == 1) &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kTag), const_cast<uint8_t*>(tag)) == 1 &&
         EVP_DecryptFinal_ex(c, out + ct.size(), &n) == 1;
}

// Contexts for concurrent callers of the shared form: a caller takes a free slot,
// or copies the template when all are taken, and gives it back afterwards.
class CtxPool {
 public:
  explicit CtxPool(EVP_CIPHER_CTX* tmpl) : tmpl_(tmpl) {}
  ~CtxPool() {
    for (auto& s : slots_) EVP_CIPHER_CTX_free(s.load());
    EVP_CIPHER_CTX_free(tmpl_);
  }
  // The exchange leaves null in the slot, so no two threads get the same context. Acquire pairs
  // with the release in give: the taker sees the last user's writes. The slots start empty, so the
  // first callers copy the template.
  EVP_CIPHER_CTX* take() {
    for (auto& s : slots_)
      if (EVP_CIPHER_CTX* c = s.exchange(nullptr, std::memory_order_acquire)) return c;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c || EVP_CIPHER_CTX_copy(c, tmpl_) != 1) fatal("aes key");
    return c;
  }
  void give(EVP_CIPHER_CTX* c) {
    for (auto& s : slots_) {
      EVP_CIPHER_CTX* expected = nullptr;
      if (s.compare_exchange_strong(expected, c, std::memory_order_release)) return;
    }
    EVP_CIPHER_CTX_free(c);
  }

 private:
  EVP_CIPHER_CTX* tmpl_;
  std::array<std::atomic<EVP_CIPHER_CTX*>, kPool> slots_{};
};

struct Checked {
  uint64_t counter;
  const uint8_t* nonce;
  base::ByteView ct;
  const uint8_t* tag;
};

// Checks only the form and returns pointers into `f`, which must outlive them. For a 100-byte
// frame n is 100 - 13 - 16 = 71. Bytes 2 to 4 are not compared: they belong to the nonce, so a
// changed one fails the tag.
std::optional<Checked> check_frame(base::ByteView f, uint8_t accept_dir) {
  if (f.size() < kHeader + 1 || f[0] != SessionCipher::kFrameType || f[1] != accept_dir) return std::nullopt;
  if (f.size() < kHeader + kTag) return std::nullopt;  // no room for a tag: cannot authenticate
  size_t n = f.size() - kHeader - kTag;
  return Checked{read_be64(f.data() + 5), f.data() + 1, f.subspan(kHeader, n), f.data() + kHeader + n};
}

// With AES-NI and carry-less multiply: libsodium's AES-256-GCM for small frames, the same
// cipher with its key schedule made once and read-only afterwards (so also safe from many
// threads). OpenSSL's provider dispatch costs some microseconds a frame on the cold caches of
// a capture loop that wakes thirty times a second, more than the cipher itself; from about
// 16 KB on OpenSSL's wider code is the faster one again.
constexpr size_t kFastBelow = 16 * 1024;

bool fast_gcm() {
  static const bool ok = sodium_init() >= 0 && crypto_aead_aes256gcm_is_available() == 1;
  return ok;
}

bool fast_encrypt(const crypto_aead_aes256gcm_state& st, const uint8_t* nonce, base::ByteView in, uint8_t* out) {
  unsigned long long tag_len = 0;
  static const uint8_t none = 0;
  return crypto_aead_aes256gcm_encrypt_detached_afternm(out, out + in.size(), &tag_len, in.empty() ? &none : in.data(),
                                                         in.size(), nullptr, 0, nullptr, nonce, &st) == 0 &&
         tag_len == kTag;
}

bool fast_decrypt(const crypto_aead_aes256gcm_state& st, const uint8_t* nonce, base::ByteView ct, const uint8_t* tag,
                  uint8_t* out) {
  uint8_t none = 0;
  return crypto_aead_aes256gcm_decrypt_detached_afternm(out ? out : &none, nullptr, ct.empty() ? &none : ct.data(),
                                                         ct.size(), tag, nullptr, 0, nonce, &st) == 0;
}

}  // namespace

struct SessionCipher::Impl {
  bool fast = fast_gcm();
  crypto_aead_aes256gcm_state fast_state;
  EVP_CIPHER_CTX* enc;
  EVP_CIPHER_CTX* dec;
  CtxPool enc_pool;
  CtxPool dec_pool;
  std::atomic<uint64_t> send_counter{0};
  std::mutex recv_mu;      // shared form only
  uint64_t highest = 0;    // highest accepted counter
  uint64_t window = 0;     // shared form: bit d = counter highest - d accepted

  Impl(const std::array<uint8_t, 32>& key)
      : enc(keyed_ctx(key, true)), dec(keyed_ctx(key, false)), enc_pool(keyed_ctx(key, true)),
        dec_pool(keyed_ctx(key, false)) {
    if (fast && crypto_aead_aes256gcm_beforenm(&fast_state, key.data()) != 0) fast = false;
  }
  ~Impl() {
    sodium_memzero(&fast_state, sizeof fast_state);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }

  // seal and open decide by the payload size alone. Where this is true they do not use `c`, which
  // may then be null; the shared calls rely on that to skip the pool.
  bool fast_for(size_t n) const { return fast && n < kFastBelow; }
  bool seal(EVP_CIPHER_CTX* c, const uint8_t* nonce, base::ByteView in, uint8_t* out) const {
    return fast_for(in.size()) ? fast_encrypt(fast_state, nonce, in, out) : encrypt(c, nonce, in, out);
  }
  bool open(EVP_CIPHER_CTX* c, const uint8_t* nonce, base::ByteView ct, const uint8_t* tag, uint8_t* out) const {
    return fast_for(ct.size()) ? fast_decrypt(fast_state, nonce, ct, tag, out) : decrypt(c, nonce, ct, tag, out);
  }
};

// Viewer (0) sends 2 and accepts 1, Host (1) sends 1 and accepts 2, so the two ends do not build
// the same nonce under their common key.
SessionCipher::SessionCipher(const std::array<uint8_t, 32>& key, Side side)
    : impl_(std::make_unique<Impl>(key)), send_dir_(uint8_t(2 - uint8_t(side))), accept_dir_(uint8_t(uint8_t(side) + 1)) {}

SessionCipher::~SessionCipher() = default;

namespace {

// A template because Impl is a private type of SessionCipher that a free function cannot name.
// `plain` must not lie inside `frame`: the resize may move that storage, and the header is written
// over its start.
template <class Impl>
void build(const Impl& k, EVP_CIPHER_CTX* c, uint8_t dir, uint64_t counter, base::ByteView plain, base::Bytes& frame) {
  frame.resize(kHeader + plain.size() + kTag);
  uint8_t* f = frame.data();
  f[0] = SessionCipher::kFrameType;
  f[1] = dir;
  f[2] = f[3] = f[4] = 0;
  for (int i = 0; i < 8; ++i) f[5 + i] = uint8_t(counter >> (56 - 8 * i));
  if (!k.seal(c, f + 1, plain, f + kHeader)) fatal("aes encrypt");
}

}  // namespace

void SessionCipher::seal_into(base::ByteView plaintext, base::Bytes& frame) {
  // The first counter is 1, which lets receivers refuse 0. A nonce must not repeat under one GCM
  // key, so each call takes its own number; relaxed order is enough because only uniqueness
  // matters.
  uint64_t c = impl_->send_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  build(*impl_, impl_->enc, send_dir_, c, plaintext, frame);
}

base::Bytes SessionCipher::seal(base::ByteView plaintext) {
  base::Bytes f;
  seal_into(plaintext, f);
  return f;
}

// The highest counter moves only after the tag has passed; otherwise a forged frame with a huge
// counter would shut out the real ones. Gaps are allowed: after 5, 9 opens and then 7 is refused.
// An early refusal leaves `plaintext` as it was, a failed tag empties it.
bool SessionCipher::open_in_order_into(base::ByteView frame, base::Bytes& plaintext) {
  auto ck = check_frame(frame, accept_dir_);
  if (!ck || ck->counter <= impl_->highest) return false;
  plaintext.resize(ck->ct.size());
  if (!impl_->open(impl_->dec, ck->nonce, ck->ct, ck->tag, plaintext.data())) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    plaintext.clear();
    return false;
  }
  impl_->highest = ck->counter;
  return true;
}

std::optional<base::Bytes> SessionCipher::open_in_order(base::ByteView frame) {
  base::Bytes p;
  if (!open_in_order_into(frame, p)) return std::nullopt;
  return p;
}

void SessionCipher::seal_shared_into(base::ByteView plaintext, base::Bytes& frame) {
  uint64_t c = impl_->send_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (impl_->fast_for(plaintext.size())) return build(*impl_, nullptr, send_dir_, c, plaintext, frame);
  EVP_CIPHER_CTX* ctx = impl_->enc_pool.take();
  build(*impl_, ctx, send_dir_, c, plaintext, frame);
  impl_->enc_pool.give(ctx);
}

base::Bytes SessionCipher::seal_shared(base::ByteView plaintext) {
  base::Bytes f;
  seal_shared_into(plaintext, f);
  return f;
}

// Decryption runs outside the lock so that several threads can open at once. Hence the counter is
// looked at twice: first to refuse known repeats cheaply, then again before it is recorded.
bool SessionCipher::open_into(base::ByteView frame, base::Bytes& plaintext) {
  auto ck = check_frame(frame, accept_dir_);
  if (!ck || ck->counter == 0) return false;
  uint64_t c = ck->counter;
  {
    std::lock_guard lk(impl_->recv_mu);
    uint64_t h = impl_->highest;
    if (c <= h) {
      // With highest 100, counter 37 gives d = 63 and is judged by its bit; 36 gives d = 64 and is
      // refused.
      uint64_t d = h - c;
      if (d > 63 || (impl_->window >> d) & 1) return false;
    }
  }
  plaintext.resize(ck->ct.size());
  bool ok = false;
  if (impl_->fast_for(ck->ct.size())) {
    ok = impl_->open(nullptr, ck->nonce, ck->ct, ck->tag, plaintext.data());
  } else {
    EVP_CIPHER_CTX* ctx = impl_->dec_pool.take();
    ok = impl_->open(ctx, ck->nonce, ck->ct, ck->tag, plaintext.data());
    impl_->dec_pool.give(ctx);
  }
  if (!ok) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    plaintext.clear();
    return false;
  }
  std::lock_guard lk(impl_->recv_mu);
  uint64_t h = impl_->highest;
  if (c > h) {
    uint64_t shift = c - h;
    // Bit 0 stands for the new highest. Going from 10 to 13 moves the old bits up 3 places, so 10
    // is now bit 3. A jump of 64 or more drops them all; shifting a 64-bit value that far would be
    // undefined.
    impl_->window = shift < 64 ? (impl_->window << shift) | 1 : 1;
    impl_->highest = c;
  } else if (h - c < 64) {
    uint64_t bit = uint64_t(1) << (h - c);
    // Another opener may have taken the same counter meanwhile.
    if (impl_->window & bit) {
      OPENSSL_cleanse(plaintext.data(), plaintext.size());
      plaintext.clear();
      return false;
    }
    impl_->window |= bit;
  }
  // Otherwise it fell below the window while decrypting: it can never open again.
  return true;
}

std::optional<base::Bytes> SessionCipher::open(base::ByteView frame) {
  base::Bytes p;
  if (!open_into(frame, p)) return std::nullopt;
  return p;
}

}  // namespace crypto
