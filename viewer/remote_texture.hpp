// The GPU texture that holds the remote picture; replaced in place while its size stays.
#pragma once

#include <cstdint>
#include <span>

namespace app_session {

class RemoteTexture {
 public:
  RemoteTexture() = default;
  ~RemoteTexture() { release(); }
  RemoteTexture(const RemoteTexture&) = delete;
  RemoteTexture& operator=(const RemoteTexture&) = delete;

  // Needs the window's GL context current. False for a short buffer or an empty size.
  bool upload(uint32_t width, uint32_t height, std::span<const uint8_t> rgba, bool nearest);
  void release();

  bool exists() const { return id_ != 0; }
  // The toolkit's texture id.
  void* handle() const { return reinterpret_cast<void*>(uintptr_t(id_)); }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  uint32_t id_ = 0;
  uint32_t width_ = 0, height_ = 0;
  bool nearest_ = false;
};

}  // namespace app_session
