// The camera source reader: native types, the current type, and samples of a
// capture device, with the conversion of a delivered sample into packed NV12.
// Devices without NV12 are converted from YUYV or MJPEG, as a video processor would.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/camera_device.hpp"

namespace meetcam {

using Size = std::pair<uint32_t, uint32_t>;

struct MediaType {
  uint32_t subtype = 0;            // FOURCC; 0 when unknown
  std::optional<Size> size;
  std::optional<Size> rate;        // numerator, denominator (frames a second)
  std::optional<int32_t> stride;   // default stride
};

// One delivered picture: `length` bytes from `data`, rows `pitch` bytes apart.
struct Sample {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  int64_t pitch = 0;  // 0: no two-dimensional view
  uint64_t capacity = 0;  // the buffer's whole size
};

struct ReadOutcome {
  bool end_of_stream = false;
  bool type_changed = false;
  std::optional<Sample> sample;
};

class SourceReader {
 public:
  explicit SourceReader(std::unique_ptr<camdev::Device> device);
  SourceReader(SourceReader&&) noexcept;
  SourceReader& operator=(SourceReader&&) noexcept;
  ~SourceReader();

  std::optional<MediaType> native_type(uint32_t index);
  // NV12 only; a type with a size asks for that size, one without takes the closest.
  Status set_current_type(const MediaType& type);
  std::optional<MediaType> current_type();
  Status select_stream();
  // One sample, or none when the device had nothing within the read time-out.
  Result<ReadOutcome> read_sample();
  void flush();
  void shutdown();

  std::chrono::milliseconds read_timeout{250};

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// No Media Foundation here; kept as the one place a start-up would go.
void ensure_media_foundation();
Result<SourceReader> reader_from_source(std::unique_ptr<camdev::Device> source);

std::optional<MediaType> best_native_nv12(SourceReader& reader, uint32_t width, uint32_t height, uint32_t fps);
std::optional<Size> current_size(SourceReader& reader);
std::optional<Size> bild_holen(const Sample& sample, uint32_t width, uint32_t height, std::vector<uint8_t>& out);
std::string describe_type(const MediaType& type);
std::string save_picture(const std::string& path, std::span<const uint8_t> nv12, uint32_t width, uint32_t height);

std::string major_type_error(const Error& e);
std::string subtype_error(const Error& e);
std::string no_nv12_error(const Error& e);

// Scores a native NV12 type against a wish (higher is better).
int64_t native_score(uint32_t w, uint32_t h, double rate, uint32_t want_w, uint32_t want_h, uint32_t want_fps);

}  // namespace meetcam
