/*
 * Checks the frame cipher between viewer and host against fixed vectors, against OpenSSL, and
 * against reflected, replayed, reordered and damaged frames. A frame is a type byte, 12 nonce
 * bytes, the ciphertext and a 16-byte tag, so it has 29 bytes when the payload is empty. Frames
 * from seal go to open_in_order, which wants rising counters; frames from seal_shared go to open,
 * which tolerates disorder within a window of 64. A SessionCipher remembers what it has sent and
 * accepted, so tests make new objects wherever earlier frames would disturb the result.
 */
#include "security/session_cipher.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>
#include <set>

namespace {

using crypto::SessionCipher;
using crypto::Side;

std::array<uint8_t, 32> key() {
  std::array<uint8_t, 32> k;
  for (int i = 0; i < 32; ++i) k[i] = uint8_t(i);
  return k;
}

base::Bytes text(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(SessionCipher, FramesMatchTheirVectors) {
  SessionCipher viewer(key(), Side::Viewer), host(key(), Side::Host);
  auto f = viewer.seal(text("hallo"));
  // Byte 1 names the sending side, 02 for the viewer and 01 for the host, and the nonce ends in
  // the counter, which starts at 1. The five ciphertext bytes and the tag follow.
  EXPECT_EQ(base::hex_encode(f), "10020000000000000000000001b985ed80008bc34895c1caeff7991885f7ec9e8509");
  (void)host.seal({});
  // The discarded frame used counter 1, so this one carries 2. The viewer below accepts it without
  // having seen the first: gaps are allowed.
  auto empty = host.seal({});
  EXPECT_EQ(empty.size(), 29u);
  EXPECT_EQ(base::hex_encode(empty), "10010000000000000000000002616f0f6cd67661851fddaa94e72fb9f4");
  EXPECT_EQ(host.open_in_order(f), text("hallo"));
  SessionCipher viewer2(key(), Side::Viewer);
  EXPECT_EQ(viewer2.open_in_order(empty), base::Bytes{});
}

// AES-256-GCM as OpenSSL does it, with the frame's 12 nonce bytes after its type byte.
std::optional<base::Bytes> reference_open(base::ByteView frame) {
  if (frame.size() < 29) return std::nullopt;
  const size_t n = frame.size() - 29;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The spare byte keeps the buffer non-empty when the payload is, so OpenSSL gets a real pointer.
  base::Bytes out(n + 1);
  int len = 0;
  // The order matters: the tag has to be set before the final call, which is the one that reports
  // whether it matches. The temporary from key() lives until the end of this whole expression. The
  // result is kept in a variable so that the context is freed on failure too.
  const bool ok =
      EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key().data(), frame.data() + 1) == 1 &&
      (n == 0 || EVP_DecryptUpdate(c, out.data(), &len, frame.data() + 13, int(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(frame.data() + 13 + n)) == 1 &&
      EVP_DecryptFinal_ex(c, out.data() + n, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  out.resize(n);
  return out;
}

TEST(SessionCipher, FramesOfEverySizeAreStandardGcmAndOpenInBothForms) {
  // Small and large frames may take different code; each must be the same cipher.
  for (size_t size : {size_t(0), size_t(1), size_t(700), size_t(16383), size_t(16384), size_t(16385), size_t(70000)}) {
    SCOPED_TRACE(size);
    base::Bytes plain(size);
    for (size_t i = 0; i < size; ++i) plain[i] = uint8_t(i * 31 + 7);
    SessionCipher host(key(), Side::Host), viewer(key(), Side::Viewer);
    const auto relay = host.seal(plain), shared = host.seal_shared(plain);
    EXPECT_EQ(reference_open(relay), plain);
    EXPECT_EQ(reference_open(shared), plain);
    EXPECT_EQ(viewer.open_in_order(relay), plain);
    EXPECT_EQ(viewer.open(shared), plain);
    auto damaged = relay;
    // Hits the tag in tiny frames and the ciphertext in larger ones: 29 bytes give index 20,
    // inside the tag at 13 to 28, and 729 bytes give index 370.
    damaged[damaged.size() / 2 + 6] ^= 1;
    // The other viewer has already accepted this counter and would refuse the frame as a replay,
    // hiding whether the damage was noticed.
    SessionCipher fresh(key(), Side::Viewer);
    EXPECT_FALSE(fresh.open_in_order(damaged));
    EXPECT_FALSE(fresh.open(damaged));
  }
}

TEST(SessionCipher, ReflectedFramesAreRefusedInBothForms) {
  SessionCipher viewer(key(), Side::Viewer);
  auto f = viewer.seal(text("x"));
  // The frame carries the viewer's own side byte, so the viewer cannot be made to accept what it
  // sent itself.
  EXPECT_FALSE(viewer.open_in_order(f));
  auto g = viewer.seal_shared(text("x"));
  EXPECT_FALSE(viewer.open(g));
}

TEST(SessionCipher, RelayFormAcceptsOnlyRisingCounters) {
  SessionCipher viewer(key(), Side::Viewer), host(key(), Side::Host);
  std::vector<base::Bytes> frames;
  for (int i = 1; i <= 4; ++i) frames.push_back(viewer.seal(text(std::to_string(i))));
  EXPECT_TRUE(host.open_in_order(frames[0]));
  EXPECT_TRUE(host.open_in_order(frames[1]));
  // Counter 4 arrives before 3. The gap is accepted, but from here on 3 is too old.
  EXPECT_TRUE(host.open_in_order(frames[3]));
  EXPECT_FALSE(host.open_in_order(frames[2]));  // reordered
  EXPECT_FALSE(host.open_in_order(frames[3]));  // replayed
  auto five = viewer.seal(text("5"));
  EXPECT_EQ(host.open_in_order(five), text("5"));
}

TEST(SessionCipher, DamagedFramesAreRefusedAndLeaveTheStateUnchanged) {
  for (bool shared : {false, true}) {
    SessionCipher viewer(key(), Side::Viewer), host(key(), Side::Host);
    auto f = shared ? viewer.seal_shared(text("payload")) : viewer.seal(text("payload"));
    auto open = [&](const base::Bytes& b) { return shared ? host.open(b) : host.open_in_order(b); };
    // 13 bytes are a bare header, and 28 are one short of the smallest frame.
    EXPECT_FALSE(open(base::Bytes(f.begin(), f.begin() + 13)));
    EXPECT_FALSE(open(base::Bytes(f.begin(), f.begin() + 28)));
    // One byte from each part: type, nonce, first ciphertext byte and tag. Byte 12 is the end of
    // the counter, which the flip turns from 1 into 0.
    for (size_t i : {size_t(0), size_t(2), size_t(4), size_t(12), size_t(13), f.size() - 1}) {
      auto d = f;
      d[i] ^= 0x01;
      EXPECT_FALSE(open(d)) << "shared " << shared << " byte " << i;
    }
    EXPECT_EQ(open(f), text("payload"));  // still acceptable after the refusals
  }
  SessionCipher host(key(), Side::Host);
  // Counters start at 1, so a frame with counter 0 is never a genuine one.
  base::Bytes zero_counter = {0x10, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  zero_counter.resize(29);
  EXPECT_FALSE(host.open(zero_counter));
}

TEST(SessionCipher, SharedFormKeepsAWindowOf64) {
  SessionCipher viewer(key(), Side::Viewer), host(key(), Side::Host);
  std::vector<base::Bytes> f(1);  // f[c] carries counter c
  for (int c = 1; c <= 120; ++c) f.push_back(viewer.seal_shared(text(std::to_string(c))));
  ASSERT_TRUE(host.open(f[100]));
  // With 100 as the highest counter the window reaches down to 100 - 63 = 37. Each counter in it
  // is accepted once, in any order, and 36 is too old.
  for (int c = 37; c <= 99; ++c) EXPECT_TRUE(host.open(f[c])) << c;
  for (int c = 37; c <= 100; ++c) EXPECT_FALSE(host.open(f[c])) << c;
  EXPECT_FALSE(host.open(f[36]));

  SessionCipher host2(key(), Side::Host);
  ASSERT_TRUE(host2.open(f[10]));
  // The jump from 10 to 80 moves the window to 17 to 80, so 17 is still new and 16 has dropped
  // out.
  ASSERT_TRUE(host2.open(f[80]));
  EXPECT_TRUE(host2.open(f[17]));
  EXPECT_FALSE(host2.open(f[16]));
  EXPECT_FALSE(host2.open(f[10]));
}

TEST(SessionCipher, SharedSealingFromManyThreadsNeverRepeatsACounter) {
  SessionCipher host(key(), Side::Host), viewer(key(), Side::Viewer);
  constexpr int kThreads = 4, kEach = 200;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed here.
  std::vector<std::vector<base::Bytes>> out(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) out[t].push_back(host.seal_shared(text("frame")));
    });
  for (auto& t : ts) t.join();
  std::set<base::Bytes> nonces;
  int opened = 0;
  for (auto& v : out)
    for (auto& f : v) {
      nonces.insert(base::Bytes(f.begin() + 1, f.begin() + 13));
      // Frames are opened thread by thread, not by counter, so many may have fallen behind the
      // window. Only the nonces are counted exactly.
      opened += viewer.open(f).has_value();
    }
  EXPECT_EQ(nonces.size(), size_t(kThreads * kEach));
  EXPECT_GT(opened, 0);
}

TEST(SessionCipher, IntoVariantsReuseTheBuffers) {
  SessionCipher viewer(key(), Side::Viewer), host(key(), Side::Host);
  base::Bytes frame, plain;
  for (int i = 0; i < 3; ++i) {
    // Both buffers still hold the previous round's content, which has to be overwritten and not
    // appended to.
    viewer.seal_into(text("abc"), frame);
    ASSERT_TRUE(host.open_in_order_into(frame, plain));
    EXPECT_EQ(plain, text("abc"));
  }
  // The buffer still holds the third frame, which was already accepted.
  EXPECT_FALSE(host.open_in_order_into(frame, plain));
}

}  // namespace
