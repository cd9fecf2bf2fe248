// Video capture devices: the V4L2 nodes of this machine and, when VN_TESTCAM is
// "1", a synthetic test camera. One interface, so the camera code never knows
// which one it reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace camdev {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
inline constexpr uint32_t kNV12 = fourcc('N', 'V', '1', '2');
inline constexpr uint32_t kYUYV = fourcc('Y', 'U', 'Y', 'V');
inline constexpr uint32_t kMJPG = fourcc('M', 'J', 'P', 'G');

struct DeviceInfo {
  std::string node;  // what open() takes
  std::string name;  // the driver's card name
  std::string link;  // stable path (/dev/v4l/by-id/...), else the node
};

// One native type: pixel format x frame size x frame rate (fps_num / fps_den frames a second).
struct NativeFormat {
  uint32_t fourcc = 0, width = 0, height = 0;
  uint32_t fps_num = 0, fps_den = 0;
};

// The format in force after set_format.
struct Format {
  uint32_t fourcc = 0, width = 0, height = 0;
  uint32_t bytesperline = 0, sizeimage = 0;
  uint32_t fps_num = 0, fps_den = 0;
};

struct ReadResult {
  enum Kind { Frame, Timeout, EndOfStream } kind = Timeout;
  // Frame: the buffer as mapped and the bytes the driver filled; valid until the next read.
  std::span<const uint8_t> data;
  uint32_t bytesused = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::vector<NativeFormat> formats() = 0;
  // Sets pixel format and size, then the rate (0: leave it); the driver may adjust both.
  virtual Result<Format> set_format(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t fps) = 0;
  virtual Result<Format> get_format() = 0;
  virtual Status start() = 0;
  // Waits at most `timeout` for the next frame. Errors carry the system's text.
  virtual Result<ReadResult> read(std::chrono::milliseconds timeout) = 0;
  virtual void stop() = 0;
};

class DeviceLayer {
 public:
  virtual ~DeviceLayer() = default;
  virtual std::vector<DeviceInfo> devices() = 0;
  virtual Result<std::unique_ptr<Device>> open(const DeviceInfo& device) = 0;
};

// The machine's capture devices (V4L2), plus the synthetic camera when VN_TESTCAM is exactly "1".
std::shared_ptr<DeviceLayer> system_layer();

}  // namespace camdev
