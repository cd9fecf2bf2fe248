/*
 * Lets several sessions share one screen backend: a registry maps backend kind and monitor to a
 * capture, and each session reads through its own subscriber. Once published, the backend is used
 * only by the holder of the turn, a first-come ticket lock, while the mutex covers the results
 * shared by all. Whoever needs a newer picture grabs it and gives it a sequence number; others
 * pick it up without grabbing. Outside dxgi the picture is copied and the turn released at once;
 * with dxgi the turn is kept while the subscriber reads from the backend. A lost backend is
 * reopened in place, so subscribers stay attached.
 */
#include "media/capture/shared_capture.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "app/logs.hpp"
#include "media/capture/backend.hpp"

namespace capture {

struct RegistryState {
  BackendOpener open;
  LogSink log;
  std::mutex mu;
  // Weak, so the registry keeps no capture alive; the subscribers own it.
  std::map<std::pair<bool, unsigned>, std::weak_ptr<SharedCapture>> entries;
};

struct SharedCapture {
  bool use_dxgi = false;
  unsigned monitor = 0;
  std::shared_ptr<RegistryState> registry;

  // Guards the fields below except the backend. It is not held during a grab, so a reader of the
  // size or cursor need not wait for one.
  std::mutex mu;
  std::condition_variable turn_cv;
  std::deque<HistoryEntry> history;
  std::string name;
  // Id of the subscriber whose turn it is, 0 when nobody's.
  uint64_t turn_holder = 0;
  uint64_t next_ticket = 0;
  uint64_t now_serving = 0;
  // Replaced as a whole and never written in place, so subscribers can go on reading an older
  // picture they still hold.
  std::shared_ptr<const std::vector<uint8_t>> pixels;
  uint64_t sequence = 0;
  // The value of sequence when the backend was last reopened; pictures up to it came from an
  // earlier backend and are no longer handed out.
  uint64_t rebuild_sequence = 0;
  std::pair<uint32_t, uint32_t> size{0, 0};
  std::pair<int32_t, int32_t> origin{0, 0};
  uint64_t subscribers = 0;
  std::pair<uint32_t, uint32_t> pixels_size{0, 0};
  bool pixels_bgra = true;
  CursorState cursor;
  // True for backends other than dxgi: subscribers then read from pixels, otherwise straight from
  // the backend.
  bool copy_mode = true;
  bool lost = false;
  // Touched only by the holder of the turn.
  std::unique_ptr<Capturer> backend;
  std::atomic<uint32_t> wake_word{0};
};

namespace {
// Starts at 1 because 0 in turn_holder means that the turn is free.
std::atomic<uint64_t> g_next_id{1};
}

std::optional<std::vector<DirtyRect>> damage_since(const std::deque<HistoryEntry>& history, uint64_t seen) {
  if (history.empty()) return std::nullopt;
  // The entry right after seen has already been dropped, so the changes are not fully known. With
  // entries 5 to 8, seen 4 gets the rectangles of all four, while seen 3 gets none, as 4 is
  // missing. Seen 8 gets an empty list: nothing changed.
  if (history.front().sequence > seen + 1) return std::nullopt;
  std::vector<DirtyRect> out;
  for (const auto& e : history) {
    if (e.sequence <= seen) continue;
    if (!e.rects) return std::nullopt;
    out.insert(out.end(), e.rects->begin(), e.rects->end());
  }
  return out;
}

// ---- subscriber ----

SharedSubscriber::SharedSubscriber(std::shared_ptr<SharedCapture> capture) : capture_(std::move(capture)) {
  id_ = g_next_id.fetch_add(1);
  uint64_t seq;
  {
    std::lock_guard lock(capture_->mu);
    ++capture_->subscribers;
    seq = capture_->sequence;
  }
  // One behind, so that a running capture hands its current picture at once.
  seen_ = seq == 0 ? 0 : seq - 1;
}

SharedSubscriber::~SharedSubscriber() {
  // Comes first, or the queue would wait forever on a holder that no longer exists.
  release_turn();
  bool last;
  {
    std::lock_guard lock(capture_->mu);
    if (capture_->subscribers > 0) --capture_->subscribers;
    last = capture_->subscribers == 0;
  }
  // The capture's lock is given up before the registry's is taken. open_shared nests them the
  // other way round, registry first, so nesting them here could deadlock.
  if (last) {
    auto reg = capture_->registry;
    std::lock_guard lock(reg->mu);
    auto it = reg->entries.find({capture_->use_dxgi, capture_->monitor});
    if (it != reg->entries.end()) {
      auto live = it->second.lock();
      // The key may by now belong to a newer capture, whose entry must stay.
      if (!live || live == capture_) reg->entries.erase(it);
    }
  }
}

// Tickets serve waiters in order of arrival: the first caller draws 0 and enters at once, the next
// draws 1 and waits until release_turn raises now_serving to 1. Calling it again while holding the
// turn does nothing. The turn belongs to the subscriber and not to the thread, so a thread that
// holds it through one subscriber and asks through another waits forever.
void SharedSubscriber::take_turn() {
  if (holds_turn_) return;
  SharedCapture& c = *capture_;
  std::unique_lock lock(c.mu);
  uint64_t ticket = c.next_ticket++;
  while (c.turn_holder != 0 || c.now_serving != ticket) {
    uint32_t word = c.wake_word.load();
    c.turn_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return c.wake_word.load() != word; });
  }
  c.turn_holder = id_;
  holds_turn_ = true;
}

void SharedSubscriber::release_turn() {
  if (!holds_turn_) return;
  SharedCapture& c = *capture_;
  {
    std::lock_guard lock(c.mu);
    if (c.turn_holder == id_) {
      c.turn_holder = 0;
      ++c.now_serving;
    }
    holds_turn_ = false;
    // Changed under the lock, so a waiter cannot read the old word and then miss the change before
    // it sleeps.
    c.wake_word.fetch_add(1);
  }
  // All are woken because only the one with the next ticket can go on, and notify_one might pick
  // another.
  c.turn_cv.notify_all();
}

// Takes a share of the published picture, not a copy of its bytes. After that the subscriber no
// longer needs the backend, so the turn can go to the next one.
void SharedSubscriber::adopt() {
  {
    std::lock_guard lock(capture_->mu);
    pixels_ = capture_->pixels;
    pixels_size_ = capture_->pixels_size;
    pixels_bgra_ = capture_->pixels_bgra;
  }
  release_turn();
}

bool SharedSubscriber::direct() {
  std::lock_guard lock(capture_->mu);
  return !capture_->copy_mode;
}

GrabOutcome SharedSubscriber::next_frame(uint32_t limit_ms) {
  SharedCapture& c = *capture_;
  take_turn();
  std::unique_lock lock(c.mu);
  // Another subscriber has already grabbed something newer, so it is handed over without a grab.
  // The second test rules out pictures from before a reopening: with both sequences at 7, a
  // subscriber that has seen 5 goes on to grab 8 itself.
  if (seen_ < c.sequence && c.rebuild_sequence < c.sequence) {
    // A subscriber's first picture reports no damage list, meaning everything changed, since it
    // has nothing older to apply the rectangles to.
    damage_ = first_ ? std::nullopt : damage_since(c.history, seen_);
    first_ = false;
    seen_ = c.sequence;
    bool copy = c.copy_mode;
    lock.unlock();
    if (copy) adopt();
    return GrabOutcome::NewFrame;
  }
  if (c.lost) return GrabOutcome::Lost;  // the turn stays held until release_frame
  lock.unlock();

  if (!c.backend) {
    lock.lock();
    c.lost = true;
    return GrabOutcome::Lost;
  }
  Capturer& b = *c.backend;
  // Runs without the mutex, as it may take up to limit_ms; holding the turn is what keeps others
  // off the backend.
  GrabOutcome g = b.next_frame(limit_ms);
  auto size = b.size();
  auto origin = b.origin();
  auto rects = b.damage();
  auto cursor = b.cursor();
  std::shared_ptr<const std::vector<uint8_t>> copy;
  CapturedFrame f;
  // Copied while the turn is held, because the bytes belong to the backend and its next grab may
  // change them.
  if (g == GrabOutcome::NewFrame && b.name() != "dxgi") {
    f = b.frame();
    copy = std::make_shared<const std::vector<uint8_t>>(f.pixels.begin(), f.pixels.end());
  }

  lock.lock();
  c.size = size;
  c.origin = origin;
  c.cursor = cursor;
  if (copy) {
    c.pixels = std::move(copy);
    c.pixels_size = {f.width, f.height};
    c.pixels_bgra = f.bgra;
  }
  switch (g) {
    case GrabOutcome::NewFrame: {
      c.lost = false;
      ++c.sequence;
      // The first picture of a new backend has nothing to be compared with.
      if (c.sequence == c.rebuild_sequence + 1 && c.rebuild_sequence > 0) rects.reset();
      // An entry without rectangles makes damage_since report a full change to everyone who has
      // not yet seen this sequence.
      c.history.push_back({c.sequence, std::move(rects)});
      while (c.history.size() > kHistoryLimit) c.history.pop_front();
      damage_ = first_ ? std::nullopt : damage_since(c.history, seen_);
      first_ = false;
      seen_ = c.sequence;
      break;
    }
    case GrabOutcome::Unchanged:
      c.lost = false;
      break;
    case GrabOutcome::Lost:
      c.lost = true;
      break;
  }
  bool copy_mode = c.copy_mode;
  lock.unlock();
  if (copy_mode) adopt();
  return g;
}

// In copy mode the span points into the subscriber's own share of the picture and lasts until its
// next adopt. Otherwise it points into the backend, so the turn is taken and stays held after the
// return.
CapturedFrame SharedSubscriber::frame() {
  if (!direct()) return CapturedFrame{pixels_ ? std::span<const uint8_t>(*pixels_) : std::span<const uint8_t>(),
                                      pixels_ ? pixels_size_.first : 0, pixels_ ? pixels_size_.second : 0,
                                      pixels_bgra_};
  take_turn();
  if (!capture_->backend) return {};
  return capture_->backend->frame();
}

CapturedFrame SharedSubscriber::raw_frame() {
  if (!direct()) return frame();
  take_turn();
  if (!capture_->backend) return {};
  return capture_->backend->raw_frame();
}

// With dxgi the backend is asked directly, which may mean waiting for the turn and then keeping
// it. Without a backend the last published size is the answer.
std::pair<uint32_t, uint32_t> SharedSubscriber::size() {
  if (direct()) {
    take_turn();
    if (capture_->backend) return capture_->backend->size();
  }
  std::lock_guard lock(capture_->mu);
  return capture_->size;
}

std::pair<int32_t, int32_t> SharedSubscriber::origin() {
  if (direct()) {
    take_turn();
    if (capture_->backend) return capture_->backend->origin();
  }
  std::lock_guard lock(capture_->mu);
  return capture_->origin;
}

CursorState SharedSubscriber::cursor() {
  if (direct()) {
    take_turn();
    return capture_->backend ? capture_->backend->cursor() : CursorState{};
  }
  std::lock_guard lock(capture_->mu);
  return capture_->cursor;
}

std::string SharedSubscriber::name() {
  std::lock_guard lock(capture_->mu);
  return capture_->name;
}

// Scaling needs the backend itself, so copy mode answers none and the caller has to work from
// frame().
std::optional<std::vector<uint8_t>> SharedSubscriber::scaled_frame(uint32_t w, uint32_t h, bool nv12) {
  if (!direct()) return std::nullopt;
  take_turn();
  return capture_->backend ? capture_->backend->scaled_frame(w, h, nv12) : std::nullopt;
}

std::optional<std::vector<uint8_t>> SharedSubscriber::scaled_region(uint32_t w, uint32_t h, bool nv12, RegionF r) {
  if (!direct()) return std::nullopt;
  take_turn();
  return capture_->backend ? capture_->backend->scaled_region(w, h, nv12, r) : std::nullopt;
}

bool SharedSubscriber::has_gpu_frames() {
  if (!direct()) return false;
  take_turn();
  return capture_->backend && capture_->backend->has_gpu_frames();
}

std::optional<GpuTexture> SharedSubscriber::gpu_texture(uint32_t w, uint32_t h) {
  if (!direct()) return std::nullopt;
  take_turn();
  return capture_->backend ? capture_->backend->gpu_texture(w, h) : std::nullopt;
}

// ---- registry ----

SharedRegistry::SharedRegistry(BackendOpener open, LogSink log) : state_(std::make_shared<RegistryState>()) {
  state_->open = std::move(open);
  state_->log = std::move(log);
}

SharedRegistry& SharedRegistry::global() {
  // Never deleted, so subscribers that are destroyed late during program exit still find the
  // registry.
  static SharedRegistry* r = new SharedRegistry([](bool d, unsigned m) { return open_backend(d, m); },
                                                [](std::string_view s) { main::capture_log(s); });
  return *r;
}

// Null both for an unknown key and for an entry whose capture has already died.
std::shared_ptr<SharedCapture> SharedRegistry::lookup(bool use_dxgi, unsigned monitor) {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find({use_dxgi, monitor});
  return it == state_->entries.end() ? nullptr : it->second.lock();
}

std::unique_ptr<SharedSubscriber> SharedRegistry::subscribe(const std::shared_ptr<SharedCapture>& c) {
  return std::unique_ptr<SharedSubscriber>(new SharedSubscriber(c));
}

size_t SharedRegistry::live_count() {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  for (auto& [k, w] : state_->entries) n += !w.expired();
  return n;
}

size_t SharedRegistry::subscribers(bool use_dxgi, unsigned monitor) {
  auto live = lookup(use_dxgi, monitor);
  if (!live) return 0;
  std::lock_guard lock(live->mu);
  return size_t(live->subscribers);
}

std::unique_ptr<Capturer> SharedRegistry::open_shared(bool use_dxgi, unsigned monitor) {
  // With the switch set, the caller gets a backend of its own that the registry knows nothing
  // about.
  if (env_switch("VN_NOCAPSHARE")) return state_->open(use_dxgi, monitor);
  if (auto live = lookup(use_dxgi, monitor)) {
    auto sub = subscribe(live);
    bool lost;
    {
      std::lock_guard lock(live->mu);
      lost = live->lost;
    }
    if (lost) {
      sub->take_turn();
      {
        std::lock_guard lock(live->mu);
        lost = live->lost;
      }
      // Lost is read again once the turn is held, as another session may have reopened the backend
      // during the wait.
      if (lost) reopen_backend(*live, use_dxgi, monitor, "after loss");
      sub->release_turn();
      std::lock_guard lock(live->mu);
      lost = live->lost;
    }
    if (lost) return nullptr;
    return sub;
  }
  // Held from the second lookup until the entry is stored, so two callers cannot both open a
  // backend for the same screen. Other lookups wait while the backend opens.
  std::lock_guard lock(state_->mu);
  auto key = std::make_pair(use_dxgi, monitor);
  if (auto it = state_->entries.find(key); it != state_->entries.end())
    if (auto live = it->second.lock()) return subscribe(live);
  auto backend = state_->open(use_dxgi, monitor);
  if (!backend) return nullptr;
  auto c = std::make_shared<SharedCapture>();
  c->use_dxgi = use_dxgi;
  c->monitor = monitor;
  c->registry = state_;
  c->name = backend->name();
  c->size = backend->size();
  c->origin = backend->origin();
  c->cursor = backend->cursor();
  c->copy_mode = c->name != "dxgi";
  c->backend = std::move(backend);
  state_->entries[key] = c;
  return subscribe(c);
}

// None when nobody shares this screen, otherwise whether the capture works afterwards. The
// temporary subscriber is there to queue for the turn, so the caller must not hold the turn
// through a subscriber of its own.
std::optional<bool> SharedRegistry::rebuild_shared(bool use_dxgi, unsigned monitor, std::string_view reason,
                                                   bool only_if_lost) {
  auto live = lookup(use_dxgi, monitor);
  if (!live) return std::nullopt;
  auto tmp = subscribe(live);
  auto is_lost = [&] {
    std::lock_guard lock(live->mu);
    return live->lost;
  };
  // Checked before queuing too, so that a working capture is not held up when only a lost one
  // should be rebuilt.
  if (!only_if_lost || is_lost()) {
    tmp->take_turn();
    // Another session may have rebuilt while we waited for the turn.
    if (!only_if_lost || is_lost()) reopen_backend(*live, use_dxgi, monitor, reason);
  }
  tmp->release_turn();
  bool lost = is_lost();
  tmp.reset();
  return !lost;
}

// The caller must hold the turn, since the backend is replaced outside the mutex. On failure the
// capture stays registered without a backend and marked lost, so a later call can try again.
void SharedRegistry::reopen_backend(SharedCapture& c, bool use_dxgi, unsigned monitor, std::string_view reason) {
  // The old backend goes first, so the two never hold the screen's resources at the same time.
  c.backend.reset();
  c.backend = state_->open(use_dxgi, monitor);
  std::lock_guard lock(c.mu);
  if (c.backend) {
    c.size = c.backend->size();
    c.origin = c.backend->origin();
    c.name = c.backend->name();
    c.copy_mode = c.name != "dxgi";
    c.pixels.reset();
    c.lost = false;
    // Old rectangles describe changes between pictures of the former backend. With the history
    // empty, a subscriber that is behind gets a full change with the next picture.
    c.history.clear();
    c.rebuild_sequence = c.sequence;
  } else {
    c.lost = true;
  }
  state_->log("shared capture of screen " + std::to_string(monitor) + " rebuilt " + std::string(reason) + " (" +
              std::to_string(c.subscribers) + " sessions, ok=" + (c.backend ? "true" : "false") + ")");
}

std::unique_ptr<Capturer> open_shared(bool use_dxgi, unsigned monitor) {
  return SharedRegistry::global().open_shared(use_dxgi, monitor);
}

std::optional<bool> rebuild_shared(bool use_dxgi, unsigned monitor, std::string_view reason, bool only_if_lost) {
  return SharedRegistry::global().rebuild_shared(use_dxgi, monitor, reason, only_if_lost);
}

size_t shared_subscribers(bool use_dxgi, unsigned monitor) {
  return SharedRegistry::global().subscribers(use_dxgi, monitor);
}

}  // namespace capture
