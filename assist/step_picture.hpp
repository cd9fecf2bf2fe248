// The remote picture as a step sends it: at most 1280 pixels wide, JPEG, base64;
// and the mapping of the service's picture coordinates to the session's.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "app/host_state.hpp"
#include "assist/step_text.hpp"

namespace assist {

inline constexpr uint32_t kMaxSentWidth = 1280;
inline constexpr int kStepJpegQuality = 72;

// The size a picture of w x h is sent at; each side at least 1.
std::pair<uint32_t, uint32_t> sent_size(uint32_t w, uint32_t h);
// RGBA w x h resampled to RGB out_w x out_h with a triangle filter that widens with the reduction.
std::vector<uint8_t> resample_rgb(std::span<const uint8_t> rgba, uint32_t w, uint32_t h, uint32_t out_w,
                                  uint32_t out_h);
// The shown picture, scaled and encoded; an empty base64 when there is none.
StepPicture take_picture(app_core::HostState& shared);
// The size the current picture would be sent at; 1 x 1 without a picture.
std::pair<uint32_t, uint32_t> current_sent_size(app_core::HostState& shared);
// A coordinate in pixels of a sent side of `side` pixels as 0..10000.
int32_t map_coordinate(double v, uint32_t side);

}  // namespace assist
