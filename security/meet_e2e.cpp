/*
 * Seals and opens media frames with AES-256-GCM, using keys derived from one shared key, the media
 * kind and a salt. A Sealer supplies salt and counter, which travel in clear so that the receiver
 * can rebuild key and nonce. seal_frame encrypts a frame whole, while video goes NAL unit by NAL
 * unit, leaving start codes and unit headers readable. Derived keys sit in a mutex-guarded cache
 * reached through the E2eKey.
 */
#include "security/meet_e2e.hpp"

#include <algorithm>
#include <cstring>

#include "base/files.hpp"
#include "security/aes_gcm.hpp"
#include "security/b64url.hpp"
#include "security/digest.hpp"
#include "security/random.hpp"
#include "base/utf8.hpp"

namespace meete2e {
namespace {

constexpr uint8_t kMarkerDefault = 0xE3;
// Indexed by the slice type that slice_marker reads. is_marker accepts the same set when opening,
// so both directions depend on this table.
constexpr uint8_t kSliceMarkers[7] = {0xE3, 0xD3, 0xDB, 0xC9, 0xCB, 0xCD, 0xCF};
// 1 marker + 8 salt + 4 counter + 2 unit index = 15 bytes; with the tag a body has at least 31.
constexpr size_t kBodyHeader = 15, kMinBody = kBodyHeader + crypto::kGcmTag;

bool is_marker(uint8_t b) { return std::find(std::begin(kSliceMarkers), std::end(kSliceMarkers), b) != std::end(kSliceMarkers); }

bool kept_type(uint8_t header) {
  uint8_t t = header & 0x1f;
  // Sequence and picture parameter sets and the access unit delimiter, which stay in clear.
  return t == 7 || t == 8 || t == 9;
}

// Copies a unit's start code and header, and the whole unit when it stays in
// clear; otherwise the payload to seal or open.
std::optional<base::ByteView> copy_clear_part(base::ByteView f, const NalUnit& u, base::Bytes& out) {
  out.insert(out.end(), f.begin() + u.start, f.begin() + u.header);
  // A start code at the very end of the frame has no header byte to read.
  if (u.header >= u.end) return std::nullopt;
  uint8_t header = f[u.header];
  out.push_back(header);
  auto payload = f.subspan(u.header + 1, u.end - u.header - 1);
  if (payload.empty() || kept_type(header)) {
    out.insert(out.end(), payload.begin(), payload.end());
    return std::nullopt;
  }
  return payload;
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Only five salt bytes fit beside the counter. The other three still count, because media_key
// derives the key from the whole salt.
std::array<uint8_t, 12> audio_nonce(MediaKind kind, const Salt8& salt, const uint8_t* counter) {
  std::array<uint8_t, 12> n{uint8_t(uint8_t(kind) + 1), 0, 0};
  std::memcpy(n.data() + 3, salt.data(), 5);
  std::memcpy(n.data() + 8, counter, 4);
  return n;
}

// Units of one frame share key, salt and counter; the unit index is what keeps their nonces
// different, as GCM requires.
std::array<uint8_t, 12> video_nonce(const uint8_t* index, const Salt8& salt, const uint8_t* counter) {
  std::array<uint8_t, 12> n{0x02, index[0], index[1]};
  std::memcpy(n.data() + 3, salt.data(), 5);
  std::memcpy(n.data() + 8, counter, 4);
  return n;
}

Key32 key_for_sealing(const E2eKey& key, MediaKind kind, const Salt8& salt) {
  if (auto k = cached_key(key, kind, salt)) return *k;
  Key32 k = media_key(key, kind, salt);
  cache_key(key, kind, salt, k);
  return k;
}

// Opening: a derived key joins the cache only once it has opened something.
template <class Try>
std::optional<base::Bytes> open_with_key(const E2eKey& key, MediaKind kind, const Salt8& salt, Try attempt) {
  if (auto k = cached_key(key, kind, salt)) return attempt(*k);
  Key32 k = media_key(key, kind, salt);
  auto r = attempt(k);
  // The salt comes from the received frame, so caching before success would let junk salts fill
  // the cache and flush working keys.
  if (r) cache_key(key, kind, salt, k);
  return r;
}

}  // namespace

E2eKey::E2eKey(const Key32& key) : key_(key), cache_(std::make_shared<Cache>()) {}

E2eKey E2eKey::random() {
  Key32 k;
  crypto::random_fill(k);
  return E2eKey(k);
}

std::optional<E2eKey> E2eKey::from_base64url(std::string_view text) {
  std::string s;
  for (char c : base::trim_unicode(text))
    if (c != '=') s += c;
  // Groups of 4; a final group of 1 character carries no byte and is refused.
  if (s.size() % 4 == 1) return std::nullopt;
  auto b = crypto::b64url_bits(s);
  // 32 bytes take 43 characters: 258 bits, of which the last 2 are dropped.
  if (!b || b->size() != 32) return std::nullopt;
  Key32 k;
  std::memcpy(k.data(), b->data(), 32);
  return E2eKey(k);
}

std::string E2eKey::to_base64url() const { return base::base64url_encode(key_); }

Key32 media_key(const E2eKey& key, MediaKind kind, const Salt8& salt) {
  base::Bytes info;
  std::string_view word = kind == MediaKind::Audio ? "ton" : "bild";
  info.insert(info.end(), word.begin(), word.end());
  // The zero byte separates the word from the salt. Word, separator and label all enter the key,
  // so both ends must agree on them.
  info.push_back(0);
  info.insert(info.end(), salt.begin(), salt.end());
  Key32 out;
  crypto::hkdf_sha256(base::as_bytes("vantmeet-e2e-v2"), key.key(), info, out);
  return out;
}

std::optional<Key32> cached_key(const E2eKey& key, MediaKind kind, const Salt8& salt) {
  auto& c = key.cache();
  std::lock_guard lk(c.mu);
  auto it = c.keys.find({uint8_t(kind), salt});
  if (it == c.keys.end()) return std::nullopt;
  return it->second;
}

void cache_key(const E2eKey& key, MediaKind kind, const Salt8& salt, const Key32& media) {
  auto& c = key.cache();
  std::lock_guard lk(c.mu);
  // A full cache of 64 keys is emptied at once. That costs only time, since media_key can derive
  // each key again.
  if (c.keys.size() > 63) c.keys.clear();
  c.keys[{uint8_t(kind), salt}] = media;
}

Sealer::Sealer(E2eKey key, MediaKind kind) : key_(std::move(key)), kind_(kind) { crypto::random_fill(salt_); }
Sealer::Sealer(E2eKey key, MediaKind kind, const Salt8& salt) : key_(std::move(key)), kind_(kind), salt_(salt) {}

uint32_t Sealer::next_counter() {
  uint64_t used = counter_;
  // When the 32-bit counters are used up, a new salt brings a new key, so counting can restart at
  // 0 without repeating a key and nonce pair.
  if (used >= (uint64_t(1) << 32)) {
    crypto::random_fill(salt_);
    used = 0;
  }
  counter_ = used + 1;
  return uint32_t(used);
}

base::Bytes Sealer::seal(base::ByteView frame) {
  uint32_t c = next_counter();
  return seal_frame(key_, kind_, salt_, c, frame);
}

base::Bytes Sealer::seal_video(base::ByteView frame) {
  uint32_t c = next_counter();
  return seal_video_frame(key_, salt_, c, frame);
}

base::Bytes seal_frame(const E2eKey& key, MediaKind kind, const Salt8& salt, uint32_t counter, base::ByteView frame) {
  base::Bytes out(14);
  out[0] = 0xE3;
  out[1] = 0x00;
  std::memcpy(out.data() + 2, salt.data(), 8);
  put_be32(out.data() + 10, counter);
  Key32 k = key_for_sealing(key, kind, salt);
  auto nonce = audio_nonce(kind, salt, out.data() + 10);
  // A copy, because aes256gcm_seal appends to `out` and no input may point into it.
  base::Bytes aad(out.begin(), out.end());
  crypto::aes256gcm_seal(k, nonce, aad, frame, out);
  return out;
}

uint8_t slice_marker(uint8_t header, base::ByteView payload) {
  uint8_t t = header & 0x1f;
  if (t != 1 && t != 5) return kMarkerDefault;
  // A slice header opens with first_mb_in_slice and slice_type. For payload byte B8 the bit 1
  // gives 0 and 011 gives 2, so the marker is kSliceMarkers[2], 0xDB.
  auto head = payload.subspan(0, std::min<size_t>(payload.size(), 8));
  auto mb = read_exp_golomb(head, 0);
  if (!mb) return kMarkerDefault;
  auto st = read_exp_golomb(head, mb->second);
  if (!st || st->first >= 7) return kMarkerDefault;
  return kSliceMarkers[st->first];
}

base::Bytes seal_video_frame(const E2eKey& key, const Salt8& salt, uint32_t counter, base::ByteView f) {
  auto units = split_nal_units(f);
  // The unit index has 16 bits in the body and nonce, which limits the count. An empty result
  // means nothing was sealed.
  if (units.empty() || units.size() > 65535) return {};
  Key32 k = key_for_sealing(key, MediaKind::Video, salt);
  base::Bytes out;
  out.reserve(f.size() + units.size() * 40);
  bool last_body_ends_zero = false;
  for (size_t i = 0; i < units.size(); ++i) {
    const NalUnit& u = units[i];
    // A sealed body ending in 0x00 before a three-byte start code would read as a
    // four-byte one and lose that byte; the longer form keeps the boundary.
    if (last_body_ends_zero && u.header - u.start == 3) out.push_back(0);
    last_body_ends_zero = false;
    auto payload = copy_clear_part(f, u, out);
    if (!payload) continue;
    uint8_t header = f[u.header];
    base::Bytes body(kBodyHeader);
    body[0] = slice_marker(header, *payload);
    std::memcpy(body.data() + 1, salt.data(), 8);
    put_be32(body.data() + 9, counter);
    // Clear units are counted too, so sealed indices rise but may have gaps.
    body[13] = uint8_t(i >> 8);
    body[14] = uint8_t(i);
    // Authenticates the clear NAL header and body header with the payload. It is a separate array
    // because `body` is also the output.
    uint8_t aad[16];
    aad[0] = header;
    std::memcpy(aad + 1, body.data(), kBodyHeader);
    auto nonce = video_nonce(body.data() + 13, salt, body.data() + 9);
    crypto::aes256gcm_seal(k, nonce, base::ByteView(aad, 16), *payload, body);
    // Ciphertext can contain 00 00 01 by chance; escaping keeps split_nal_units from taking that
    // for a start code.
    add_emulation_prevention(body, out);
    last_body_ends_zero = out.back() == 0;
  }
  return out;
}

// Bit k of the map stands for counter highest - 1 - k. With highest 10 and an empty map, 13 shifts
// by 3 and sets bit 2 for 10; a late 11 then takes bit 1 and passes once.
bool ReplayWindow::accept(const Salt8& salt, uint32_t counter) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.salt == salt; });
  if (it == entries_.end()) {
    // At 16 salts the one added first is forgotten, however recently it was used.
    if (entries_.size() >= 16) entries_.erase(entries_.begin());
    entries_.push_back({salt, counter, 0});
    return true;
  }
  Entry& e = *it;
  if (counter > e.highest) {
    // Shifting a 64-bit value by 64 is undefined, so that distance has its own case: only the old
    // highest survives, in bit 63.
    uint32_t d = counter - e.highest;
    if (d <= 63) e.map = (e.map << d) | (uint64_t(1) << (d - 1));
    else if (d == 64) e.map = uint64_t(1) << 63;
    else e.map = 0;
    e.highest = counter;
    return true;
  }
  // Counters more than 64 behind have no bit left to tell new from repeated, so they are refused.
  if (counter == e.highest || e.highest - counter > 64) return false;
  uint64_t bit = uint64_t(1) << (e.highest - counter - 1);
  if (e.map & bit) return false;
  e.map |= bit;
  return true;
}

// Does no replay check itself; salt and counter are returned with the plain bytes so that the
// caller can do one.
std::optional<OpenedAudio> open_audio_frame(const E2eKey& key, base::ByteView f) {
  // 14 clear bytes + 16 tag + at least 1 byte of content = 31. The second byte is not compared,
  // but it is authenticated with the rest of the header.
  if (f.size() < 31 || f[0] != 0xE3) return std::nullopt;
  OpenedAudio o;
  std::memcpy(o.salt.data(), f.data() + 2, 8);
  o.counter = be32(f.data() + 10);
  auto nonce = audio_nonce(MediaKind::Audio, o.salt, f.data() + 10);
  auto plain = open_with_key(key, MediaKind::Audio, o.salt, [&](const Key32& k) {
    return crypto::aes256gcm_open(k, nonce, f.subspan(0, 14), f.subspan(14));
  });
  if (!plain) return std::nullopt;
  o.plain = std::move(*plain);
  return o;
}

std::optional<base::Bytes> open_frame(const E2eKey& key, ReplayWindow& window, base::ByteView f) {
  auto units = split_nal_units(f);
  if (units.empty() || units.back().header >= f.size()) return std::nullopt;
  base::Bytes out;
  out.reserve(f.size());
  bool sealed_seen = false;
  Salt8 salt{};
  uint32_t counter = 0;
  int last_index = -1;
  for (const NalUnit& u : units) {
    auto payload = copy_clear_part(f, u, out);
    if (!payload) continue;
    uint8_t header = f[u.header];
    base::Bytes body = remove_emulation_prevention(*payload);
    if (body.size() < kMinBody || !is_marker(body[0])) return std::nullopt;
    Salt8 s;
    std::memcpy(s.data(), body.data() + 1, 8);
    uint32_t c = be32(body.data() + 9);
    int index = int(body[13]) << 8 | body[14];
    // The first sealed unit sets salt and counter for the frame. Later ones must repeat both with
    // a rising index, so units cannot be swapped or taken from another frame.
    if (!sealed_seen) {
      sealed_seen = true;
      salt = s;
      counter = c;
    } else if (s != salt || c != counter || index <= last_index) {
      return std::nullopt;
    }
    last_index = index;
    uint8_t aad[16];
    aad[0] = header;
    std::memcpy(aad + 1, body.data(), kBodyHeader);
    auto nonce = video_nonce(body.data() + 13, salt, body.data() + 9);
    auto plain = open_with_key(key, MediaKind::Video, salt, [&](const Key32& k) {
      return crypto::aes256gcm_open(k, nonce, base::ByteView(aad, 16), base::ByteView(body).subspan(kBodyHeader));
    });
    if (!plain) return std::nullopt;
    out.insert(out.end(), plain->begin(), plain->end());
  }
  // The window is touched last, so a frame that fails to authenticate cannot use up a counter. A
  // frame of clear units alone is refused.
  if (!sealed_seen || !window.accept(salt, counter)) return std::nullopt;
  return out;
}

}  // namespace meete2e
