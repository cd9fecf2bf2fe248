// End-to-end sealing of meeting media under the 32-byte meeting key.
// Audio frame: E3 00 | salt(8) | counter(u32 BE) | ciphertext | tag, header as AAD.
// Video frame: H.264 Annex-B whose slice payloads are replaced by sealed bodies
//   marker | salt(8) | counter(u32 BE) | NAL index(u16 BE) | ciphertext | tag
// (then emulation prevention); start codes, headers, SPS, PPS and AUD stay readable.
// Received frames come from the network; every opener refuses what does not check.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "security/h264_units.hpp"

namespace meete2e {

using Key32 = std::array<uint8_t, 32>;
using Salt8 = std::array<uint8_t, 8>;

enum class MediaKind : uint8_t { Audio = 0, Video = 1 };

class E2eKey {
 public:
  explicit E2eKey(const Key32& key);
  // A new meeting key from the random generator.
  static E2eKey random();
  // Trimmed, every '=' dropped, base64url; exactly 32 bytes.
  static std::optional<E2eKey> from_base64url(std::string_view text);
  std::string to_base64url() const;
  const Key32& key() const { return key_; }

  struct Cache {
    std::mutex mu;
    std::map<std::pair<uint8_t, Salt8>, Key32> keys;  // at most 64
  };
  Cache& cache() const { return *cache_; }

 private:
  Key32 key_;
  std::shared_ptr<Cache> cache_;  // shared by copies
};

// HKDF-SHA256(salt "vantmeet-e2e-v2", meeting key, info word | 0x00 | sender salt).
Key32 media_key(const E2eKey& key, MediaKind kind, const Salt8& salt);
std::optional<Key32> cached_key(const E2eKey& key, MediaKind kind, const Salt8& salt);
void cache_key(const E2eKey& key, MediaKind kind, const Salt8& salt, const Key32& media);

// One per sending track.
class Sealer {
 public:
  Sealer(E2eKey key, MediaKind kind);
  Sealer(E2eKey key, MediaKind kind, const Salt8& salt);  // a fixed first salt
  base::Bytes seal(base::ByteView frame);
  // Empty when the frame has no NAL unit (nothing a receiver would accept) or more than 65535.
  base::Bytes seal_video(base::ByteView frame);
  const Salt8& salt() const { return salt_; }
  uint64_t counter() const { return counter_; }

 private:
  uint32_t next_counter();
  E2eKey key_;
  MediaKind kind_;
  Salt8 salt_{};
  uint64_t counter_ = 0;
};

base::Bytes seal_frame(const E2eKey& key, MediaKind kind, const Salt8& salt, uint32_t counter, base::ByteView frame);
base::Bytes seal_video_frame(const E2eKey& key, const Salt8& salt, uint32_t counter, base::ByteView frame);

// Marker byte of a slice payload: the byte that begins a slice header of that slice_type.
uint8_t slice_marker(uint8_t nal_header, base::ByteView payload);

// One per receiving track: the last 16 senders, 64 counters below the highest each.
class ReplayWindow {
 public:
  bool accept(const Salt8& salt, uint32_t counter);

 private:
  struct Entry {
    Salt8 salt;
    uint32_t highest;
    uint64_t map;
  };
  std::vector<Entry> entries_;
};

struct OpenedAudio {
  base::Bytes plain;
  Salt8 salt{};
  uint32_t counter = 0;
};
// The caller passes salt and counter to its ReplayWindow.
std::optional<OpenedAudio> open_audio_frame(const E2eKey& key, base::ByteView frame);
// Refuses a frame without any sealed unit, so nothing unauthenticated reaches the decoder.
std::optional<base::Bytes> open_frame(const E2eKey& key, ReplayWindow& window, base::ByteView frame);

}  // namespace meete2e
