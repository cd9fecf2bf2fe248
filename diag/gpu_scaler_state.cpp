#include "diag/gpu_scaler_state.hpp"

#include "media/codec/gpu_scaler.hpp"

namespace cli_tools {

std::string gpu_scaler_state() {
  // The capturers make their scaler state on the video device; this platform has none.
  capture::GpuFrames scaler(nullptr, [](std::string_view) {});
  return scaler.has_gpu_frames() ? "bereit" : "nicht verfuegbar (kein Videoprozessor auf dieser Plattform)";
}

}  // namespace cli_tools
