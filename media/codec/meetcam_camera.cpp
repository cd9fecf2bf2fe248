/*
 * Runs each open camera on a thread of its own and hands its pictures over through shared slots.
 * `open_camera` starts the thread and waits for one answer, the device name or an error. After
 * that answer the two sides meet only in the parts of `CameraShared`: pictures and a counter flow
 * out, `stop` flows in, and a later failure is left as text in `error`. These parts are held by
 * shared pointers, so a thread that outlives its handle still has them.
 */
#include "media/codec/meetcam_camera.hpp"

#include <system_error>

#include "app/i18n.hpp"
#include "base/thread.hpp"
#include "media/codec/camdshow.hpp"
#include "media/codec/meetcam_convert.hpp"
#include "media/codec/meetcam_hooks.hpp"
#include "media/codec/meetcam_match.hpp"
#include "media/codec/meetcam_reader.hpp"
#include "media/codec/meetcam_signal.hpp"

namespace meetcam {

// Copies the bytes, so the caller may reuse its buffer for the next frame. The picture is stored
// before the count and the signal, so whoever wakes on the signal finds it in `latest`.
void publish_picture(const CameraShared& shared, std::span<const uint8_t> nv12, uint32_t width, uint32_t height) {
  CameraPicture p;
  p.data.assign(nv12.begin(), nv12.end());
  p.at = std::chrono::steady_clock::now();
  p.width = width;
  p.height = height;
  shared.latest->put(std::move(p));
  shared.frames->fetch_add(1);
  signal_frame();
}

// The old thread is stopped and joined before `stop` is overwritten, as the old flag is the one it
// watches. A `std::jthread` assignment alone would request its stop token, which the loop in
// `device_branch` does not look at, and then wait in the join. Without the self check a handle
// would stop its own camera.
CameraHandle& CameraHandle::operator=(CameraHandle&& o) noexcept {
  if (this != &o) {
    release();
    name = std::move(o.name);
    latest = std::move(o.latest);
    frames = std::move(o.frames);
    stop = std::move(o.stop);
    error = std::move(o.error);
    width = o.width;
    height = o.height;
    thread_ = std::move(o.thread_);
  }
  return *this;
}

CameraHandle::~CameraHandle() { release(); }

// Both tests are needed: a moved-from handle has a null `stop` and no joinable thread. The join
// lasts until the read in progress returns.
void CameraHandle::release() {
  if (stop) stop->store(true);
  if (thread_.joinable()) thread_.join();
}

namespace {

// The capture-device branch: device walk, reader, output type, delivery loop.
void device_branch(CameraThreadInput& in) {
  // Used only before the answer is sent; it reports to the waiting `open_camera` and to the error
  // slot alike.
  auto fail_open = [&](const std::string& text) {
    in.shared.error->set(text);
    in.answer.send(base::fail(text));
  };
  ensure_media_foundation();
  auto layer = in.layer ? in.layer : camdev::system_layer();
  auto devices = layer->devices();
  const camdev::DeviceInfo* dev = nullptr;
  std::string id = in.id.value_or("");
  // The first match wins; `dev` points into `devices`, which therefore has to live as long as
  // `dev` is used.
  for (auto& d : devices)
    if (camera_matches(id, d.name, d.link)) {
      dev = &d;
      break;
    }
  if (!dev) return fail_open(std::string(i18n::tr_literal("keine Kamera gefunden")));
  auto source = layer->open(*dev);
  if (!source) return fail_open(i18n::tr_fmt("Kamera {} lässt sich nicht öffnen: {}", dev->name, source.error().text()));
  std::string name = dev->name;
  auto rr = reader_from_source(std::move(*source));
  if (!rr) return fail_open("Leser: " + rr.error().text());
  SourceReader& reader = *rr;

  bool set = false;
  if (auto best = best_native_nv12(reader, in.width, in.height, in.fps)) set = bool(reader.set_current_type(*best));
  if (!set) {
    // Our own NV12 type; it carries the wish so a converting device picks its closest type.
    MediaType own;
    own.subtype = camdev::kNV12;
    own.size = Size{in.width, in.height};
    if (in.fps) own.rate = Size{in.fps, 1};
    if (auto st = reader.set_current_type(own); !st) return fail_open(no_nv12_error(st.error()));
  }
  (void)reader.select_stream();
  // The device may have settled on another size than the wish, so it is read back; frames are
  // unpacked by this size.
  Size expected = current_size(reader).value_or(Size{in.width, in.height});
  // Sent only once source, reader and type are in place, because `open_camera` returns success on
  // it. Later failures can only reach the error slot.
  in.answer.send(name);
  in.answer = {};

  std::optional<std::string> end_text;
  std::vector<uint8_t> work, scaled;
  while (!in.shared.stop->load()) {
    auto r = reader.read_sample();
    if (!r) {
      end_text = "lesen: " + r.error().text();
      break;
    }
    if (r->end_of_stream) {
      end_text = std::string(i18n::tr_literal("Kamera hat den Strom beendet"));
      break;
    }
    // Updated before the sample of the same read is unpacked, since that sample may already have
    // the new size.
    if (r->type_changed)
      if (auto s = current_size(reader)) expected = *s;
    if (r->sample) {
      // The size returned by the unpacking replaces the expected one for later frames; a sample
      // that cannot be unpacked is skipped and the loop goes on.
      if (auto real = bild_holen(*r->sample, expected.first, expected.second, work)) {
        expected = *real;
        if (*real == Size{in.width, in.height})
          publish_picture(in.shared, work, in.width, in.height);
        else if (scale_nv12(work, real->first, real->second, in.width, in.height, scaled))
          publish_picture(in.shared, scaled, in.width, in.height);
      }
    }
  }
  reader.flush();
  reader.shutdown();
  // An end asked for through `stop` leaves the slot as it was; only a failed read or the end of
  // the stream writes here.
  if (end_text) in.shared.error->set(*end_text);
}

}  // namespace

void camera_thread(CameraThreadInput in) {
  raise_media_thread();
  if (in.direct_show) {
    camdshow::BranchInput b;
    b.id = in.id;
    b.shared = in.shared;
    b.width = in.width;
    b.height = in.height;
    b.fps = in.fps;
    b.answer = std::move(in.answer);
    b.backend = in.dshow ? in.dshow() : dshow::system_backend();
    b.clock = in.clock ? in.clock : base::system_clock();
    camdshow::run(std::move(b));
    return;
  }
  device_branch(in);
}

Result<CameraHandle> open_camera(const std::optional<std::string>& id, uint32_t width, uint32_t height, uint32_t fps,
                                 const OpenOptions& options) {
  // NV12 halves the chroma in both directions, so odd sizes are rounded down: 1281 becomes 1280.
  width &= ~1u;
  height &= ~1u;
  CameraShared shared;
  auto [tx, rx] = base::channel<Result<std::string>>();
  CameraThreadInput in;
  in.id = id;
  in.shared = shared;
  in.width = width;
  in.height = height;
  in.fps = fps;
  in.direct_show = id && id->size() >= 3 && id->compare(0, 3, "ds:") == 0;
  in.answer = std::move(tx);
  in.layer = options.layer;
  in.dshow = options.dshow;
  in.clock = options.clock;
  CameraHandle h;
  try {
    h.thread_ = base::spawn_named("kamera", [in = std::move(in)]() mutable { camera_thread(std::move(in)); });
  } catch (const std::system_error& e) {
    return base::fail("Kamerafaden: " + std::string(e.what()));
  }
  // Set before the wait, so that on an error answer the destructor of `h` can stop and join the
  // thread.
  h.stop = shared.stop;
  base::RecvStatus st;
  auto answer = rx.recv_timeout(options.answer_wait, &st);
  if (!answer) {
    shared.stop->store(true);
    // A thread stuck in a driver cannot be joined here; it sees `stop` and ends on its own.
    h.thread_.detach();
    return base::fail("Kamera antwortet nicht");
  }
  if (!*answer) return base::fail(answer->error());
  h.name = **answer;
  h.latest = shared.latest;
  h.frames = shared.frames;
  h.error = shared.error;
  h.width = width;
  h.height = height;
  return h;
}

}  // namespace meetcam
