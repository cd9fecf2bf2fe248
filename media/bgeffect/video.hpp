// Background picture and looping background video, fitted to the camera size
// and handed to the effect worker through a FrameSlot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "media/bgeffect/frame_slot.hpp"

namespace bgeffect::video {

// Background files come from the user: a still picture larger than this per
// side is refused from its header, a video announcing more pixels than
// kMaxVideoSide^2 fails to open.
inline constexpr uint32_t kMaxImageSide = 16384;
inline constexpr uint64_t kMaxVideoSide = 8192;

// Text of a media library error code, without a prefix.
std::string error_text(int media_error);
std::string no_nv12_error(int media_error);
std::string read_error(int media_error);
std::string seek_error(int media_error);

// An opened video file with its decoder (defined in video.cpp).
struct MediaReader;
// Frame size of the stream's current format, both rounded down to even.
std::optional<std::pair<uint32_t, uint32_t>> current_media_type(const MediaReader& reader, int stream_index);

// A slot holding the picture (PNG, JPEG or BMP bytes) fitted to the target, count 1;
// none when the picture cannot be used.
std::shared_ptr<FrameSlot> image_to_nv12(std::span<const uint8_t> bytes, uint32_t target_width,
                                         uint32_t target_height, float pos_x, float pos_y);

// Body of the "bg-video" thread: plays the file in real time, loops it, and
// publishes every frame into `slot` until its `stop` is set or an error ends it.
void reader_thread(base::Sender<bool> status, std::string path, std::shared_ptr<FrameSlot> slot,
                   uint32_t target_width, uint32_t target_height, float pos_x, float pos_y);
void reader_thread(base::Sender<bool> status, std::string path, std::shared_ptr<FrameSlot> slot,
                   uint32_t target_width, uint32_t target_height, float pos_x, float pos_y, base::Clock& clock);

}  // namespace bgeffect::video
