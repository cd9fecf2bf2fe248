/*
 * Turns depacketised frames into video events or sound. `receive_media` picks the video or the
 * voice path; both look up the track's owner and open the payload when a key is set. Voice then
 * waits in `held`, ordered by sequence number, until `release_voice` finds it next in line or its
 * wait over; `play_voice` conceals, decodes and hands the sound to the playout, or to the event
 * channel when there is none. `voice_timeouts` must run regularly, or a wait could end only with
 * the track's next packet. `ReceiveSide` keeps the state between calls and has no lock.
 */
#include "meet/rtc/receive.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace meete2e {

std::optional<base::Bytes> open_voice_frame(const E2eKey& key, base::ByteView frame) {
  auto opened = open_audio_frame(key, frame);
  if (!opened) return std::nullopt;
  return std::move(opened->plain);
}

}  // namespace meete2e

namespace meetrtc {
namespace {

// 20 ms at 48 kHz, the room given to Opus for one decoded frame.
constexpr size_t kFrame = 960;
// Gaps of up to 5 packets (100 ms) are concealed; after a longer one decoding simply goes on with
// the packet at hand.
constexpr uint64_t kMaxConcealed = 5;
// Beyond the spread: a packet is a whole 20 ms of sound, and the speaker pulls 10 ms at a time.
constexpr uint64_t kSpreadMargin = 1440;

void video_path(ReceiveSide& r, const ReceiveContext& c, const std::string& mid, const webrtc::MediaData& d,
                Clock::time_point now) {
  using namespace std::chrono_literals;
  TrackOwner owner = track_owner(c.tracks, mid);
  update_stats(c.stats, [&](RtcStats& s) {
    // Counted before opening, so frames that do not open are in the statistics too.
    s.bild_empfangen += 1;
    s.bytes_rein += d.payload.size();
  });
  // Judged on the payload as received, so a sealed frame is recognised only if its start codes and
  // NAL type bytes are readable without the key.
  bool keyframe = is_keyframe(d.payload);
  base::Bytes data;
  if (c.key) {
    auto opened = meete2e::open_frame(*c.key, r.replay[mid], d.payload);
    // Leaving before `last_video` is touched makes a run of frames that do not open count as a
    // gap.
    if (!opened) return;
    data = std::move(*opened);
  } else {
    data = d.payload;
  }
  auto last = r.last_video.find(mid);
  // After 1.5 s without an opened frame, a delta frame has probably lost its reference, so the
  // track needs a keyframe again.
  if (last != r.last_video.end() && now - last->second >= 1500ms && !keyframe) r.decodable[mid] = false;
  r.last_video[mid] = now;
  if (keyframe) {
    r.decodable[mid] = true;
  } else if (!r.decodable[mid]) {
    // A new track starts as not decodable, so joining in mid-stream asks at once, then at most
    // once a second per track. The frame is still handed on below, with its keyframe flag.
    auto asked = r.last_keyframe_request.find(mid);
    if (asked == r.last_keyframe_request.end() || now - asked->second >= 1s) {
      r.last_keyframe_request[mid] = now;
      c.rtc.request_keyframe(mid);
    }
  }
  auto codec = c.rtc.codec(mid, d.payload_type);
  c.events.send(RtcEvent{RtcEvent::Video{std::move(data), codec ? codec->name : "?", owner.peer, owner.screen, keyframe}});
}

// Cuts off fractions: 2.9 s gives 2, so a decoder counts as stale only from a full 3 s.
int64_t whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

VoiceDecoder* voice_decoder(ReceiveSide& r, const std::string& mid, uint64_t source, Clock::time_point now) {
  auto key = std::pair{mid, source};
  if (auto it = r.decoders.find(key); it != r.decoders.end()) return &it->second;
  // Taken before stale decoders are erased, as it goes into the id below.
  size_t before = r.decoders.size();
  bool recent = false;
  for (const auto& [k, d] : r.decoders)
    if (k.second == source && d.primary && (d.last_seen > now || whole_seconds(now - d.last_seen) <= 2)) recent = true;
  std::erase_if(r.decoders, [&](const auto& e) {
    return e.first.second == source && e.second.last_seen <= now && whole_seconds(now - e.second.last_seen) > 2;
  });
  uint64_t id = source;
  // While the source's primary decoder is still recent, a second track gets an id of its own, so
  // that the two do not share a playout queue. With one decoder present and source 7 the id is
  // 0x8000020000000007: the top bit, the count 2 from bit 40 up, and the source's low 40 bits.
  if (recent) id = (uint64_t(1) << 63) | ((uint64_t(before + 1) & 0x7FFF) << 40) | (source & 0xFF'FFFF'FFFFull);
  int err = 0;
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> dec(opus_decoder_create(48000, 1, &err));
  if (!dec || err != OPUS_OK) return nullptr;
  auto [it, _] = r.decoders.emplace(key, VoiceDecoder{std::nullopt, std::move(dec), now, id, !recent, source, {}, {}, {}});
  return &it->second;
}

// Decodes one packet in sequence: a short gap before it is concealed first (loss
// concealment, the last time from this packet's forward error correction).
void play_voice(const ReceiveContext& c, VoiceDecoder& vd, uint64_t first, const HeldVoice& h) {
  // With 10 played last and 13 at hand the gap is 2: 11 is concealed without data, 12 comes from
  // the error correction in 13, then 13 itself is decoded. The first packet of a track has no gap.
  uint64_t gap = vd.last_seq ? first - *vd.last_seq - 1 : 0;
  vd.last_seq = h.last_seq;
  bool conceal = gap >= 1 && gap <= kMaxConcealed;
  base::ByteView payload = h.payload;

  std::vector<std::vector<int16_t>> chunks;
  std::array<int16_t, kFrame> buf{};
  auto decode = [&](const uint8_t* data, size_t len, int fec) {
    buf.fill(0);
    // A negative result is an Opus error and adds no chunk.
    int n = opus_decode(vd.decoder.get(), data, opus_int32(len), buf.data(), int(kFrame), fec);
    if (n > 0) chunks.emplace_back(buf.begin(), buf.begin() + std::min<size_t>(size_t(n), kFrame));
  };
  if (conceal)
    for (uint64_t i = 0; i < gap; ++i) {
      if (i + 1 < gap)
        decode(nullptr, 0, 0);
      else
        decode(payload.data(), payload.size(), 1);
      vd.concealed.push_back(first - gap + i);
      if (vd.concealed.size() > kMaxHeldVoice) vd.concealed.pop_front();
    }
  decode(payload.data(), payload.size(), 0);

  update_stats(c.stats, [&](RtcStats& s) {
    s.empfangen += 1;
    s.bytes_rein += h.received_size;
    s.ton_verdeckt += conceal ? gap : 0;
  });
  auto playout = current_playout(c.playout);
  for (auto& chunk : chunks) {
    int peak = 0;
    // Widened to int first, since the magnitude of -32768 does not fit into 16 bits. The level
    // runs from 0 to 1: a peak of 16384 gives 0.5.
    for (int16_t v : chunk) peak = std::max(peak, std::abs(int(v)));
    float level = float(peak) / 32768.0f;
    if (vd.primary) update_stats(c.stats, [&](RtcStats& s) { s.pegel = level; });
    if (playout) {
      if (auto p = playout->lock()) meetaudio_dsp::Playout::push(**p, vd.playout_id, chunk);
      if (vd.primary) c.events.send(RtcEvent{RtcEvent::Level{vd.source, level}});
    } else {
      c.events.send(RtcEvent{RtcEvent::Voice{std::move(chunk), vd.playout_id}});
    }
  }
}

// A packet came after its place had been concealed: its wait was cut short because the
// track's playout queue ran low. One more concealed frame deepens the queue by 20 ms, so
// that a packet this late is waited for next time (up to the playout's most target).
void deepen(const ReceiveContext& c, VoiceDecoder& vd) {
  auto playout = current_playout(c.playout);
  if (!playout) return;
  std::array<int16_t, kFrame> buf{};
  // Null data makes Opus conceal from its own state. `last_seq` stays as it is, because this frame
  // stands for no packet.
  int n = opus_decode(vd.decoder.get(), nullptr, 0, buf.data(), int(kFrame), 0);
  if (n <= 0) return;
  bool added = false;
  if (auto p = playout->lock())
    added = meetaudio_dsp::Playout::deepen(**p, vd.playout_id, std::span<const int16_t>(buf.data(), size_t(n)));
  if (added) update_stats(c.stats, [](RtcStats& s) { s.ton_verdeckt += 1; });
}

// Whether the packets behind a gap have waited long enough: the track's playout is about
// to run dry (the missing packet would come too late to be heard), or the wait's bounds.
bool wait_over(const ReceiveContext& c, const VoiceDecoder& vd, Clock::time_point now) {
  if (vd.held.size() > kMaxHeldVoice) return true;
  Clock::time_point since = now;
  // The oldest arrival counts, which need not belong to the lowest sequence number.
  for (const auto& [seq, h] : vd.held) since = std::min(since, h.arrived);
  auto playout = current_playout(c.playout);
  if (!playout) return now - since >= kReorderHoldUnplayed;
  if (now - since >= kReorderHold) return true;
  auto p = playout->lock();
  // The low-water mark of 480 samples is 10 ms, a single pull of the speaker.
  return !p || meetaudio_dsp::Playout::queued(**p, vd.playout_id) <= kReorderLowWater;
}

// Plays the held packets that are next in sequence, and those behind a gap whose wait is over.
void release_voice(const ReceiveContext& c, VoiceDecoder& vd, Clock::time_point now) {
  while (!vd.held.empty()) {
    auto it = vd.held.begin();
    // A track's first packet plays at once. With 10 played and 12, 13 and 15 held, the end of the
    // wait plays 12 after concealing 11, 13 follows as next, and 15 is judged by its own arrival.
    bool next = !vd.last_seq || it->first == *vd.last_seq + 1;
    if (!next && !wait_over(c, vd, now)) return;
    const uint64_t first = it->first;
    HeldVoice h = std::move(it->second);
    vd.held.erase(it);
    play_voice(c, vd, first, h);
  }
}

void voice_path(ReceiveSide& r, const ReceiveContext& c, const std::string& mid, const webrtc::MediaData& d,
                Clock::time_point now) {
  uint64_t source = track_owner(c.tracks, mid).peer;
  VoiceDecoder* vd = voice_decoder(r, mid, source, now);
  if (!vd) return;
  vd->last_seen = now;
  base::Bytes payload;
  if (c.key) {
    const auto& p = d.payload;
    bool header = p.size() >= 31 && p[0] == 0xE3;
    // The window is asked only after the frame has opened, so a frame that does not open cannot
    // use up a number. The salt is bytes 2 to 9, the number the four big-endian bytes from 10.
    auto& window = r.replay[mid];
    auto plain = meete2e::open_voice_frame(*c.key, p);
    bool accepted = false;
    if (plain && header) {
      meete2e::Salt8 salt;
      std::memcpy(salt.data(), p.data() + 2, 8);
      accepted = window.accept(salt, base::be32(p, 10));
    }
    if (!accepted) {
      // The insert succeeds once per track, so the notice is not repeated for each packet.
      if (!p.empty() && p[0] == 0xE2 && r.warned.insert(mid).second)
        c.events.send(RtcEvent{RtcEvent::Notice{"A participant uses an outdated end-to-end format - they must update."}});
      return;
    }
    payload = std::move(*plain);
  } else {
    payload = d.payload;
  }
  // The playout keeps as much queued as this track's arrivals are spread, and a little
  // more, so that a packet that others overtook still comes before its turn.
  vd->spread.add(d.first_seq, now);
  // Microseconds become samples at 48 per millisecond: a spread of 40000 gives 1920, and with the
  // margin 3360 samples, or 70 ms.
  if (auto spread = vd->spread.spread_us())
    if (auto playout = current_playout(c.playout))
      if (auto p = playout->lock())
        meetaudio_dsp::Playout::hold_at_least(**p, vd->playout_id, uint64_t(*spread) * 48 / 1000 + kSpreadMargin);
  // Its place was played or concealed already, or it is here twice.
  if (vd->last_seq && d.first_seq <= *vd->last_seq) {
    auto& late = vd->concealed;
    if (auto it = std::find(late.begin(), late.end(), d.first_seq); it != late.end()) {
      // Removed so that a second copy does not deepen the queue again. A late packet that is not
      // in this list is just dropped.
      late.erase(it);
      deepen(c, *vd);
    }
    return;
  }
  // Drops a reversed number range and a packet already waiting under the same number.
  if (d.last_seq < d.first_seq || vd->held.count(d.first_seq)) return;
  vd->held.emplace(d.first_seq, HeldVoice{d.last_seq, std::move(payload), d.payload.size(), now});
  release_voice(c, *vd, now);
}

}  // namespace

void OpusDecoderDeleter::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

void ArrivalSpread::add(uint64_t seq, Clock::time_point now) {
  if (last_ && now - *last_ >= kSpreadPause) {
    highs_.clear();
    lows_.clear();
    since_.reset();
  }
  last_ = now;
  if (!since_) since_ = now;
  const int64_t at = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Even pacing keeps this value constant. Number 100 at 5000000 us gives 3000000 and number 101
  // at 5050000 us gives 3030000, a spread of 30 ms. The modulo keeps the product within 64 bits.
  const int64_t v = at - int64_t(seq % (uint64_t(1) << 40)) * 20'000;
  while (!highs_.empty() && highs_.back().second <= v) highs_.pop_back();
  // Values not above the new one were dropped, since they leave the window earlier and can no
  // longer be its maximum.
  highs_.emplace_back(now, v);
  while (!lows_.empty() && lows_.back().second >= v) lows_.pop_back();
  // This entry carries `now`, so the trimming loops below stop before a deque is empty.
  lows_.emplace_back(now, v);
  while (highs_.front().first < now - kSpreadWindow) highs_.pop_front();
  while (lows_.front().first < now - kSpreadWindow) lows_.pop_front();
}

std::optional<int64_t> ArrivalSpread::spread_us() const {
  if (!since_ || !last_ || *last_ - *since_ < std::chrono::seconds(1) || highs_.empty() || lows_.empty())
    return std::nullopt;
  return highs_.front().second - lows_.front().second;
}

bool is_keyframe(base::ByteView b) {
  if (b.size() < 5) return false;
  size_t i = 0;
  // The bound keeps the NAL header byte readable even after a four-byte start code.
  while (i + 4 < b.size()) {
    size_t h;
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
      h = i + 3;
    else if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1)
      h = i + 4;
    else {
      ++i;
      continue;
    }
    // Setting bit 1 turns type 5 into 7, so one comparison finds both: 0x65 and 0x67 match, 0x41
    // gives 3 and does not.
    if (((b[h] | 2) & 0x1F) == 7) return true;
    i = h;
  }
  return false;
}

void voice_timeouts(ReceiveSide& r, const ReceiveContext& c, Clock::time_point now) {
  for (auto& [key, vd] : r.decoders)
    if (!vd.held.empty()) release_voice(c, vd, now);
}

void receive_media(ReceiveSide& r, const ReceiveContext& c, const webrtc::MediaData& d, Clock::time_point now) {
  const std::string& mid = d.mid;
  // Mid "0" goes to voice without asking the peer, as does any track that is not video.
  if (mid != "0" && c.rtc.kind(mid) == webrtc::MediaKind::Video)
    video_path(r, c, mid, d, now);
  else
    voice_path(r, c, mid, d, now);
}

}  // namespace meetrtc
