/*
 * Keeps the allow-list current with a coroutine that repeats check, publish and sleep. Each check
 * runs on the blocking pool, its result is handled back on the loop's strand, and next_check picks
 * the deadline for the following one. A stop, an unlisted-port signal or a fresh wake.flag can end
 * the wait early; the last two still respect a minimum spacing from the previous start. Callbacks
 * from outside post to the strand before touching loop state and hold only weak pointers, so they
 * neither race with the task nor keep it alive.
 */
#include "tunnel/config/allow_loop.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"
#include "tunnel/config/audit.hpp"
#include "tunnel/config/enrol.hpp"
#include "tunnel/config/submit.hpp"

namespace agent {
const char* gate_name(Gate g) {
  switch (g) {
    case Gate::Unknown: return "Unknown";
    case Gate::Open: return "Open";
    case Gate::Closed: return "Closed";
  }
  return "Unknown";
}
}  // namespace agent

namespace allow {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Checked = std::pair<Result<Outcome>, std::optional<RelayGate>>;

// Every cause after the outermost joined with ": ".
std::string alternate(const Error& e) { return e.text(); }

struct Loop : std::enable_shared_from_this<Loop> {
  Settings s;
  LoopIo io;
  // The gate last published. It sets the next deadline and, by name, decides whether a change is
  // worth an audit line.
  std::optional<RelayGate> last_gate;
  // Text of the failure last logged, so a lasting outage gives one audit line; a success clears
  // it.
  std::optional<std::string> last_failure;
  std::optional<std::filesystem::file_time_type> wake_seen;
  // Turns false once the channel reports Closed, after which the loop neither reads it nor wakes
  // for it.
  bool unlisted_enabled = true;

  // The timer of the current sleep and the unlisted signal's wake-up; touched only on the loop's strand.
  std::shared_ptr<asio::steady_timer> sleeping;
  bool stop_hooked = false;
  // Remembers a signal that arrives while no timer is set, so the next sleep that may be poked
  // returns at once instead of missing it.
  bool poked = false;

  // Sleeps until `until` or a change of the stop value (or, with `wake_on_poke`, the
  // unlisted signal); true when stop is set.
  asio::awaitable<bool> sleep_until(base::Clock::time_point until, bool wake_on_poke = false) {
    auto ex = co_await asio::this_coro::executor;
    if (!stop_hooked) {
      // One hook for the task's life: the stop value only ever turns true.
      stop_hooked = true;
      io.stop->on_change(io.stop->version(), [weak = weak_from_this(), ex] {
        asio::post(ex, [weak] {
          if (auto self = weak.lock(); self && self->sleeping) self->sleeping->cancel();
        });
      });
    }
    // A cancelled timer does not say why it was cancelled, so every wake-up tests stop, signal and
    // time afresh and sleeps again if none applies.
    while (!io.stop->get()) {
      if (wake_on_poke && poked) {
        poked = false;
        co_return false;
      }
      auto now = io.clock->now();
      if (now >= until) co_return false;
      sleeping = std::make_shared<asio::steady_timer>(ex, std::chrono::duration_cast<std::chrono::nanoseconds>(until - now));
      // The local pointer keeps the timer alive across the wait, whatever happens to the member
      // meanwhile.
      auto t = sleeping;
      boost::system::error_code ec;
      // Cancelling is a normal wake-up here; redirect_error puts it into ec instead of throwing
      // out of the coroutine.
      co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      sleeping.reset();
    }
    co_return true;
  }

  void publish(const RelayGate& g) {
    // Without a gate watch last_gate stays empty too, and next_check uses the plain interval.
    if (!io.gate) return;
    // Only Off closes the gate. Probe, KeyUnknown and Legacy leave it open.
    agent::Gate a = g.state == RelayGate::State::Off ? agent::Gate::Closed : agent::Gate::Open;
    // Compared by name so that a probe counting down from 30 to 20 seconds does not log a line at
    // each check.
    if (!last_gate || last_gate->name() != g.name()) {
      audit::log("tunnel_gate", {{"relay", g.name()},
                                 {"connect", a != agent::Gate::Closed},
                                 {"probe_left_s", g.state == RelayGate::State::Probe ? json(g.probe_left_s) : json()}});
    }
    io.gate->set(a);
    last_gate = g;
  }

  void take_result(Checked r) {
    // The gate goes first because a failed fetch may still carry one, as with an unknown key.
    if (r.second) publish(*r.second);
    if (!r.first) {
      std::string text = alternate(r.first.error());
      if (!last_failure || *last_failure != text) audit::log("allow_fetch_failed", {{"error", text}});
      last_failure = text;
      return;
    }
    last_failure.reset();
    if (std::holds_alternative<Applied>(*r.first)) {
      // The map is rebuilt from the saved file, so the agent gets what was actually written. If
      // loading or mapping fails, the current map stays in use.
      auto cfg = config::Config::load(s.data_dir / "config.json");
      if (!cfg) return;
      auto map = cfg->port_map();
      if (map) io.ports->replace(std::move(*map));
    }
  }

  // The check must not end the loop: a throw counts as a failed fetch.
  Checked guarded_check() {
    try {
      return io.check();
    } catch (const std::exception& e) {
      return {base::fail(std::string("allow-list check failed: ") + e.what()), std::nullopt};
    } catch (...) {
      return {base::fail("allow-list check failed"), std::nullopt};
    }
  }

  asio::awaitable<void> run(asio::thread_pool& blocking) {
    if (io.gate) (void)take_wake(s.data_dir, wake_seen);  // a flag from before the start brings nothing forward
    auto ex = co_await asio::this_coro::executor;
    if (io.unlisted) {
      // The agent's signal wakes the sleep: no polling while idle.
      io.unlisted->on_ready([weak = weak_from_this(), ex] {
        asio::post(ex, [weak] {
          auto self = weak.lock();
          if (!self) return;
          self->poked = true;
          if (self->sleeping) self->sleeping->cancel();
        });
      });
    }
    for (;;) {
      if (io.stop->get()) co_return;
      auto start = io.clock->now();
      // The check does blocking file and network work, so it runs on the pool; awaiting it resumes
      // on the strand, where take_result may touch loop state.
      Checked r = co_await asio::co_spawn(blocking, [this]() -> asio::awaitable<Checked> { co_return guarded_check(); },
                                          asio::use_awaitable);
      take_result(std::move(r));
      // Counted from the start of the check: with a 600 s interval, a check that took 20 s leaves
      // 580 s to wait.
      auto deadline = start + next_check(last_gate, s.interval, s.off_interval, io.gate != nullptr);
      // The floor of 10 ms keeps a wake_poll of zero from turning the wait into a busy loop.
      auto poll = std::max(s.wake_poll, Ms(10));
      auto next_tick = io.clock->now();  // the first tick comes at once
      bool next = false;
      while (!next) {
        std::array<int, 4> order{0, 1, 2, 3};
        // A new random order on each pass keeps one ready source from always being served before
        // the others.
        std::shuffle(order.begin(), order.end(), std::minstd_rand(io.random()));
        for (int which : order) {
          if (next) break;
          auto now = io.clock->now();
          if (which == 0 && now >= deadline) next = true;
          if (which == 1 && io.stop->get()) next = true;
          if (which == 2 && unlisted_enabled && io.unlisted) {
            base::RecvStatus st;
            auto got = io.unlisted->try_recv(&st);
            if (st == base::RecvStatus::Closed) {
              unlisted_enabled = false;
            } else if (got) {
              // With the default 60 s spacing, a signal 10 s after the start waits another 50 s.
              // Signals that pile up meanwhile are drained below, so a burst costs one check.
              if (co_await sleep_until(start + s.unlisted_spacing)) co_return;
              while (io.unlisted->try_recv()) {
              }
              next = true;
            }
          }
          if (which == 3 && io.gate && now >= next_tick) {
            next_tick = now + poll;
            if (take_wake(s.data_dir, wake_seen)) {
              // The same rule with push_spacing: a flag found 1 s after the start waits 2 s more
              // by default.
              if (co_await sleep_until(start + s.push_spacing)) co_return;
              next = true;
            }
          }
        }
        if (next) break;
        // Wake for the earliest of: the deadline, the next tick, a stop or the unlisted signal.
        auto until = std::min(deadline, io.gate ? next_tick : deadline);
        // True means stop was set; leaving the inner loop leads to the stop test at the top of the
        // outer one, which ends the task.
        if (co_await sleep_until(until, unlisted_enabled && io.unlisted)) break;
      }
      (void)ex;
    }
  }
};

}  // namespace

// Fails only when the relay key is not available; the intervals keep their defaults from the
// struct.
Result<Settings> Settings::service() {
  auto key = enrol::relay_pub();
  if (!key) return std::unexpected(key.error());
  Settings s;
  s.data_dir = config::data_dir();
  s.allow_url = submit::allow_url();
  s.relay_key = *key;
  return s;
}

Ms next_check(const std::optional<RelayGate>& gate, Ms interval, Ms off_interval, bool with_gate) {
  Ms t = interval;
  if (!with_gate || !gate) return t;
  if (gate->state == RelayGate::State::Off) return std::min(interval, off_interval);
  // The check lands half a second after the probe ends: 30 s left gives 30,500 ms. A longer probe
  // is capped at the interval, and the 64-bit cast keeps the product from overflowing.
  if (gate->state == RelayGate::State::Probe) return std::min(interval, Ms(int64_t(gate->probe_left_s) * 1000 + 500));
  return t;
}

// True once per new flag file. The modification time is read before the removal because it is gone
// afterwards.
bool take_wake(const std::filesystem::path& dir, std::optional<std::filesystem::file_time_type>& remembered) {
  std::error_code ec;
  auto flag = dir / "wake.flag";
  if (!std::filesystem::exists(flag, ec)) return false;
  auto t = std::filesystem::last_write_time(flag, ec);
  if (ec) return false;
  std::filesystem::remove(flag, ec);
  // If the flag could not be removed, its unchanged time stops it from triggering a check on every
  // tick.
  if (remembered && *remembered == t) return false;
  remembered = t;
  return true;
}

void spawn_run_loop(asio::io_context& ioc, asio::thread_pool& blocking, Settings s, LoopIo io,
                    std::function<void()> done) {
  if (!io.check) {
    // Copies the values it needs, since s and io are moved into the loop right after.
    io.check = [dir = s.data_dir, url = s.allow_url, key = s.relay_key, id = io.identity] {
      return refresh_gated(dir, url, *id, key);
    };
  }
  auto loop = std::make_shared<Loop>();
  loop->s = std::move(s);
  loop->io = std::move(io);
  // A strand: the stop hook's cancel and the task never run at the same time on a pooled runtime.
  asio::co_spawn(asio::make_strand(ioc), [loop, &blocking]() -> asio::awaitable<void> { co_await loop->run(blocking); },
                 [loop, done = std::move(done)](std::exception_ptr) {
                   // Runs however the task ended, by stop or by an exception.
                   if (done) done();
                 });
}

}  // namespace allow
