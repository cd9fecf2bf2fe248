// One backend per (use_dxgi, monitor) for the whole process, shared by the host sessions.
// There is no grabbing thread: subscribers take turns in ticket order and whoever holds the
// turn grabs for everybody.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/capture/capturer.hpp"

namespace capture {

inline constexpr size_t kHistoryLimit = 64;

struct HistoryEntry {
  uint64_t sequence = 0;
  std::optional<std::vector<DirtyRect>> rects;  // none: everything changed
};

// Changes since picture `seen`, oldest first; none when the history does not reach back that
// far or one of the pictures changed everything. Empty when nothing newer exists.
std::optional<std::vector<DirtyRect>> damage_since(const std::deque<HistoryEntry>& history, uint64_t seen);

struct SharedCapture;
struct RegistryState;

using BackendOpener = std::function<std::unique_ptr<Capturer>(bool use_dxgi, unsigned monitor)>;
using LogSink = std::function<void(std::string_view)>;

class SharedSubscriber final : public Capturer {
 public:
  ~SharedSubscriber() override;
  GrabOutcome next_frame(uint32_t limit_ms) override;
  CapturedFrame frame() override;
  CapturedFrame raw_frame() override;
  std::pair<uint32_t, uint32_t> size() override;
  std::pair<int32_t, int32_t> origin() override;
  CursorState cursor() override;
  std::string name() override;
  std::optional<std::vector<uint8_t>> scaled_frame(uint32_t w, uint32_t h, bool nv12) override;
  std::optional<std::vector<uint8_t>> scaled_region(uint32_t w, uint32_t h, bool nv12, RegionF r) override;
  bool has_gpu_frames() override;
  std::optional<std::vector<DirtyRect>> damage() override { return damage_; }
  void release_frame() override { release_turn(); }
  std::optional<GpuTexture> gpu_texture(uint32_t w, uint32_t h) override;

  void take_turn();
  void release_turn();
  uint64_t id() const { return id_; }
  uint64_t seen() const { return seen_; }

 private:
  friend class SharedRegistry;
  explicit SharedSubscriber(std::shared_ptr<SharedCapture> capture);
  void adopt();
  bool direct();

  std::optional<std::vector<DirtyRect>> damage_;
  std::shared_ptr<SharedCapture> capture_;
  uint64_t id_ = 0;
  uint64_t seen_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> pixels_;
  std::pair<uint32_t, uint32_t> pixels_size_{0, 0};
  bool pixels_bgra_ = true;
  bool first_ = true;
  bool holds_turn_ = false;
};

// The registry of shared captures. The process uses global(); tests make their own with a
// fake backend opener.
class SharedRegistry {
 public:
  SharedRegistry(BackendOpener open, LogSink log);
  static SharedRegistry& global();

  // A subscriber (or, with VN_NOCAPSHARE, a private backend); null when no backend opens.
  std::unique_ptr<Capturer> open_shared(bool use_dxgi, unsigned monitor);
  // Rebuilds the registered live capture of the key; whether it works afterwards, or none
  // when none is registered.
  std::optional<bool> rebuild_shared(bool use_dxgi, unsigned monitor, std::string_view reason, bool only_if_lost);
  // The rebuild itself; `holder` must hold the turn of `capture`.
  void reopen_backend(SharedCapture& capture, bool use_dxgi, unsigned monitor, std::string_view reason);

  // Number of live registered captures (for tests and diagnostics).
  size_t live_count();
  // Sessions subscribed to the registered capture of the key; 0 when none is registered.
  size_t subscribers(bool use_dxgi, unsigned monitor);

 private:
  std::shared_ptr<SharedCapture> lookup(bool use_dxgi, unsigned monitor);
  std::unique_ptr<SharedSubscriber> subscribe(const std::shared_ptr<SharedCapture>& c);
  std::shared_ptr<RegistryState> state_;
};

std::unique_ptr<Capturer> open_shared(bool use_dxgi, unsigned monitor);
std::optional<bool> rebuild_shared(bool use_dxgi, unsigned monitor, std::string_view reason, bool only_if_lost);
size_t shared_subscribers(bool use_dxgi, unsigned monitor);

}  // namespace capture
