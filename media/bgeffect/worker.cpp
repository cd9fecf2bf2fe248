#include "media/bgeffect/worker.hpp"

#include "base/thread.hpp"
#include "media/codec/meetcam_signal.hpp"

namespace bgeffect {
namespace {

std::mutex g_starter_mu;
std::function<std::shared_ptr<Worker>()> g_starter;

std::mutex g_repaint_mu;
std::function<void()> g_repaint;

void passthrough_loop(Worker* w) {
  using namespace std::chrono_literals;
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
    WorkerOutput o;
    o.width = pic->width;
    o.height = pic->height;
    o.captured = pic->at;
    o.nv12 = std::move(pic->data);
    w->put_output(std::move(o));
  }
  w->mark_stopped();
}

std::shared_ptr<Worker> start_passthrough() {
  auto w = std::make_shared<Worker>();
  Worker* raw = w.get();
  w->thread = base::spawn_named("bg-effect", [raw] { passthrough_loop(raw); });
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
    output = std::move(o);
    ++outputs;
  }
  output_changed.notify_all();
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
  return starter ? starter() : start_passthrough();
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
