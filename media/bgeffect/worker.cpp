#include "media/bgeffect/worker.hpp"

#include "base/thread.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/tuning.hpp"
#include "media/codec/meetcam_signal.hpp"

namespace bgeffect {
namespace {

std::mutex g_starter_mu;
std::function<std::shared_ptr<Worker>()> g_starter;

std::mutex g_repaint_mu;
std::function<void()> g_repaint;

// Until a person mask composes the picture, the background the user chose to
// hide must not leave: the whole picture goes out blurred.
void blur_loop(Worker* w) {
  using namespace std::chrono_literals;
  compose::Blur blur;
  const std::vector<uint8_t> no_person;
  std::vector<uint8_t> alpha;
  const float strength = Tuning{}.weichzeichnen_stark;
  while (!w->quit.load()) {
    uint64_t seen = meetcam::frame_count();
    std::shared_ptr<meetcam::PictureSlot> src;
    {
      std::lock_guard lk(w->source_mu);
      src = w->source;
    }
    std::optional<meetcam::CameraPicture> pic;
    if (src) pic = src->take();
    if (!pic) {
      meetcam::wait_frame(seen, 100ms);
      continue;
    }
    if (pic->width < 16 || pic->height < 16 || pic->data.size() < compose::nv12_size(pic->width, pic->height))
      continue;
    WorkerOutput o;
    o.width = pic->width;
    o.height = pic->height;
    o.captured = pic->at;
    alpha.assign(size_t(pic->width) * pic->height, 0);
    blur.background(pic->data, alpha, pic->width, pic->height, strength, o.nv12);
    w->put_output(std::move(o));
  }
  w->mark_stopped();
}

std::shared_ptr<Worker> start_blurring() {
  auto w = std::make_shared<Worker>();
  Worker* raw = w.get();
  w->thread = base::spawn_named("bg-effect", [raw] { blur_loop(raw); });
  return w;
}

}  // namespace

Worker::~Worker() {
  quit.store(true);
  source_wake.notify_all();
  if (thread.joinable()) thread.join();
}

std::string Worker::status_text() const {
  std::lock_guard lk(error_mu_);
  return error_;
}

void Worker::set_error(std::string text) {
  std::lock_guard lk(error_mu_);
  error_ = std::move(text);
}

void Worker::put_output(WorkerOutput o) {
  {
    std::lock_guard lk(output_mu);
    newest = o;
    output = std::move(o);
    ++outputs;
  }
  output_changed.notify_all();
}

std::optional<WorkerOutput> Worker::newest_output() const {
  std::lock_guard lk(output_mu);
  return newest;
}

void Worker::mark_stopped() {
  {
    std::lock_guard lk(output_mu);
    stopped = true;
  }
  output_changed.notify_all();
}

std::shared_ptr<Worker> start_worker() {
  std::function<std::shared_ptr<Worker>()> starter;
  {
    std::lock_guard lk(g_starter_mu);
    starter = g_starter;
  }
  return starter ? starter() : start_blurring();
}

void set_worker_starter(std::function<std::shared_ptr<Worker>()> starter) {
  std::lock_guard lk(g_starter_mu);
  g_starter = std::move(starter);
}

void request_repaint() {
  std::lock_guard lk(g_repaint_mu);
  if (g_repaint) g_repaint();
}

void register_repaint(std::function<void()> repaint) {
  std::lock_guard lk(g_repaint_mu);
  g_repaint = std::move(repaint);
}

}  // namespace bgeffect
