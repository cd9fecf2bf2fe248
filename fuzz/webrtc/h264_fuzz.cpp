// Input: records of [2-byte seq][1-byte flags][1-byte length][payload].
#include "webrtc/h264.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::H264Depacketizer d(std::chrono::milliseconds(50), 64);
  auto t = webrtc::H264Depacketizer::Clock::time_point{};
  size_t i = 0;
  while (i + 4 <= size) {
    // Big-endian, so bytes 0x12 0x34 give 0x1234. The input can thus repeat, skip or reorder
    // numbers.
    uint16_t seq = uint16_t(data[i] << 8 | data[i + 1]);
    uint8_t flags = data[i + 2];
    size_t len = std::min<size_t>(data[i + 3], size - i - 4);
    // The high four bits move time on by 0 to 15 ms, never back. Four records with 0xF0 add 60 ms,
    // more than the 50 ms given above.
    t += std::chrono::milliseconds(flags >> 4);
    (void)d.push(seq, flags & 0x0E, flags & 1, std::span(data + i + 4, len), t);
    if (d.buffered() > 64) __builtin_trap();
    i += 4 + len;
  }
  (void)webrtc::packetize_h264(std::span(data, size), 100, webrtc::H264Mode::NonInterleaved);
  return 0;
}
