// The audio device layer over PulseAudio: one threaded main loop and context per
// layer; every stream callback runs on the main-loop thread.
#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/audio_device.hpp"
#include "platform/audio_pulse.hpp"
#include "platform/thread_sched.hpp"

namespace audiodev {

namespace {

constexpr int kCallbackNice = -10;  // the audio threads' level

// Counts from a clock that setting the wall time does not move, so stream stamps and the pause
// before asking a silent server again cannot jump. 12 s and 500,000,000 ns give 12.5.
double mono_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Picks a layer format wide enough for the device's own: A-law, mu-law and 16-bit become I16, the
// 24-bit kinds I32. Byte order is dropped because to_pa asks for native order and the server
// converts.
std::optional<SampleFormat> from_pa(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    default: return std::nullopt;
  }
}

// Only four of the ten layer formats have a PulseAudio counterpart here; build() turns the others
// away, U16 for instance, before it connects.
std::optional<pa_sample_format_t> to_pa(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

}  // namespace

std::string pulse_error_text(int code) { return pa_strerror(code); }

// How long any call waits for the sound server's answer: a server that takes the
// connection but never answers must not hang whoever asks for audio.
constexpr pa_usec_t kAnswerLimit = 5 * PA_USEC_PER_SEC;
constexpr const char* kNoAnswer = "no answer from the sound server within 5 s";
// A server that did not answer is not asked again sooner than this.
constexpr double kAskAgainAfter = 10;

// Main loop, context and the blocking helpers the layer and the module calls share.
struct PulseCore {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  // Lets one caller connect at a time. The loop lock cannot do this, because waiting on the loop
  // gives it up.
  std::mutex connect_mutex;
  std::string server;  // PULSE_SERVER at the time of the connection
  bool timed_out = false;  // the last wait ended at its limit (under the loop lock)
  // A connect that got no answer, and when: within kAskAgainAfter every caller (and every
  // one that waited for that attempt) gets its error at once instead of waiting again.
  std::optional<std::pair<double, std::string>> unanswered;

  // The loop thread is stopped first, without the lock held, so no callback can run while the
  // context goes. The loop is freed last because the context was built on its API.
  ~PulseCore() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  static void on_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseCore*>(self)->loop, 0);
  }

  // Waits on the loop (its lock held) until `ready` holds or the answer limit passes;
  // false at the limit.
  template <class Ready>
  bool wait_until(Ready ready) {
    // The timer wakes the same condition as the server's answers. A wake-up may be meant for
    // another waiter, so the loop tests both ready and the flag before it sleeps again.
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } timer{loop};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    timeval at{};
    pa_timeval_add(pa_gettimeofday(&at), kAnswerLimit);
    pa_time_event* ev = api->time_new(
        api, &at,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* p) {
          auto* t = static_cast<Timer*>(p);
          t->fired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!ready() && !timer.fired) pa_threaded_mainloop_wait(loop);
    // The event points at a timer on this stack frame, so it must be gone before the return.
    if (ev) api->time_free(ev);
    // Tested once more so that an answer arriving together with the timer still counts.
    const bool ok = ready();
    timed_out = !ok;
    return ok;
  }

  // Why the last call failed: its wait's limit, else the context's error (under the loop lock).
  std::string why() const {
    if (timed_out) return kNoAnswer;
    return ctx ? pa_strerror(pa_context_errno(ctx)) : "not connected";
  }

  // Connects (again) when there is no working context. Caller must not hold the loop lock.
  Status ensure() {
    std::lock_guard g(connect_mutex);
    if (!loop) {
      loop = pa_threaded_mainloop_new();
      if (!loop || pa_threaded_mainloop_start(loop) < 0) return base::fail("PulseAudio main loop not started");
      pa_threaded_mainloop_set_name(loop, "od-pulse");
    }
    pa_threaded_mainloop_lock(loop);
    // A process that points PULSE_SERVER elsewhere (tests with a second daemon) gets a new connection.
    const char* env = std::getenv("PULSE_SERVER");
    std::string want = env ? env : "";
    if (ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY && want == server) {
      pa_threaded_mainloop_unlock(loop);
      return base::ok();
    }
    // Only a silent server leaves this mark; a refused connection is tried afresh on the next
    // call. If a wait ended at second 100, a caller at 104 gets the stored error and one at 110
    // connects again. Another PULSE_SERVER value skips the pause.
    if (unanswered && want == server && mono_seconds() - unanswered->first < kAskAgainAfter) {
      pa_threaded_mainloop_unlock(loop);
      return base::fail(unanswered->second);
    }
    unanswered.reset();
    server = want;
    // A context that has failed or been closed cannot be connected again, so a new one is made.
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
      ctx = nullptr;
    }
    ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "ondara");
    pa_context_set_state_callback(ctx, &PulseCore::on_state, this);
    // Without autospawn libpulse starts no daemon of its own when none is running. If this fails
    // at once the context stays, but it is not ready, so the next call replaces it.
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      std::string e = pa_strerror(pa_context_errno(ctx));
      pa_threaded_mainloop_unlock(loop);
      return base::fail("PulseAudio connect failed: " + e);
    }
    const bool settled = wait_until([&] {
      auto st = pa_context_get_state(ctx);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!settled || pa_context_get_state(ctx) != PA_CONTEXT_READY) {
      std::string e = settled ? pa_strerror(pa_context_errno(ctx)) : kNoAnswer;
      // The next call starts afresh.
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
      ctx = nullptr;
      if (!settled) unanswered.emplace(mono_seconds(), "PulseAudio connect failed: " + e);
      pa_threaded_mainloop_unlock(loop);
      return base::fail("PulseAudio connect failed: " + e);
    }
    pa_threaded_mainloop_unlock(loop);
    return base::ok();
  }

  // Runs an operation under the loop lock and waits for it (at most the answer limit);
  // `done` must be set by its callback, which a cancelled operation no longer calls.
  template <class Start>
  bool wait_op(Start start, const bool& done) {
    // Cleared first, or a start that returns no operation would be explained by why() with an
    // earlier wait's limit.
    timed_out = false;
    pa_operation* op = start();
    if (!op) return false;
    // An operation can end without its callback, as when the connection drops, so its state is
    // watched beside done. Past the limit it is cancelled, because its callback would write into
    // the caller's stack frame.
    if (!wait_until([&] { return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; }))
      pa_operation_cancel(op);
    pa_operation_unref(op);
    // True means only that the callback ran; whether the server agreed is in what the callback
    // stored.
    return done;
  }
};

namespace {

// Filled by on_device on the loop thread while list() waits. Entry i of out and entry i of cfgs
// describe the same device.
struct ListState {
  PulseCore* core;
  std::vector<Device> out;
  std::vector<StreamConfig> cfgs;
  bool done = false;
};

// Takes the loop lock unless it is already running on the loop's thread, which holds it during
// callbacks and may not lock it again. Operations that wait for an answer must still come from
// another thread.
struct Lock {
  pa_threaded_mainloop* loop;
  bool held;
  explicit Lock(pa_threaded_mainloop* l) : loop(l), held(!pa_threaded_mainloop_in_thread(l)) {
    if (held) pa_threaded_mainloop_lock(loop);
  }
  ~Lock() {
    if (held) pa_threaded_mainloop_unlock(loop);
  }
};

}  // namespace

namespace {

// One stream on the shared connection. connect() must succeed before play(); the callbacks get a
// bare pointer to this object, which therefore may not move.
class PulseStream final : public Stream {
 public:
  PulseStream(std::shared_ptr<PulseCore> core, Direction dir, size_t frame_bytes, InputCallback in,
              OutputCallback out, ErrorCallback err)
      : core_(std::move(core)), dir_(dir), frame_bytes_(frame_bytes), in_(std::move(in)), out_(std::move(out)),
        err_(std::move(err)) {}

  // The lock waits out a running callback. The callbacks are detached before the disconnect, so
  // ending a stream on purpose does not reach the error callback as a lost device. After a failed
  // connect(), s_ may be null or not ready.
  ~PulseStream() override {
    Lock l(core_->loop);
    if (s_) {
      pa_stream_set_state_callback(s_, nullptr, nullptr);
      pa_stream_set_read_callback(s_, nullptr, nullptr);
      pa_stream_set_write_callback(s_, nullptr, nullptr);
      pa_stream_disconnect(s_);
      pa_stream_unref(s_);
    }
  }

  Result<void> connect(const Device& dev, const pa_sample_spec& ss, const pa_channel_map& map,
                       const StreamOptions& opts) {
    Lock l(core_->loop);
    s_ = pa_stream_new(core_->ctx, dir_ == Direction::Input ? "ondara-in" : "ondara-out", &ss, &map);
    if (!s_) return base::fail(std::string("stream not created: ") + pa_strerror(pa_context_errno(core_->ctx)));
    pa_stream_set_state_callback(s_, &PulseStream::on_state, this);
    // Corked means that no sound flows until play(). The two timing flags let libpulse estimate
    // the latency locally, so latency_s can be read in a callback without a round trip.
    auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                   PA_STREAM_AUTO_TIMING_UPDATE);
    // A stream that may not move is ended by the server when its device goes, and on_state reports
    // that.
    if (!opts.movable) flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
    // About 10-ms fragments instead of PulseAudio's two-second default.
    const uint32_t ten_ms = uint32_t(pa_usec_to_bytes(10'000, &ss));
    // For 48000 Hz mono F32, 10 ms is 480 frames of 4 bytes, 1920 bytes: playback then targets
    // 15360 and asks in steps of 3840. Fields set to uint32_t(-1) are left to the server.
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    int rc;
    if (dir_ == Direction::Input) {
      attr.fragsize = ten_ms;
      attr.tlength = attr.minreq = uint32_t(-1);
      pa_stream_set_read_callback(s_, &PulseStream::on_read, this);
      rc = pa_stream_connect_record(s_, dev.id.c_str(), &attr, flags);
    } else {
      // 20-ms requests against an 80-ms target, of which the server keeps 60 ms queued
      // (the rest is the sink's latency, 20 ms): a callback that a busy machine holds back
      // still finds sound queued. With 60 ms and 10-ms requests the server kept 40, and a
      // callback 64 ms after the one before let the speaker run dry. A larger target
      // with the same requests would raise the sink's latency, and the requests with it.
      attr.tlength = 8 * ten_ms;
      attr.minreq = 2 * ten_ms;
      attr.fragsize = uint32_t(-1);
      pa_stream_set_write_callback(s_, &PulseStream::on_write, this);
      rc = pa_stream_connect_playback(s_, dev.id.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return base::fail(std::string("stream connect failed: ") + pa_strerror(pa_context_errno(core_->ctx)));
    const bool settled = core_->wait_until([&] {
      auto st = pa_stream_get_state(s_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) return base::fail(std::string("stream connect failed: ") + kNoAnswer);
    if (pa_stream_get_state(s_) != PA_STREAM_READY)
      return base::fail(std::string("stream connect failed: ") + pa_strerror(pa_context_errno(core_->ctx)));
    // Set only now, so a failure while connecting is returned from here and not also sent to the
    // error callback.
    ready_ = true;
    return base::ok();
  }

  // Uncorks the stream and waits for the server's word, so success means that it accepted the
  // start.
  Status play() override {
    Lock l(core_->loop);
    if (!s_ || pa_stream_get_state(s_) != PA_STREAM_READY) return base::fail("stream not ready");
    struct Ctx {
      PulseCore* core;
      bool done = false;
      int ok = 0;
    } c{core_.get()};
    bool started = core_->wait_op(
        [&] {
          return pa_stream_cork(
              s_, 0,
              [](pa_stream*, int ok, void* p) {
                auto* cc = static_cast<Ctx*>(p);
                cc->ok = ok;
                cc->done = true;
                pa_threaded_mainloop_signal(cc->core->loop, 0);
              },
              &c);
        },
        c.done);
    if (!started || !c.ok)
      return base::fail(std::string("stream start failed: ") + core_->why());
    return base::ok();
  }

  // Known once the server has created the stream; pulsectl::move_sink_input and sink_of take this
  // index for an output stream.
  std::optional<uint32_t> handle() const override {
    Lock l(core_->loop);
    if (!s_) return std::nullopt;
    uint32_t idx = pa_stream_get_index(s_);
    if (idx == PA_INVALID_INDEX) return std::nullopt;
    return idx;
  }

 private:
  static void on_state(pa_stream* s, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    auto st = pa_stream_get_state(s);
    // Reports once, and only for a stream that had become ready. A killed stream, a missing entity
    // or a plain termination count as a lost device; any other code goes out as a backend error
    // with PulseAudio's text.
    if (self->ready_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !self->reported_) {
      self->reported_ = true;
      int code = pa_context_errno(pa_stream_get_context(s));
      StreamError e;
      if (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY || st == PA_STREAM_TERMINATED)
        e.kind = StreamError::Kind::DeviceNotAvailable;
      else
        e.description = pa_strerror(code);
      if (self->err_) self->err_(e);
    }
    pa_threaded_mainloop_signal(self->core_->loop, 0);
  }

  // Microseconds become seconds, so 20000 gives 0.02. Size and sign come apart and are joined
  // here; before any timing has arrived the call fails and counts as 0.
  double latency_s(pa_stream* s) {
    pa_usec_t lat = 0;
    int neg = 0;
    if (pa_stream_get_latency(s, &lat, &neg) < 0) return 0;
    return neg ? -double(lat) / 1e6 : double(lat) / 1e6;
  }

  static void on_read(pa_stream* s, size_t, void* p) {
    audio_priority();
    auto* self = static_cast<PulseStream*>(p);
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      // Null data with a length is a gap in the recording: the input callback is not called, but
      // the gap must still be dropped or peek would return it again.
      if (data) {
        double now = mono_seconds();
        StreamTime t{now, now - self->latency_s(s)};
        if (self->in_) self->in_(std::span(static_cast<const std::byte*>(data), n), t);
      }
      pa_stream_drop(s);
    }
  }

  // The sound server's callbacks run on libpulse's thread: at audio priority, like the
  // engine's own threads, so other work on the machine does not make them late.
  static void audio_priority() {
    thread_local bool raised = false;
    if (raised) return;
    raised = true;
    (void)platform::set_thread_level(platform::current_tid(), kCallbackNice);
  }

  static void on_write(pa_stream* s, size_t nbytes, void* p) {
    audio_priority();
    auto* self = static_cast<PulseStream*>(p);
    // Only whole frames may be written: with 8-byte frames a request for 1001 bytes becomes 1000.
    nbytes -= nbytes % self->frame_bytes_;
    if (nbytes == 0) return;
    void* buf = nullptr;
    size_t n = nbytes;
    if (pa_stream_begin_write(s, &buf, &n) < 0 || !buf) return;
    // The size granted by pa_stream_begin_write may differ from the one asked for, so it is cut to
    // whole frames again.
    n -= n % self->frame_bytes_;
    // Whatever the callback leaves unwritten goes out as zeros, not as old buffer contents.
    std::memset(buf, 0, n);
    double now = mono_seconds();
    // New sound plays after what is queued, so latency is added here where on_read subtracts it:
    // at 100.00 with 0.06 of latency, io is 100.06.
    StreamTime t{now, now + self->latency_s(s)};
    if (self->out_) self->out_(std::span(static_cast<std::byte*>(buf), n), t);
    pa_stream_write(s, buf, n, nullptr, 0, PA_SEEK_RELATIVE);
  }

  // Keeps the loop alive for as long as a stream exists, even if the layer is gone.
  std::shared_ptr<PulseCore> core_;
  Direction dir_;
  size_t frame_bytes_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback err_;
  pa_stream* s_ = nullptr;
  bool ready_ = false;
  bool reported_ = false;
};

class PulseLayer final : public Layer {
 public:
  explicit PulseLayer(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {}

  Result<std::vector<Device>> devices(Direction d) override {
    auto st = list(d);
    if (!st) return std::unexpected(st.error());
    return std::move(st->out);
  }

  // Asks the server for its default names, then finds the one wanted in a fresh device list. A
  // name that is not in the list gives an empty result, not an error.
  Result<std::optional<Device>> default_device(Direction d) override {
    if (auto ok = core_->ensure(); !ok) return std::unexpected(ok.error());
    struct S {
      PulseCore* core;
      std::string name;
      bool done = false;
    } s{core_.get(), {}};
    std::string why;
    {
      // The scope ends before devices() is called, because that runs ensure(), which must not be
      // entered with the loop lock held.
      Lock l(core_->loop);
      core_->wait_op(
          [&] {
            return pa_context_get_server_info(
                core_->ctx,
                [](pa_context*, const pa_server_info* i, void* p) {
                  auto* ss = static_cast<S*>(p);
                  if (i) {
                    // Both names travel in one string, cut later at the newline: input takes the
                    // front and output the rest. A missing newline means that no information came.
                    const char* n = nullptr;
                    n = i->default_source_name;
                    ss->name = n ? n : "";
                    ss->name += '\n';
                    ss->name += i->default_sink_name ? i->default_sink_name : "";
                  }
                  ss->done = true;
                  pa_threaded_mainloop_signal(ss->core->loop, 0);
                },
                &s);
          },
          s.done);
      if (!s.done) why = core_->why();
    }
    auto nl = s.name.find('\n');
    if (!s.done || nl == std::string::npos) return base::fail("server information failed: " + why);
    std::string want = d == Direction::Input ? s.name.substr(0, nl) : s.name.substr(nl + 1);
    auto all = devices(d);
    if (!all) return std::unexpected(all.error());
    for (auto& dev : *all)
      if (dev.id == want) return std::optional<Device>(dev);
    return std::optional<Device>();
  }

  Result<StreamConfig> default_config(const Device& dev) override {
    auto st = list(dev.direction);
    if (!st) return std::unexpected(st.error());
    for (size_t i = 0; i < st->out.size(); ++i)
      if (st->out[i].id == dev.id) {
        // Zero channels is on_device's mark for a format from_pa does not know.
        if (st->cfgs[i].channels == 0) return base::fail("the device's sample format is not known");
        return st->cfgs[i];
      }
    return base::fail(StreamError{StreamError::Kind::DeviceNotAvailable, {}}.text());
  }

  Result<std::unique_ptr<Stream>> build_input(const Device& dev, const StreamConfig& cfg, InputCallback data,
                                              ErrorCallback error, StreamOptions opts) override {
    return build(dev, cfg, std::move(data), {}, std::move(error), opts);
  }
  Result<std::unique_ptr<Stream>> build_output(const Device& dev, const StreamConfig& cfg, OutputCallback data,
                                               ErrorCallback error, StreamOptions opts) override {
    return build(dev, cfg, {}, std::move(data), std::move(error), opts);
  }

 private:
  Result<std::unique_ptr<Stream>> build(const Device& dev, const StreamConfig& cfg, InputCallback in,
                                        OutputCallback out, ErrorCallback err, const StreamOptions& opts) {
    auto f = to_pa(cfg.format);
    if (!f) return base::fail("sample format " + std::string(format_name(cfg.format)) + " not supported by PulseAudio");
    // Checked before any connection is made; the channel limit also keeps the cast to uint8_t
    // below from losing bits.
    if (cfg.channels == 0 || cfg.channels > PA_CHANNELS_MAX || cfg.rate == 0 || cfg.rate > PA_RATE_MAX)
      return base::fail("stream configuration not supported (" + std::to_string(cfg.rate) + " Hz, " + std::to_string(cfg.channels) + " channels)");
    if (auto ok = core_->ensure(); !ok) return std::unexpected(ok.error());
    pa_sample_spec ss{*f, cfg.rate, uint8_t(cfg.channels)};
    pa_channel_map map;
    // Unusual channel counts have no default map; the second call fills in auxiliary channels
    // instead of failing.
    if (!pa_channel_map_init_auto(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT))
      pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_AUX);
    auto s = std::make_unique<PulseStream>(core_, dev.direction, pa_frame_size(&ss), std::move(in), std::move(out),
                                           std::move(err));
    if (auto ok = s->connect(dev, ss, map, opts); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<Stream>(std::move(s));
  }

  // One device of a source or sink list; the list ends with eol set.
  template <class Info, Direction D>
  static void on_device(pa_context*, const Info* i, int eol, void* p) {
    auto* ls = static_cast<ListState*>(p);
    // The closing call carries no device, so eol is tested before i is read.
    if (eol) {
      ls->done = true;
      pa_threaded_mainloop_signal(ls->core->loop, 0);
      return;
    }
    Device dev{i->name ? i->name : "", std::nullopt, D};
    if (i->description) dev.name = i->description;
    auto f = from_pa(i->sample_spec.format);
    ls->out.push_back(std::move(dev));
    // A 48000 Hz stereo S24LE device is stored as 48000, 2, I32; with an unknown format it would
    // be 48000, 0, I16.
    ls->cfgs.push_back(
        StreamConfig{i->sample_spec.rate, uint16_t(f ? i->sample_spec.channels : 0), f.value_or(SampleFormat::I16)});
  }

  Result<ListState> list(Direction d) {
    if (auto ok = core_->ensure(); !ok) return std::unexpected(ok.error());
    ListState s{core_.get(), {}, {}};
    Lock l(core_->loop);
    bool ok = core_->wait_op(
        [&] {
          return d == Direction::Input
                     ? pa_context_get_source_info_list(core_->ctx, &on_device<pa_source_info, Direction::Input>, &s)
                     : pa_context_get_sink_info_list(core_->ctx, &on_device<pa_sink_info, Direction::Output>, &s);
        },
        s.done);
    if (!ok) return base::fail("device list failed: " + core_->why());
    return s;
  }

  std::shared_ptr<PulseCore> core_;
};

}  // namespace

// Shared by each layer, each stream and the pulsectl calls; a stream's own reference can outlive
// this static.
std::shared_ptr<PulseCore> pulse_core() {
  static std::shared_ptr<PulseCore> core = std::make_shared<PulseCore>();
  return core;
}

std::shared_ptr<Layer> make_pulse_layer() { return std::make_shared<PulseLayer>(pulse_core()); }

}  // namespace audiodev

namespace pulsectl {

using audiodev::PulseCore;

namespace {

struct OpState {
  explicit OpState(PulseCore* c) : core(c) {}
  PulseCore* core;
  bool done = false;
  int ok = 0;
  uint32_t index = PA_INVALID_INDEX;
  std::string text;
};

void signal_success(pa_context*, int success, void* p) {
  auto* s = static_cast<OpState*>(p);
  s->ok = success;
  s->done = true;
  pa_threaded_mainloop_signal(s->core->loop, 0);
}

// An info query's callback runs once per entry, then once with eol set.
bool list_ended(OpState& s, int eol) {
  if (!eol) return false;
  s.done = true;
  pa_threaded_mainloop_signal(s.core->loop, 0);
  return true;
}

// Must be called under the loop lock, after a failed call. It does not return 0, which
// unload_module and move_sink_input use for success: with no error set it gives PA_ERR_UNKNOWN.
int error_code(PulseCore& core) {
  if (core.timed_out) return PA_ERR_TIMEOUT;
  int e = pa_context_errno(core.ctx);
  return e ? e : PA_ERR_UNKNOWN;
}

}  // namespace

// Returns the index of the new module, which unload_module needs later, or an error code. Here and
// in the functions below ensure() comes before the lock, since it takes the lock itself.
std::expected<uint32_t, int> load_module(const std::string& name, const std::string& args) {
  auto core = audiodev::pulse_core();
  if (!core->ensure()) return std::unexpected(kNotConnected);
  OpState s{core.get()};
  audiodev::Lock l(core->loop);
  bool done = core->wait_op(
      [&] {
        return pa_context_load_module(
            core->ctx, name.c_str(), args.c_str(),
            [](pa_context*, uint32_t idx, void* p) {
              auto* st = static_cast<OpState*>(p);
              st->index = idx;
              st->done = true;
              pa_threaded_mainloop_signal(st->core->loop, 0);
            },
            &s);
      },
      s.done);
  if (!done || s.index == PA_INVALID_INDEX) return std::unexpected(error_code(*core));
  return s.index;
}

int unload_module(uint32_t index) {
  auto core = audiodev::pulse_core();
  if (!core->ensure()) return kNotConnected;
  OpState s{core.get()};
  audiodev::Lock l(core->loop);
  bool done = core->wait_op([&] { return pa_context_unload_module(core->ctx, index, &signal_success, &s); }, s.done);
  return done && s.ok ? 0 : error_code(*core);
}

// Works by the index from Stream::handle(). The stream must have been built with movable set, as
// the server refuses to move the others.
int move_sink_input(uint32_t stream, const std::string& sink) {
  auto core = audiodev::pulse_core();
  if (!core->ensure()) return kNotConnected;
  OpState s{core.get()};
  audiodev::Lock l(core->loop);
  bool done = core->wait_op(
      [&] { return pa_context_move_sink_input_by_name(core->ctx, stream, sink.c_str(), &signal_success, &s); }, s.done);
  return done && s.ok ? 0 : error_code(*core);
}

// Takes two questions: the stream's entry gives the sink's index, and the sink's entry gives its
// name. If the stream moves in between, the name is that of the sink it had at the first question.
std::expected<std::string, int> sink_of(uint32_t stream) {
  auto core = audiodev::pulse_core();
  if (!core->ensure()) return std::unexpected(kNotConnected);
  OpState s{core.get()};
  audiodev::Lock l(core->loop);
  bool done = core->wait_op(
      [&] {
        return pa_context_get_sink_input_info(
            core->ctx, stream,
            [](pa_context*, const pa_sink_input_info* i, int eol, void* p) {
              auto* st = static_cast<OpState*>(p);
              if (list_ended(*st, eol)) return;
              st->index = i->sink;
            },
            &s);
      },
      s.done);
  if (!done || s.index == PA_INVALID_INDEX) return std::unexpected(error_code(*core));
  uint32_t sink_index = s.index;
  // A fresh state, since done is already true in s and the second wait would end at once.
  OpState n{core.get()};
  done = core->wait_op(
      [&] {
        return pa_context_get_sink_info_by_index(
            core->ctx, sink_index,
            [](pa_context*, const pa_sink_info* i, int eol, void* p) {
              auto* st = static_cast<OpState*>(p);
              if (list_ended(*st, eol)) return;
              st->text = i->name ? i->name : "";
            },
            &n);
      },
      n.done);
  if (!done || n.text.empty()) return std::unexpected(error_code(*core));
  return n.text;
}

}  // namespace pulsectl
