// Display modes of the monitors through XRandR: the outputs that drive a CRTC
// (primary first, as the monitor choice lists them), their modes, and changes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform {

struct ModeSize {
  uint32_t w = 0, h = 0;
  bool operator==(const ModeSize&) const = default;
};

struct AttachedOutput {
  std::string name;
  ModeSize current;
  std::vector<ModeSize> modes;  // in the server's order, duplicates (refresh rates) kept
};

// Each call opens its own short connection; an empty name means $DISPLAY.
Result<std::vector<AttachedOutput>> x11_attached_outputs(const std::string& display = "");

// Sets the output's CRTC to a mode of that size (the server's first of that
// size). The error code follows the display-change codes: -2 for a size the
// output does not offer, -1 for a refusal by the server.
struct ModeChangeError {
  int code = -1;
  std::string text;
};
std::expected<void, ModeChangeError> x11_apply_mode(size_t index, uint32_t w, uint32_t h,
                                                    const std::string& display = "");

}  // namespace platform
