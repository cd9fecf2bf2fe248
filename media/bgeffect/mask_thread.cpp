/*
 * Runs a segmentation network on its own thread and exchanges data with a worker through three
 * one-slot mailboxes, each under its own mutex. A newer item overwrites one that was not
 * collected, so work never queues up. The loop adopts new models first, then decides whether a run
 * is due, and only then takes the picture, runs the first model and posts the mask. The measured
 * run time feeds back into the interval before the next run.
 */
#include "media/bgeffect/mask_thread.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "media/audio/threadprio.hpp"
#include "media/bgeffect/compose.hpp"

namespace bgeffect {
namespace {

// The negated test also sends NaN to 0. Converting an out-of-range float to an integer is
// undefined, hence both bounds.
uint32_t saturate_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return 0xFFFFFFFFu;
  return uint32_t(v);
}

float ms_between(base::Clock::time_point a, base::Clock::time_point b) {
  return std::chrono::duration<float, std::milli>(b - a).count();
}

void apply_priority(bool busy) {
  threadprio::raise_current_thread(busy ? threadprio::ThreadClass::Background : threadprio::ThreadClass::Video);
}

}  // namespace

void MaskShared::hand_picture(MaskPicture p) {
  {
    std::lock_guard lk(picture_mu);
    picture = std::move(p);
  }
  wake();
}

void MaskShared::hand_models(ModelSet set, uint64_t generation) {
  {
    std::lock_guard lk(model_mu);
    model = std::pair{std::move(set), generation};
  }
  wake();
}

std::optional<MaskEntry> MaskShared::take_mask() {
  std::lock_guard lk(mask_mu);
  return std::exchange(mask, std::nullopt);
}

void MaskShared::request_stop() {
  stop.store(true);
  wake();
}

// With a 33.3 ms camera period and a 50 ms network average this gives 55 ms, or 110 ms when busy.
// The cap of 333 ms wins over a slower network.
float mask_interval_ms(uint32_t period_tenths, float net_average_ms, bool busy) {
  float base = period_tenths == 0 ? 33.3f : std::max(float(period_tenths) / 10.0f, 16.666666f);
  if (busy) base = std::max(base, 66.666664f);
  float share = std::isnormal(net_average_ms) && net_average_ms > 0.0f ? net_average_ms * (busy ? 2.2f : 1.1f) : 0.0f;
  return std::min(std::max(base, share), 333.0f);
}

void mask_main(std::shared_ptr<MaskShared> s, base::Clock& clock) {
  using namespace std::chrono;
  apply_priority(false);
  std::optional<ModelSet> models;
  uint64_t generation = 0, sequence = 0;
  float net_avg = 0.0f;
  std::optional<base::Clock::time_point> last_run;
  bool busy_applied = false;
  auto window_start = clock.now();
  uint64_t window_count = 0;
  std::vector<float> scratch;

  while (!s->stop.load()) {
    // Must be read before the mailboxes are checked: a hand-over after the check then changes the
    // counter and ends the wait early.
    uint32_t seen = s->wake_value();
    {
      std::lock_guard lk(s->model_mu);
      if (s->model) {
        models = std::move(s->model->first);
        generation = s->model->second;
        s->model.reset();
        // The old average timed the previous model; zero lets the next run seed it afresh.
        net_avg = 0.0f;
      }
    }
    bool busy = s->busy.load();
    if (busy != busy_applied) {
      apply_priority(busy);
      busy_applied = busy;
    }
    float interval = mask_interval_ms(s->camera_period_tenths.load(), net_avg, busy);
    auto step = microseconds(int64_t(interval * 1000.0f));
    auto now = clock.now();
    bool due = !last_run || now >= *last_run + step;
    std::optional<MaskPicture> pic;
    // Until a run is due the picture stays in its slot, where the worker can still replace it with
    // a newer one.
    if (models && !models->models.empty() && due) {
      std::lock_guard lk(s->picture_mu);
      pic = std::exchange(s->picture, std::nullopt);
    }
    if (!pic) {
      auto limit = milliseconds(100);
      // Rounding up keeps a remainder of 0.4 ms from becoming a zero wait and a busy loop.
      if (last_run && !due) limit = ceil<milliseconds>(*last_run + step - now);
      s->wait_wake(seen, std::min(limit, milliseconds(100)));
      continue;
    }
    // A rejected picture leaves last_run alone, so the next one need not wait out an interval.
    if (pic->width < 2 || pic->height < 2 || !pic->data ||
        pic->data->size() < compose::nv12_size(uint32_t(pic->width), uint32_t(pic->height)) ||
        pic->width > 0xFFFFFFFFu || pic->height > 0xFFFFFFFFu)
      continue;
    auto start = clock.now();
    // Taken before the run, so intervals count from start to start and include the network's own
    // time.
    last_run = start;
    net::Model& m = models->models.front();
    compose::nv12_to_model_input(*pic->data, uint32_t(pic->width), uint32_t(pic->height), m.input(),
                                 m.input_width, m.input_height);
    auto out = m.run();
    float took = ms_between(start, clock.now());
    // A first run of 40 ms followed by one of 50 ms gives 41 ms.
    net_avg = net_avg == 0.0f ? took : 0.9f * net_avg + 0.1f * took;
    MaskEntry e;
    e.values.assign(out.begin(), out.end());
    e.captured = pic->captured;
    e.data = pic->data;
    e.model_width = m.input_width, e.model_height = m.input_height;
    e.generation = generation;
    e.sequence = ++sequence;
    {
      std::lock_guard lk(s->mask_mu);
      s->mask = std::move(e);
    }
    s->net_time_tenths.store(saturate_u32(net_avg * 10.0f));
    s->lowered.store(interval > 125.0f);
    s->mask_count.fetch_add(1);
    ++window_count;
    float secs = ms_between(window_start, clock.now()) / 1000.0f;
    if (secs >= 1.0f) {
      s->masks_per_second_tenths.store(saturate_u32(float(window_count) / secs * 10.0f));
      window_start = clock.now();
      window_count = 0;
    }
  }
}

}  // namespace bgeffect
