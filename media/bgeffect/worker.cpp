/*
 * Runs the background effect on a thread of its own: pictures come in through a feed or a
 * one-place request slot, and results go out through the output slots with a generation count. The
 * thread repeats Run::pass(), which takes a picture, reads the settings, hands the picture to a
 * second thread that computes masks, and composes it on the graphics card or the processor. It
 * does not wait for the mask of that same picture; it uses the newest one and moves it by the
 * motion measured since. Until a mask is ready, the whole picture goes out blurred.
 */
#include "media/bgeffect/worker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

#include "app/logs.hpp"
#include "base/channel.hpp"
#include "base/thread.hpp"
#include "media/audio/threadprio.hpp"
#include "media/bgeffect/background.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/mask.hpp"
#include "media/bgeffect/mask_thread.hpp"
#include "media/bgeffect/motion.hpp"
#include "media/bgeffect/pacing.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/meetcam_signal.hpp"

namespace bgeffect {

// --- Shared record --------------------------------------------------------

Worker::~Worker() {
  // The thread works through a plain pointer to this record, so it must have ended before the
  // members go. Without a started thread there is nothing to join.
  request_stop();
  if (thread.joinable()) thread.join();
}

std::string Worker::status_text() const {
  std::lock_guard lk(status_mu_);
  return status_;
}

void Worker::set_status(std::string text) {
  std::lock_guard lk(status_mu_);
  status_ = std::move(text);
}

// Registering the same feed again neither replaces it nor wakes the thread.
void Worker::register_feed(std::shared_ptr<FeedSlot> feed) {
  {
    std::lock_guard lk(feed_mu_);
    if (feed_ == feed) return;
    feed_ = std::move(feed);
  }
  wake.raise_one();
}

// The returned pointer shares ownership, so a feed replaced meanwhile stays alive for the caller
// still using it.
std::shared_ptr<FeedSlot> Worker::feed() const {
  std::lock_guard lk(feed_mu_);
  return feed_;
}

// One place: a newer picture replaces one not taken yet, but both are counted, so the measured
// camera rate includes dropped pictures. `old` is declared outside the lock so that a replaced
// picture is freed after the mutex is released.
void Worker::set_request(FrameRequest r) {
  std::optional<FrameRequest> old;
  {
    std::lock_guard lk(request_mu_);
    old = std::exchange(request_, std::move(r));
  }
  requests_.fetch_add(1);
  wake.raise_one();
}

// The exchange leaves the slot empty; merely moving out of the optional would leave it set, with a
// hollow picture inside.
std::optional<FrameRequest> Worker::take_request() {
  std::lock_guard lk(request_mu_);
  return std::exchange(request_, std::nullopt);
}

// Hands each result out once; newest_output() still returns it afterwards.
std::optional<EffectOutput> Worker::take_output() {
  std::lock_guard lk(output_mu_);
  return std::exchange(output_, std::nullopt);
}

std::optional<EffectOutput> Worker::newest_output() const {
  std::lock_guard lk(output_mu_);
  return newest_;
}

uint64_t Worker::output_generation() const {
  std::lock_guard lk(generation_mu_);
  return generation_;
}

// The wake value is read before the generation. publish() raises them in the opposite order, so a
// result arriving between the check and the wait ends the wait at once. Waiting against a fixed
// end keeps repeated wake-ups from stretching the limit.
void Worker::wait_output(uint64_t seen, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint32_t v = output_wake.value();
    if (output_generation() != seen || stop.load()) return;
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    output_wake.wait(v, left);
  }
}

// The generation rises after both slots are filled, so whoever sees the new number finds the
// result in place. The waiters are woken last.
void Worker::publish(EffectOutput o) {
  {
    std::lock_guard lk(output_mu_);
    newest_ = o;
    output_ = std::move(o);
  }
  {
    std::lock_guard lk(generation_mu_);
    ++generation_;
  }
  output_wake.raise_all();
}

// The flag is set before the wake-ups, so a woken waiter sees it on its next check.
void Worker::request_stop() {
  stop.store(true);
  wake.raise_one();
  output_wake.raise_all();
}

// --- Worker thread --------------------------------------------------------

namespace {

using Clock = base::Clock;
using TimePoint = Clock::time_point;
using GpuResult = Result<std::unique_ptr<gpu::GpuEffect>>;

float ms(Clock::duration d) { return std::chrono::duration<float, std::milli>(d).count(); }

// Converting a float outside the target range is undefined, so the ends are caught first; the
// negated comparison also turns NaN into 0.
uint32_t saturate_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return 0xFFFFFFFFu;
  return uint32_t(v);
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. The float 2147483647.0f is really 2^31,
// hence the >=.
int32_t round_i32(float v) {
  if (!std::isfinite(v)) return 0;
  float r = std::round(v);
  if (r >= 2147483647.0f) return INT32_MAX;
  if (r <= -2147483648.0f) return INT32_MIN;
  return int32_t(r);
}

void push_limited(std::deque<float>& list, float v) {
  list.push_back(v);
  while (list.size() > 64) list.pop_front();
}

// Moving average: with `keep` 0.9, an average of 10 and a new value of 20 give 11.
float smooth(float avg, float v, float keep) { return keep * avg + (1.0f - keep) * v; }

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// A mask that take_mask() let through, with `values` holding mw x mh entries. pass() reckons the
// mask's age from `captured`.
struct Accepted {
  std::vector<float> values;
  uint32_t mw = 0, mh = 0;
  TimePoint captured{};
  uint64_t sequence = 0;
};

// Everything the effect thread keeps between passes. The mask thread shares `shared` with it and
// nothing else here, so the other members need no lock.
struct Run {
  Worker& w;
  WorkerEnv& env;
  std::shared_ptr<MaskShared> shared = std::make_shared<MaskShared>();
  std::jthread mask_thread;

  // Card.
  std::unique_ptr<gpu::GpuEffect> card;
  // Set while a card is being opened; it keeps a second start from running beside the first.
  // Dropping it discards the result.
  std::optional<base::Receiver<GpuResult>> starting;
  // Threads opening a card, also those whose result is no longer wanted; they are joined when the
  // worker ends.
  std::vector<std::jthread> openers;
  // The choice a card start was last tried for; 255 stands for none, so the next choice other than
  // the processor starts one.
  uint8_t last_choice = 255;
  std::string gpu_failure;
  // Whether priority and timing are set up for the card; take_settings() compares it with the real
  // state to notice a switch.
  bool gpu_applied = false;

  // Model.
  std::optional<std::string> model_key;
  // The kind really loaded, which differs from the chosen one after a fallback. It selects the
  // tuning.
  bool loaded_landscape = false;
  std::string model_name;
  std::string model_failure;
  uint32_t model_w = 0, model_h = 0;
  // Rises with each loaded model; masks carry the number, so one still under way from the model
  // before is refused.
  uint64_t model_generation = 0;
  Tuning tuning;

  // Background.
  std::optional<BackgroundSource> background;
  std::optional<TimePoint> last_open;
  std::vector<std::string> failed_videos;
  // Together with the held frame this tells whether `mirrored` still matches the background, so a
  // still picture is mirrored once and not on every pass.
  uint64_t mirrored_of = 0;
  std::shared_ptr<const std::vector<uint8_t>> mirrored_frame;
  // The card uploads a background again only when this id changes; the frame is held so its address is not reused.
  std::shared_ptr<const std::vector<uint8_t>> card_frame;
  uint64_t card_frame_count = 0, card_frame_id = 0;

  // Mask.
  std::optional<Accepted> newest_mask;
  motion::MotionTracker tracker;
  compose::Mask mask;
  compose::Blur blur;
  compose::ViewScratch scratch;
  std::vector<uint8_t> view_alpha, blurred, mirrored, send, own, rgba, no_person;
  bool mask_valid = false;
  bool alpha_ready = false;
  // Stays true after invalidate(): it starts the motion figures and says nothing about a mask
  // being usable now.
  bool any_accepted = false;
  uint32_t last_w = 0, last_h = 0;

  // Pacing.
  std::optional<std::pair<uint64_t, TimePoint>> rate_window;
  // In milliseconds; the starting value holds until about a second of pictures has been counted.
  float camera_period = 33.3f;
  uint64_t output_counter = 0;
  Lowering lowering;
  // Passes in a row on the card that took longer than one frame time.
  uint32_t too_slow = 0;

  // Figures.
  float compose_avg = 0, out_rate = 0, view_avg = 0, shift_avg = 0, grow_avg = 0, share_avg = 0;
  // The first value is taken as it is, so these averages do not have to climb up from 0.
  bool compose_first = true, view_first = true, shift_first = true;
  std::deque<float> gaps, ages;
  std::optional<TimePoint> last_output;
  TimePoint last_stats_line;

  Run(Worker& worker, WorkerEnv& e) : w(worker), env(e) { last_stats_line = env.clock->now(); }

  void log(const std::string& line) { env.log(line); }

  // The next accepted mask starts the refinement afresh.
  void invalidate() {
    if (mask_valid || alpha_ready) mask = compose::Mask{};
    mask_valid = false;
    alpha_ready = false;
    newest_mask.reset();
  }

  // Times on the card and on the processor do not compare, so the average starts anew at a switch.
  // With the counter at 0 the next picture is due whatever the divisor.
  void reset_timing() {
    compose_avg = 0;
    compose_first = true;
    output_counter = 0;
    lowering.factor = 1;
    lowering.over = lowering.under = 0;
  }

  void apply_priority(bool on_card) {
    threadprio::raise_current_thread(on_card ? threadprio::ThreadClass::Video : threadprio::ThreadClass::Background);
  }

  void give_up_card(const std::string& reason) {
    // The name has to be read while the card still exists.
    std::string label = card ? card->adapter_name() : std::string();
    card.reset();
    log("[backgrounds] graphics card " + label + " off, processor from now on: " + reason);
    gpu_failure = label.empty() ? reason : label + " – " + reason;
    apply_priority(false);
    reset_timing();
    invalidate();
    // Already matches the state without a card, so the next pass sees no switch and does not reset
    // a second time. `last_choice` stays, so the same choice does not open the card again.
    gpu_applied = false;
  }

  // The card is opened on a thread of its own while passes go on with the processor; card_rules()
  // collects the result. If the thread cannot start, the receiver is dropped and the reason kept
  // for the figures.
  void start_card() {
    auto [tx, rx] = base::channel<GpuResult>();
    starting = std::move(rx);
    try {
      openers.push_back(base::spawn_named("bg-gpu-open", [tx = std::move(tx), factory = env.gpu]() mutable {
        threadprio::raise_current_thread(threadprio::ThreadClass::Background);
        GpuResult r = base::fail("graphics card start failed");
        // Whatever the factory throws becomes a failure result, so card_rules() gets a reason and
        // not just a closed channel.
        try {
          r = factory ? factory() : GpuResult(base::fail("no graphics card"));
        } catch (...) {
          r = base::fail("graphics driver crashed while starting");
        }
        tx.send(std::move(r));
      }));
    } catch (const std::exception& e) {
      starting.reset();
      gpu_failure = e.what();
    }
  }

  // Choosing the processor drops the card, the receiver of a start under way and the memory of
  // earlier attempts. Any other choice starts a card once: after a failure nothing is tried again
  // until the choice changes.
  void card_rules(BgProcessor choice) {
    if (choice == BgProcessor::Cpu) {
      if (card) {
        log("[backgrounds] processor chosen - graphics card " + card->adapter_name() + " released");
        card.reset();
      }
      starting.reset();
      gpu_failure.clear();
      last_choice = 255;
      return;
    }
    if (uint8_t(choice) != last_choice && !card && !starting) {
      last_choice = uint8_t(choice);
      start_card();
    }
    if (starting) {
      base::RecvStatus st{};
      // Looks without waiting. A closed channel means that the opening thread ended without
      // sending a result.
      auto got = starting->try_recv(&st);
      if (got) {
        // Two checks: the start succeeded, and it gave a card and not a null pointer.
        if (*got && **got) {
          card = std::move(**got);
          log("[backgrounds] graphics card: " + card->adapter_name());
        } else {
          std::string text = *got ? std::string("graphics card start failed") : got->error().text();
          log("[backgrounds] graphics card not usable, processor: " + text);
          gpu_failure = text;
        }
        starting.reset();
      } else if (st == base::RecvStatus::Closed) {
        gpu_failure = "graphics card start failed";
        starting.reset();
      }
    }
  }

  // Loads the person model set for the key; false when none is loaded at all.
  bool ensure_model(BgModelChoice chosen) {
    // The key names the files the choice depends on. A general choice includes the landscape model
    // because it may fall back to it, as in "bundled-general+bundled-landscape"; if either
    // identity changes, the set is loaded again.
    std::string land = env.model_identity(true);
    std::string key = chosen == BgModelChoice::Landscape ? land : env.model_identity(false) + "+" + land;
    if (model_key && *model_key == key) return true;
    auto got = load_person_model(chosen, env.server_model, env.app_model);
    std::string first_failure;
    BgModelChoice kind = chosen;
    // The general choice falls back to the landscape model. The key stored below stays that of the
    // choice, so the failed one is not tried again on every pass.
    if (!got && chosen == BgModelChoice::General) {
      first_failure = got.error();
      kind = BgModelChoice::Landscape;
      got = load_person_model(kind, env.server_model, env.app_model);
    }
    // An earlier model stays in use when the new one cannot be loaded. The key is left unchanged,
    // so the next pass tries again.
    if (!got) {
      if (!model_key) w.set_status(got.error());
      return model_key.has_value();
    }
    std::string line = std::string("[backgrounds] model ") + model_choice_text(chosen) + " -> " +
                       model_choice_text(kind) + " " + got->name + " (" + std::to_string(got->model.input_width) + "x" +
                       std::to_string(got->model.input_height) + ")" +
                       (first_failure.empty() ? std::string() : " - chosen one failed: " + first_failure);
    std::fprintf(stderr, "%s\n", line.c_str());
    log(line);
    model_key = key;
    loaded_landscape = kind == BgModelChoice::Landscape;
    model_name = got->name;
    model_failure = first_failure;
    model_w = got->model.input_width;
    model_h = got->model.input_height;
    // Raised before the models are handed over, so that their masks match and those of the model
    // before no longer do.
    ++model_generation;
    tuning = env.tuning(loaded_landscape);
    ModelSet set;
    set.models.push_back(std::move(got->model));
    shared->hand_models(std::move(set), model_generation);
    w.set_status("");
    invalidate();
    return true;
  }

  // Until a mask composes the picture, the hidden background must not leave:
  // the whole camera picture goes out blurred.
  void publish_blurred(const FrameRequest& r) {
    // An alpha of 0 everywhere marks nothing as person, so the blur covers the whole picture.
    no_person.assign(size_t(r.width) * r.height, 0);
    blur.background(r.data, no_person, r.width, r.height, tuning.weichzeichnen_stark, send);
    own.assign(send.begin(), send.end());
    // If the conversion fails, nothing goes out and the last published result stays.
    if (!h264::nv12_to_rgba(send, r.width, r.height, r.width, r.height, rgba)) return;
    publish(r);
  }

  void publish(const FrameRequest& r) {
    EffectOutput o;
    // Copied and not moved, so that `send` keeps its memory for the next pass. A picture without
    // `data` is enough here, since only its size and time are read from it.
    o.nv12.assign(send.begin(), send.begin() + ptrdiff_t(compose::nv12_size(r.width, r.height)));
    o.rgba = rgba;
    o.captured = r.captured;
    o.width = r.width;
    o.height = r.height;
    w.publish(std::move(o));
    request_repaint();
  }

  // Off: no background, no figures, pacing and mask from the start.
  void off() {
    // Runs again on each idle wait while the choice is off, so every step has to bear repeating.
    // Forgetting the last output keeps the pause from being counted as one huge gap.
    background.reset();
    invalidate();
    gaps.clear();
    output_counter = 0;
    lowering = {};
    last_output.reset();
    publish_stats(std::nullopt);
  }

  // One pass: a picture, the settings, the mask and the motion, the picture composed on
  // the card or the processor, its timing and figures, and the picture published.
  void pass();
  void figures(const FrameRequest& r, bool on_card, uint32_t every, uint32_t growth);

  // The steps of a pass.
  struct BackgroundFrame {
    // Null means that there is no background picture, and the composers blur the camera picture
    // instead.
    std::shared_ptr<const std::vector<uint8_t>> frame;
    uint64_t count = 0;
  };
  // pass() keeps this until the picture is composed, because Composition::change points at its
  // map.
  struct Motion {
    MotionMargins margins;
    uint32_t growth = 0;
    ChangeMap map;
    bool has_map = false;
  };
  // What both composers take.
  struct Composition {
    // A view into the buffer pass() holds. The mask thread shares that buffer, so it must not be
    // written to.
    std::span<const uint8_t> camera;
    uint32_t W = 0, H = 0;
    BackgroundFrame background;
    float strength = 0;
    MotionMargins margins;
    const ChangeMap* change = nullptr;
    TimePoint t_mask{};
  };
  // Blurred makes pass() send the whole picture blurred. NotComposed after the card passes the
  // picture on to the processor; after the processor it drops the picture.
  enum class Picture { Composed, Blurred, NotComposed };
  std::optional<FrameRequest> next_picture(uint64_t& input_counter);
  bool take_settings(BgModelChoice model_choice, BgProcessor& proc);
  void measure_camera_period(uint64_t input_counter, TimePoint now);
  bool take_size(const FrameRequest& r);
  bool output_due(bool on_card, uint32_t& every);
  BackgroundFrame background_frame(const catalog::BgChoice& choice, uint32_t W, uint32_t H, TimePoint t0);
  bool take_mask(uint32_t W, uint32_t H);
  Motion follow_motion(std::span<const uint8_t> camera, uint32_t W, uint32_t H, float mask_age);
  void note_view_time(TimePoint t_mask);
  Picture compose_on_card(const Composition& c, bool accepted);
  Picture compose_on_processor(const Composition& c, bool accepted);
  std::optional<std::string> time_pass(float took, bool on_card, BgProcessor proc);
};

// A picture from the feed or the request slot; none after waiting for one (off while the
// choice is off, so that nothing of an earlier choice stays meanwhile).
std::optional<FrameRequest> Run::next_picture(uint64_t& input_counter) {
  using namespace std::chrono;
  std::optional<FrameRequest> req;
  auto choice = catalog::load_state();
  if (auto feed = w.feed()) {
    // Read before the feed is looked at, so a picture arriving after that look counts as new in
    // the wait below.
    uint64_t seen = env.frame_count();
    input_counter = seen;
    if (choice.active())
      if (auto p = feed->take()) req = FrameRequest{std::move(p->data), p->at, p->width, p->height};
    if (!req) {
      req = w.take_request();
      input_counter = w.request_count();
      if (!req) {
        // The feed is left alone while off: nothing of an earlier choice may stay meanwhile.
        if (!choice.active()) off();
        env.wait_frame(seen, milliseconds(100));
        return std::nullopt;
      }
    }
  } else {
    // Read before the request is taken: a request set in between changes the value, and the wait
    // below returns at once.
    uint32_t v = w.wake.value();
    req = w.take_request();
    input_counter = w.request_count();
    if (!req) {
      if (!choice.active()) off();
      // The time limit lets the saved choice be looked at again even when no picture comes.
      w.wake.wait(v, milliseconds(250));
      return std::nullopt;
    }
  }
  return req;
}

// The settings of this pass: the tuning, the processor chosen (into `proc`) and the card's
// rules, and the thread's priority and a fresh start when the picture moved between card
// and processor; true on the card.
bool Run::take_settings(BgModelChoice model_choice, BgProcessor& proc) {
  // Read on each pass, so changed numbers apply without loading the model again. Before a model is
  // loaded, the chosen kind stands in for the loaded one.
  Tuning current_tuning = env.tuning(model_key ? loaded_landscape : model_choice == BgModelChoice::Landscape);
  tuning = current_tuning;
  proc = env.processor_choice();
  // Comes before the card is looked at, since it may take over a newly opened card or release the
  // present one.
  card_rules(proc);
  bool on_card = card != nullptr;
  if (on_card != gpu_applied) {
    apply_priority(on_card);
    gpu_applied = on_card;
    reset_timing();
    invalidate();
  }
  return on_card;
}

// The camera's period from the pictures counted over about a second, for the mask thread too.
void Run::measure_camera_period(uint64_t input_counter, TimePoint now) {
  using namespace std::chrono;
  if (!rate_window) {
    rate_window = std::pair{input_counter, now};
  } else if (now - rate_window->second >= seconds(1)) {
    float secs = duration<float>(now - rate_window->second).count();
    // The count may come from the feed one time and from the requests another, so a smaller one
    // gives 0 instead of wrapping. Rates below 1 leave the period alone; 25 pictures in 1 s give
    // 40 ms.
    float rate = input_counter > rate_window->first ? float(input_counter - rate_window->first) / secs : 0.0f;
    if (rate >= 1.0f) camera_period = std::clamp(1000.0f / rate, 16.666666f, 200.0f);
    rate_window = std::pair{input_counter, now};
  }
  shared->camera_period_tenths.store(saturate_u32(camera_period * 10.0f));
  shared->busy.store(w.busy.load());
}

// False for a picture too small or short to use; a new size starts the mask afresh.
bool Run::take_size(const FrameRequest& r) {
  const uint32_t W = r.width, H = r.height;
  // Later steps read the full brightness and colour planes, so a short buffer has to be turned
  // away here.
  if (W < 16 || H < 16 || r.data.size() < compose::nv12_size(W, H)) return false;
  if (W != last_w || H != last_h) {
    invalidate();
    last_w = W;
    last_h = H;
  }
  return true;
}

// Whether this picture goes out: the card's or the tuning's divisor and the processor's lowering.
bool Run::output_due(bool on_card, uint32_t& every) {
  uint32_t d = output_divisor(tuning.fps, on_card, w.busy.load(), camera_period);
  // The larger divisor wins; they are not multiplied: 2 from the tuning and 2 from the lowering
  // still let pictures 0, 2 and 4 out.
  every = std::max({d, on_card ? 1u : lowering.factor, 1u});
  uint64_t before = output_counter++;
  return before % every == 0;
}

// The background picture of a catalogue choice at the camera's size, opened again when the
// choice changed (at most once a second); none while it is not there.
Run::BackgroundFrame Run::background_frame(const catalog::BgChoice& choice, uint32_t W, uint32_t H, TimePoint t0) {
  using namespace std::chrono;
  BackgroundFrame out;
  // Other kinds have no background picture; the empty result makes the composers blur the camera
  // picture.
  if (choice.kind != 3) {
    background.reset();
    return out;
  }
  uint64_t gen = catalog::choice_generation();
  // A failed video is noted before the next attempt, so that attempt takes the still picture.
  if (background && background->kind == 1 && background->slot->failed.load() &&
      std::find(failed_videos.begin(), failed_videos.end(), background->id) == failed_videos.end())
    failed_videos.push_back(background->id);
  // A changed generation opens the choice again even when its id and size are the same.
  bool need = !background || background_changed(*background, choice.text, W, H) || background->generation != gen;
  // A poster standing in for a video that was not downloaded yet gives way once the video is here.
  bool awaiting = !need && !background->awaited_video.empty();
  bool attempt = false;
  if ((need || awaiting) && (!last_open || t0 - *last_open >= seconds(1))) {
    // Noted even if the awaited video turns out not to be there, so looking for it is also held to
    // once a second.
    last_open = t0;
    attempt = need || awaited_video_arrived(*background);
  }
  if (attempt) {
    // A video noted as failed is not tried again for as long as this worker runs.
    bool video_ok = std::find(failed_videos.begin(), failed_videos.end(), choice.text) == failed_videos.end();
    auto [opened, kind] = open_background(choice.text, W, H, video_ok);
    // A stand-in whose video was tried gives way to what that try gave, so the try is not repeated.
    bool replace = !background || background_changed(*background, choice.text, W, H) ||
                   background->generation != gen || !background->awaited_video.empty();
    // If opening fails, the present background is kept. It is still not shown for another choice,
    // because the lookup below compares id and size.
    if (opened && (kind == 1 || replace)) {
      background.reset();
      background = std::move(opened);
      mirrored_frame.reset();
    }
  }
  if (background && background->id == choice.text && background->width == W && background->height == H)
    if (auto l = background->slot->latest()) {
      out.count = l->first;
      out.frame = l->second;
    }
  // A frame too short for the size is treated as missing, because the composers read all of it.
  if (out.frame && out.frame->size() < compose::nv12_size(W, H)) out.frame.reset();
  return out;
}

// The mask thread's newest mask when it fits the model loaded now; true when one was taken.
bool Run::take_mask(uint32_t W, uint32_t H) {
  auto m = shared->take_mask();
  if (!m || m->generation != model_generation || m->model_width != model_w || m->model_height != model_h ||
      m->values.size() != size_t(model_w) * model_h)
    return false;
  any_accepted = true;
  // The tracker gets just the brightness plane, the first W x H bytes. It has to read the mask's
  // values here, before they are moved into `newest_mask` below.
  if (m->data && m->data->size() >= compose::nv12_size(W, H))
    tracker.set_reference(std::span(*m->data).first(size_t(W) * H), W, H, m->values, model_w, model_h);
  newest_mask = Accepted{std::move(m->values), model_w, model_h, m->captured, m->sequence};
  return true;
}

// How far the person moved since the mask's picture: the margins the mask is shifted and
// grown by, and the tracker's change map when it is of this size.
Run::Motion Run::follow_motion(std::span<const uint8_t> camera, uint32_t W, uint32_t H, float mask_age) {
  int32_t mx = 0, my = 0, sx = 0, sy = 0;
  float share = 0.0f;
  if ((tuning.alter_verschieben > 0.0f || tuning.alter_wachsen > 0.0f) && tracker.reference &&
      tracker.frame_width == W && tracker.frame_height == H) {
    std::tie(mx, my) = tracker.track(camera.first(size_t(W) * H), W, H);
    // The tuning scales the measured shift: 7 pixels at 0.5 give 3.5, rounded to 4. The unscaled
    // shift still goes into the margins as well.
    sx = round_i32(float(mx) * tuning.alter_verschieben);
    sy = round_i32(float(my) * tuning.alter_verschieben);
    // A soft step from 0 at an amount of 0.015 to 1 at 0.1: an amount of 0.0575 gives s = 0.5 and
    // a share of 0.5.
    float s = std::clamp((tracker.amount - 0.015f) / 0.085f, 0.0f, 1.0f);
    share = s * s * (3.0f - 2.0f * s);
  }
  Motion out;
  out.margins = motion_margin(sx, sy, mx, my, share, mask_age, camera_period, tuning.alter_wachsen,
                              tuning.alter_maximal, W);
  out.growth = std::max({out.margins.margin_left, out.margins.margin_right, out.margins.margin_up,
                         out.margins.margin_down});
  // Before the first mask there is no age or shift to speak of, and the zeros would pull the
  // figures down.
  if (any_accepted) {
    push_limited(ages, mask_age);
    float shift = std::sqrt(float(sx) * float(sx) + float(sy) * float(sy));
    shift_avg = shift_first ? shift : smooth(shift_avg, shift, 0.9f);
    shift_first = false;
    grow_avg = smooth(grow_avg, float(out.growth), 0.9f);
    share_avg = smooth(share_avg, share, 0.9f);
  }
  out.map = ChangeMap{tracker.change, tracker.current.width, tracker.current.height, 8};
  out.has_map = tracker.change_valid && tracker.frame_width == W && tracker.frame_height == H;
  return out;
}

// Covers taking the mask, the motion and preparing the mask for this picture, but not the
// blending: both composers call it just before that.
void Run::note_view_time(TimePoint t_mask) {
  float view = ms(env.clock->now() - t_mask);
  view_avg = view_first ? view : smooth(view_avg, view, 0.9f);
  view_first = false;
}

// The picture composed on the card. Blurred: the card holds no mask yet. NotComposed:
// the card is given up and the processor composes this picture from the same mask.
Run::Picture Run::compose_on_card(const Composition& c, bool accepted) {
  // The card keeps its last mask, so without a new one it can go on as long as it holds one of
  // this size.
  if (!accepted && !card->holds_mask(c.W, c.H)) return Picture::Blurred;
  std::optional<StabilizedMask> stab;
  if (accepted) stab = stabilize_for_gpu(mask, newest_mask->values, model_w, model_h, c.camera, c.W, c.H, tuning);
  // Declared out here, like `stab`, because the inputs point to it until process_frame() returns.
  gpu::StableMask sm;
  if (stab) sm = {stab->values, stab->model_width, stab->model_height};
  gpu::FrameInputs in;
  in.camera = c.camera;
  in.width = c.W;
  in.height = c.H;
  in.mask = stab ? &sm : nullptr;
  if (c.background.frame) {
    if (c.background.frame != card_frame || c.background.count != card_frame_count) {
      card_frame = c.background.frame;
      card_frame_count = c.background.count;
      ++card_frame_id;
    }
    in.background = *c.background.frame;
    in.background_id = card_frame_id;
  }
  in.mirror = tuning.spiegel;
  in.blur = c.strength;
  in.margins = c.margins;
  in.change = c.change;
  in.tuning = &tuning;
  note_view_time(c.t_mask);
  rgba.clear();
  auto r = card->process_frame(in, send, rgba);
  if (r) return Picture::Composed;
  // The processor composes this picture from the same mask, refined afresh.
  auto kept = std::move(newest_mask);
  // Giving up the card also clears `newest_mask`, so the mask is set aside before and put back
  // after for compose_on_processor().
  give_up_card(r.error().text());
  newest_mask = std::move(kept);
  return Picture::NotComposed;
}

// The picture composed on the processor: the mask refined on the camera picture, moved by
// the motion, over the background picture or the blurred camera picture. Blurred: no mask
// fits yet; NotComposed: the conversion for the own view failed.
Run::Picture Run::compose_on_processor(const Composition& c, bool accepted) {
  // Without a new mask the last refined alpha is used again, and the margins account for the
  // movement since.
  if (accepted) {
    mask.update_guided(newest_mask->values, model_w, model_h, c.camera, c.W, c.H, tuning);
    alpha_ready = true;
    mask_valid = true;
  }
  // The size comparison keeps the blend from reading an alpha made for another picture size.
  if (!alpha_ready || mask.alpha.size() != size_t(c.W) * c.H) return Picture::Blurred;
  const std::vector<uint8_t>* alpha = &mask.alpha;
  if (c.margins.any()) {
    // The moved alpha goes into a buffer of its own; the refined one stays unmoved, since the
    // margins are worked out afresh for each picture.
    compose::alpha_view(mask.alpha, c.W, c.H, c.margins, c.change, scratch, view_alpha);
    alpha = &view_alpha;
  }
  note_view_time(c.t_mask);
  // The own view normally shows what is sent. Over a background picture with `spiegel` set it gets
  // a second blend, on the mirrored background, while `send` keeps the unmirrored one.
  const std::vector<uint8_t>* own_src = &send;
  const auto& bg_frame = c.background.frame;
  if (bg_frame) {
    compose::blend(c.camera, *bg_frame, *alpha, c.W, c.H, tuning.lichtsaum_bild, send);
    if (tuning.spiegel) {
      if (mirrored_frame != bg_frame || mirrored_of != c.background.count) {
        compose::mirror_nv12(*bg_frame, c.W, c.H, mirrored);
        mirrored_frame = bg_frame;
        mirrored_of = c.background.count;
      }
      compose::blend(c.camera, mirrored, *alpha, c.W, c.H, tuning.lichtsaum_bild, own);
      own_src = &own;
    }
  } else {
    blur.background(c.camera, *alpha, c.W, c.H, c.strength, blurred);
    compose::blend(c.camera, blurred, *alpha, c.W, c.H, tuning.lichtsaum_blur, send);
  }
  if (!h264::nv12_to_rgba(*own_src, c.W, c.H, c.W, c.H, rgba)) return Picture::NotComposed;
  return Picture::Composed;
}

// The pass's time in the average; on the card 60 passes in a row slower than the frame
// rate give the card up (the reason returned), on the processor the lowering follows it.
std::optional<std::string> Run::time_pass(float took, bool on_card, BgProcessor proc) {
  // Slow average: from 10 ms, a single pass of 30 ms moves it to 11 ms.
  compose_avg = compose_first ? took : 0.95f * compose_avg + 0.05f * took;
  compose_first = false;
  std::optional<std::string> give_up;
  if (on_card) {
    // The frame time allowed comes from the tuning's rate held between 5 and 60: 30 gives 33.3 ms.
    // A single pass within it starts the count again.
    uint32_t r = std::clamp<uint32_t>(tuning.fps < 6 ? 5 : tuning.fps, 5, 60);
    if (took > 1000.0f / float(r)) ++too_slow;
    else too_slow = 0;
    if (too_slow >= 60 && proc != BgProcessor::Cpu) {
      too_slow = 0;
      char b[64];
      std::snprintf(b, sizeof b, "too slow (%.1f ms per frame)", double(compose_avg));
      // Returned and not acted on here, so that pass() can still publish this picture and name the
      // card in its figures.
      give_up = b;
    }
  } else {
    lowering.step(took, camera_period);
  }
  return give_up;
}

// The order matters: the size is checked before anything reads the picture, the model is loaded
// before masks are compared with it, and the mask is taken before the motion is measured against
// its picture.
void Run::pass() {
  uint64_t input_counter = 0;
  std::optional<FrameRequest> req = next_picture(input_counter);
  if (!req) return;

  catalog::BgChoice choice = catalog::load_state();
  // Requests are handed out even while the choice is off; this is where such a picture is dropped.
  if (!choice.active()) return off();
  BgModelChoice model_choice = env.model_choice();
  BgProcessor proc{};
  bool on_card = take_settings(model_choice, proc);
  auto now = env.clock->now();
  measure_camera_period(input_counter, now);
  if (!take_size(*req)) return;
  const uint32_t W = req->width, H = req->height;
  if (!ensure_model(model_choice)) {
    publish_blurred(*req);
    return;
  }

  // The picture goes to the mask thread whether or not this pass puts one out.
  auto data = std::make_shared<const std::vector<uint8_t>>(std::move(req->data));
  // Shared with the mask thread without copying. `req->data` is empty from here on, so the steps
  // below read the picture through `data`.
  shared->hand_picture(MaskPicture{W, H, data, req->captured});
  uint32_t every = 1;
  if (!output_due(on_card, every)) return;

  Composition c;
  c.camera = std::span<const uint8_t>(*data);
  c.W = W;
  c.H = H;
  auto t0 = env.clock->now();
  c.background = background_frame(choice, W, H, t0);
  c.strength = choice.kind == 1 ? tuning.weichzeichnen_leicht : tuning.weichzeichnen_stark;
  // Taken after the background is ready, so that opening a file does not count as view time.
  c.t_mask = env.clock->now();
  const bool accepted = take_mask(W, H);
  // Measured from the start of the pass; 0 while there is no mask.
  const float mask_age = newest_mask ? ms(now - newest_mask->captured) : 0.0f;
  const Motion motion = follow_motion(c.camera, W, H, mask_age);
  c.margins = motion.margins;
  c.change = motion.has_map ? &motion.map : nullptr;

  // On the card when there is one; the processor composes what the card did not.
  Picture picture = card ? compose_on_card(c, accepted) : Picture::NotComposed;
  if (picture == Picture::NotComposed) {
    // From here the pass counts as one of the processor, in its timing and in its figures.
    on_card = false;
    picture = compose_on_processor(c, accepted);
  }
  // The picture's bytes were moved out of the request, so it is put together again from `data`.
  if (picture == Picture::Blurred) return publish_blurred(FrameRequest{*data, req->captured, W, H});
  if (picture == Picture::NotComposed) return;

  std::optional<std::string> give_up = time_pass(ms(env.clock->now() - t0), on_card, proc);
  figures(*req, on_card, on_card ? 1 : every, motion.growth);
  publish(*req);
  // Comes last: giving up clears the mask and the timing, which this pass still needed for its
  // figures.
  if (give_up) give_up_card(*give_up);
}

void Run::figures(const FrameRequest& r, bool on_card, uint32_t every, uint32_t growth) {
  auto now = env.clock->now();
  w.lowered.store(shared->lowered.load());
  if (last_output) {
    float gap = ms(now - *last_output);
    // A gap of 40 ms gives 25 pictures a second. The lower bound of 1 ms avoids dividing by zero
    // and caps the rate at 1000.
    float rate = 1000.0f / std::max(gap, 1.0f);
    out_rate = gaps.empty() && out_rate == 0.0f ? rate : smooth(out_rate, rate, 0.9f);
    push_limited(gaps, gap);
  }
  last_output = now;
  w.compose_cost_tenths.store(saturate_u32(compose_avg * 10.0f));
  EffectStats s;
  if (on_card && card) s.adapter = card->adapter_name();
  s.gpu_error = gpu_failure;
  s.model = model_name;
  s.model_failure = model_failure;
  s.compose_ms = compose_avg;
  s.output_fps = out_rate;
  s.masks_per_s = float(shared->masks_per_second_tenths.load()) / 10.0f;
  s.net_ms = float(shared->net_time_tenths.load()) / 10.0f;
  s.gap_p95_ms = percentile95(gaps);
  s.every = every;
  s.kind = loaded_landscape ? 1 : 0;
  publish_stats(s);
  if (now - last_stats_line >= std::chrono::seconds(10)) {
    last_stats_line = now;
    std::string line = "[backgrounds] " + (s.adapter ? *s.adapter : std::string("processor")) + " " +
                       std::to_string(r.width) + "x" + std::to_string(r.height) + ": compose " +
                       fmt("%.1f", compose_avg) + " ms · out " + fmt("%.1f", out_rate) + " fps (gap p95 " +
                       fmt("%.0f", s.gap_p95_ms) + " ms, every " + std::to_string(every) + ") · camera " +
                       fmt("%.1f", 1000.0 / camera_period) + " fps · mask " + fmt("%.1f", s.masks_per_s) + "/s net " +
                       fmt("%.1f", s.net_ms) + " ms (#" + std::to_string(newest_mask ? newest_mask->sequence : 0) +
                       ") · mask age p95 " + fmt("%.0f", percentile95(ages)) + " ms shift " + fmt("%.1f", shift_avg) +
                       " px grow " + std::to_string(growth) + " px (avg " + fmt("%.1f", grow_avg) + ", moving " +
                       fmt("%.0f", share_avg * 100.0f) + " %) view " + fmt("%.2f", view_avg) + " ms" +
                       (on_card && card ? " · card wait " + fmt("%.1f", card->wait_ms()) + " ms" : std::string()) +
                       (shared->lowered.load() ? " · lowered" : "");
    log(line);
  }
}

// Replaces the way start_worker() makes a worker; empty means the default environment.
std::mutex g_starter_mu;
std::function<std::shared_ptr<Worker>()> g_starter;

std::mutex g_repaint_mu;
std::function<void()> g_repaint;

}  // namespace

void worker_main(Worker& w, WorkerEnv env) {
  // Clock and log are filled in when missing, and an empty card factory counts as no card. The
  // other functions must be set: calling an empty std::function throws.
  if (!env.clock) env.clock = base::system_clock();
  if (!env.log) env.log = [](std::string_view s) { main::debug_log(s); };
  Run run(w, env);
  auto shared = run.shared;
  auto clock = env.clock;
  run.mask_thread = base::spawn_named("bg-mask", [shared, clock] { mask_main(shared, *clock); });
  while (!w.stop.load()) run.pass();
  // Out: no figures, no background, no card; the mask thread ends with its record.
  run.background.reset();
  run.card.reset();
  run.starting.reset();
  // The mask thread has to be told to end before the next line, which joins it; otherwise that
  // join could wait forever.
  shared->request_stop();
  run.mask_thread = {};
  publish_stats(std::nullopt);
  // Joins the threads that open cards. A start still running is waited for, and its result goes
  // nowhere because the receiver is gone.
  run.openers.clear();
}

WorkerEnv default_env() {
  WorkerEnv e;
  e.clock = base::system_clock();
  e.gpu = gpu::default_factory();
  e.model_choice = [] { return bgeffect::model_choice(); };
  e.processor_choice = [] { return bgeffect::processor_choice(); };
  e.server_model = [](BgModelChoice c) { return downloaded_model(c == BgModelChoice::Landscape); };
  e.app_model = [](BgModelChoice c) { return builtin_model(c == BgModelChoice::Landscape); };
  // The identity of the downloaded file, or a fixed name for the bundled one. When a download
  // arrives the text changes, and ensure_model() loads again.
  e.model_identity = [](bool landscape) {
    if (auto f = catalog::model_file(landscape)) return f->first;
    return std::string(landscape ? "bundled-landscape" : "bundled-general");
  };
  e.tuning = [](bool landscape) { return catalog::tuning_for_model(landscape); };
  e.frame_count = [] { return meetcam::frame_count(); };
  e.wait_frame = [](uint64_t seen, std::chrono::nanoseconds limit) { meetcam::wait_frame(seen, limit); };
  e.log = [](std::string_view s) { main::debug_log(s); };
  return e;
}

std::shared_ptr<Worker> start_worker(WorkerEnv env) {
  auto w = std::make_shared<Worker>();
  // The thread gets a plain pointer: a shared one would let the thread keep its own worker alive,
  // and the destructor that stops it would not run.
  Worker* raw = w.get();
  try {
    w->thread = base::spawn_named("bg-effect", [raw, env = std::move(env)]() mutable {
      threadprio::raise_current_thread(threadprio::ThreadClass::Background);
      worker_main(*raw, std::move(env));
    });
  } catch (const std::exception&) {
    // No thread, no results: the users' waits run out.
  }
  return w;
}

std::shared_ptr<Worker> start_worker() {
  std::function<std::shared_ptr<Worker>()> starter;
  {
    std::lock_guard lk(g_starter_mu);
    // Copied under the lock and called after it, so a starter may itself call set_worker_starter()
    // without blocking.
    starter = g_starter;
  }
  return starter ? starter() : start_worker(default_env());
}

void set_worker_starter(std::function<std::shared_ptr<Worker>()> starter) {
  std::lock_guard lk(g_starter_mu);
  g_starter = std::move(starter);
}

// The callback runs with the mutex held, so it must not call request_repaint() or
// register_repaint() itself.
void request_repaint() {
  std::lock_guard lk(g_repaint_mu);
  if (g_repaint) g_repaint();
}

// Waits for a callback still running, so the old one is no longer in use once this returns. An
// empty function switches repainting off.
void register_repaint(std::function<void()> repaint) {
  std::lock_guard lk(g_repaint_mu);
  g_repaint = std::move(repaint);
}

}  // namespace bgeffect
