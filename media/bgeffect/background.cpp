/*
 * Turns a catalogue id into a frame source of the wanted size. open_background tries the video
 * first, played by a reader thread into a shared slot, and falls back to a still picture placed in
 * the same kind of slot. Files not yet local are requested and the call returns without waiting
 * for them; a still shown meanwhile remembers its video, which awaited_video_arrived polls for. A
 * source owns its reader, and the slot's stop flag must be set before that thread is joined.
 */
#include "media/bgeffect/background.hpp"

#include <chrono>

#include "base/files.hpp"
#include "base/thread.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/video.hpp"

namespace bgeffect {

// Sets the flag first; the jthread member then joins as it is destroyed. A moved-from source has
// no slot, so it does not stop the video it gave away.
BackgroundSource::~BackgroundSource() {
  if (slot) slot->stop.store(true);
}

BackgroundSource& BackgroundSource::operator=(BackgroundSource&& o) noexcept {
  if (this == &o) return *this;
  // Stop and join come before the slot is replaced: afterwards the old flag would be out of reach
  // and the join could wait on a reader nobody told to end.
  if (slot) slot->stop.store(true);
  if (reader.joinable()) reader.join();
  id = std::move(o.id);
  width = o.width;
  height = o.height;
  slot = std::move(o.slot);
  kind = o.kind;
  generation = o.generation;
  awaited_video = std::move(o.awaited_video);
  reader = std::move(o.reader);
  return *this;
}

namespace {

std::optional<BackgroundSource> open_video(const catalog::BgEntry& e, const std::filesystem::path& file,
                                           uint32_t w, uint32_t h, uint64_t generation) {
  using namespace std::chrono;
  BackgroundSource s;
  s.id = e.id;
  s.width = w;
  s.height = h;
  s.kind = 1;
  s.generation = generation;
  s.slot = std::make_shared<video::FrameSlot>();
  auto [tx, rx] = base::channel<bool>();
  // The thread gets its own copies of path, anchors and slot pointer, so it does not depend on the
  // catalogue entry or on where the source is moved.
  s.reader = base::spawn_named("bg-video", [tx = std::move(tx), path = file.string(), slot = s.slot, w, h,
                                            ax = e.anchor_x, ay = e.anchor_y]() mutable {
    video::reader_thread(std::move(tx), path, slot, w, h, ax, ay);
  });
  // Up to 3 s for the first frame; a failed open ends the wait at once.
  auto until = steady_clock::now() + seconds(3);
  while (s.slot->count() == 0 && !s.slot->failed.load() && steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(5));
  // Testing the count again accepts a frame that came just as the time ran out or the reader
  // failed.
  if (s.slot->count() == 0) return std::nullopt;  // the destructor stops the thread
  return s;
}

}  // namespace

std::pair<std::optional<BackgroundSource>, uint8_t> open_background(const std::string& id, uint32_t width,
                                                                    uint32_t height, bool video_allowed) {
  auto cat = catalog::current();
  if (!cat) return {std::nullopt, 2};
  // e points into the catalogue, which cat keeps alive until the return. With duplicate ids the
  // last entry wins.
  const catalog::BgEntry* e = nullptr;
  for (const auto& b : cat->backgrounds)
    if (b.id == id) e = &b;
  if (!e) return {std::nullopt, 2};
  // Read before the opening work, so the source carries the number from its start and not from
  // after a wait of up to 3 s.
  uint64_t generation = catalog::choice_generation();
  std::string awaited;
  if (e->is_video && video_allowed) {
    if (auto file = catalog::local_file(e->url)) {
      if (auto s = open_video(*e, *file, width, height, generation)) return {std::move(s), 1};
    } else {
      catalog::request_download(e->url, true);
      // Set only when the video's file is missing. A local video that fails to open leaves it
      // empty, so the still is not later reported as ready for that video.
      awaited = e->url;
    }
  }
  const std::string& picture = e->poster ? *e->poster : e->url;
  auto file = catalog::local_file(picture);
  if (!file) {
    catalog::request_download(picture, true);
    return {std::nullopt, 2};
  }
  auto bytes = base::read_file(*file, 64u << 20);
  if (!bytes) return {std::nullopt, 2};
  auto slot = video::image_to_nv12(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), width,
                                   height, e->anchor_x, e->anchor_y);
  if (!slot) return {std::nullopt, 2};
  BackgroundSource s;
  s.id = e->id;
  s.width = width;
  s.height = height;
  s.slot = std::move(slot);
  s.kind = 0;
  s.generation = generation;
  s.awaited_video = std::move(awaited);
  return {std::move(s), 0};
}

bool awaited_video_arrived(const BackgroundSource& s) {
  if (s.awaited_video.empty()) return false;
  if (catalog::local_file(s.awaited_video)) return true;
  catalog::request_download(s.awaited_video, true);
  return false;
}

bool background_changed(const BackgroundSource& s, const std::string& id, uint32_t width, uint32_t height) {
  // A failed reader counts as a change even with the same id and size.
  return s.id != id || s.width != width || s.height != height || (s.slot && s.slot->failed.load());
}

StabilizedMask stabilize_for_gpu(compose::Mask& state, std::span<const float> raw, uint32_t mw, uint32_t mh,
                                 std::span<const uint8_t> camera, uint32_t w, uint32_t h, const Tuning& tuning) {
  auto values = state.stabilize(raw, mw, mh, camera, w, h, tuning);
  // The result views the stabilized values without copying them, and its size is the model's, not
  // the camera's.
  return {values, mw, mh};
}

}  // namespace bgeffect
