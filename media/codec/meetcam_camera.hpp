// Opening a camera: one "kamera" thread per open camera delivers NV12 pictures
// of exactly the asked (even) size into the handle's slot and raises the frame signal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "media/codec/meetcam_picture.hpp"
#include "platform/camera_device.hpp"
#include "platform/dshow_graph.hpp"

namespace meetcam {

class TextSlot {
 public:
  void set(std::string t) {
    std::lock_guard lk(mu_);
    text_ = std::move(t);
  }
  std::optional<std::string> get() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

// The parts of a handle the camera thread shares.
struct CameraShared {
  std::shared_ptr<PictureSlot> latest = std::make_shared<PictureSlot>();
  std::shared_ptr<std::atomic<uint64_t>> frames = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TextSlot> error = std::make_shared<TextSlot>();
};

// Stores a picture of the handle's size into `latest`, counts it and signals it.
void publish_picture(const CameraShared& shared, std::span<const uint8_t> nv12, uint32_t width, uint32_t height);

struct OpenOptions {
  std::shared_ptr<camdev::DeviceLayer> layer;                      // none: the machine's devices
  std::function<std::unique_ptr<dshow::GraphBackend>()> dshow;     // none: the machine's DirectShow
  std::chrono::milliseconds answer_wait{10'000};
  std::shared_ptr<base::Clock> clock;                              // DirectShow poll sleeps
};

class CameraHandle {
 public:
  CameraHandle(CameraHandle&&) noexcept = default;
  CameraHandle& operator=(CameraHandle&&) noexcept;
  // Sets stop; the thread ends after the sample or poll in progress.
  ~CameraHandle();

  std::string name;
  std::shared_ptr<PictureSlot> latest;
  std::shared_ptr<std::atomic<uint64_t>> frames;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<TextSlot> error;
  uint32_t width = 0, height = 0;

 private:
  friend Result<CameraHandle> open_camera(const std::optional<std::string>&, uint32_t, uint32_t, uint32_t,
                                          const OpenOptions&);
  CameraHandle() = default;
  void release();
  std::jthread thread_;
};

Result<CameraHandle> open_camera(const std::optional<std::string>& id, uint32_t width, uint32_t height, uint32_t fps,
                                 const OpenOptions& options = {});

// What the camera thread is given.
struct CameraThreadInput {
  std::optional<std::string> id;
  CameraShared shared;
  uint32_t width = 0, height = 0, fps = 0;
  bool direct_show = false;
  base::Sender<Result<std::string>> answer;
  std::shared_ptr<camdev::DeviceLayer> layer;
  std::function<std::unique_ptr<dshow::GraphBackend>()> dshow;
  std::shared_ptr<base::Clock> clock;
};

void camera_thread(CameraThreadInput in);

}  // namespace meetcam
