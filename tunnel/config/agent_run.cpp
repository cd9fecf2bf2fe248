/*
 * Keeps an agent connected to one of its gateways until told to stop. One coroutine walks the
 * gateway list, serves the first that connects until that session ends, then pauses for a
 * randomised, growing delay before the next pass. Stop, gate and local port list are watched
 * values: a change only wakes the coroutine, which reads them again. The driver, accept and stream
 * tasks run on the same strand, so the state they share needs no lock.
 */
#include "tunnel/config/agent_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <random>

#include "tunnel/config/agent_stream_asio.hpp"
#include "tunnel/proto/connect_asio.hpp"

namespace agent {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr const char* kGateShut = "probe window closed / tunnel switched off at the relay";

// Has to live in a shared_ptr: watchers keep a weak reference to it and session tasks a strong
// one. `status` and `stop` are referenced, not owned.
struct Agent : std::enable_shared_from_this<Agent> {
  AgentConfig cfg;
  StatusWatch& status;
  allow::Watch<bool>& stop;
  Strand ex;
  asio::steady_timer timer;
  bool pending = false;  // a watched value changed since the loop last looked
  std::optional<tls::ClientConfig> tls;
  Ms delay{0};
  std::mt19937_64 rng{std::random_device{}()};

  Agent(AgentConfig c, StatusWatch& s, allow::Watch<bool>& st, Strand strand)
      : cfg(std::move(c)), status(s), stop(st), ex(strand), timer(strand) {}

  template <class F>
  void log(Level l, F&& make) {
    if (cfg.log) cfg.log(l, make());
  }

  // The upper clamp is the largest double below 1.0, so an injected source that returns 1.0 still
  // stays inside [0, 1).
  double random() {
    if (cfg.random) return std::clamp(cfg.random(), 0.0, std::nextafter(1.0, 0.0));
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }

  // Everything of the agent runs on its strand; a change of a watched value only wakes it.
  void poke() {
    pending = true;
    timer.cancel();
  }
  template <class T>
  void watch(allow::Watch<T>* w) {
    if (!w) return;
    // The callback touches no agent state itself but posts to the strand, whichever thread changed
    // the value. Waking first and arming again second loses nothing: the loop resumes later on the
    // same strand and reads the current value, which covers a change made in between.
    w->on_change(w->version(), [weak = weak_from_this(), w] {
      auto alive = weak.lock();
      if (!alive) return;  // the agent (and maybe its runtime) is gone
      asio::post(alive->ex, [weak, w] {
        if (auto self = weak.lock()) {
          self->poke();
          self->watch(w);  // one waiter per value at any time
        }
      });
    });
  }
  // Until `until` (the agent's clock) or the next poke.
  asio::awaitable<void> wait_until(std::optional<base::Clock::time_point> until) {
    // A poke that came while the loop was busy elsewhere had no timer wait to cancel; the flag
    // makes this wait return at once, so the change is not slept through.
    if (pending) {
      pending = false;
      co_return;
    }
    if (until) {
      const auto left = *until - cfg.clock->now();
      if (left <= left.zero()) co_return;
      timer.expires_after(left);
    } else {
      timer.expires_at(asio::steady_timer::time_point::max());
    }
    // A poke ends the wait with operation_aborted; taking the error code keeps that from being
    // thrown. Callers are not told whether a poke or the deadline woke them, so they check their
    // conditions again.
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pending = false;
  }

  Gate gate() const { return cfg.gate ? cfg.gate->get() : Gate::Open; }

  // False: stop.
  asio::awaitable<bool> wait_gate(std::optional<Ms> first_wait) {
    // Only the first pass gives an Unknown gate time to settle. Once the deadline has passed,
    // Unknown counts as not Closed below and the agent connects.
    if (first_wait) {
      const auto deadline = cfg.clock->now() + *first_wait;
      while (cfg.gate->get() == Gate::Unknown && cfg.clock->now() < deadline) {
        co_await wait_until(deadline);
        if (stop.get()) co_return false;
      }
    }
    bool announced = false;
    for (;;) {
      if (stop.get()) co_return false;
      if (cfg.gate->get() == Gate::Closed) {
        if (!announced) {
          status.modify([](AgentStatus& s) { s.gate_closed = true; });
          log(Level::Info, [] { return std::string("agent: gate closed (tunnel switched off, no probe window) - not connecting"); });
          announced = true;
        }
        co_await wait_until(std::nullopt);
        continue;
      }
      if (announced) {
        status.modify([](AgentStatus& s) { s.gate_closed = false; });
        log(Level::Info, [] { return std::string("agent: gate open - connecting"); });
        delay = cfg.backoff_initial;
      }
      co_return true;
    }
  }

  asio::awaitable<void> serve(const std::string& a, Connected c) {
    // The version is read before the content: a change between the two reads then shows up as a
    // newer version and is applied again, rather than missed.
    const uint64_t local_seen0 = cfg.local_ports ? cfg.local_ports->version() : 0;
    config::PortMap local = cfg.local_ports ? cfg.local_ports->get() : cfg.ports;
    uint64_t local_seen = local_seen0;
    auto self = shared_from_this();
    // Stream tasks hold the context and may end after the session.
    auto ctx = std::make_shared<Ctx>(
        a, std::move(local),
        [self](const std::function<void(std::optional<PortsReport>&)>& f) {
          self->status.modify([&](AgentStatus& s) { f(s.ports_report); });
        },
        [self](const std::string& line) { self->log(Level::Warn, [&] { return line; }); });
    ctx->apply(std::move(c.ports));
    status.modify([&](AgentStatus& s) {
      s.connected = a;
      ++s.connects;
      s.last_error.reset();
      // This makes the counter mean rejections since the last successful connection, not in total.
      s.auth_rejections = 0;
    });
    log(Level::Info, [&] { return "agent: connected to " + a; });

    // Shared with the driver and accept tasks, which can finish after serve() has returned.
    struct Ends {
      std::optional<Status> driver;
      bool accept = false;
    };
    auto ends = std::make_shared<Ends>();
    auto conn = c.conn;
    asio::co_spawn(ex, conn->run(), [self, ends](std::exception_ptr e, Status r) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          r = base::fail(std::string("mux task: ") + x.what());
        } catch (...) {
          r = base::fail("mux task: failed");
        }
      }
      ends->driver = std::move(r);
      self->poke();
    });
    // Starts at the connect time, so a gateway that never pings is dropped after one full timeout.
    // handle_stream() moves it forward on each ping.
    auto last_ping = std::make_shared<base::Clock::time_point>(cfg.clock->now());
    StreamShared shared{ctx, last_ping, cfg.clock.get(), {cfg.stream_request_timeout, cfg.stream_connect_timeout}, {}, {}};
    if (cfg.log) {
      shared.debug = [self](const std::string& line) { self->log(Level::Debug, [&] { return line; }); };
      shared.warn = [self](const std::string& line) { self->log(Level::Warn, [&] { return line; }); };
    }
    asio::co_spawn(ex, [self, conn, ends, shared]() -> asio::awaitable<void> {
      while (auto id = co_await conn->accept()) asio::co_spawn(self->ex, handle_stream(conn, *id, shared), asio::detached);
      ends->accept = true;
      self->poke();
    }, asio::detached);

    Status outcome;
    // The heartbeat check wakes when the last ping would be too old, not on a fixed tick:
    // an idle tunnel then sleeps between pings (changes of stop, gate and ports poke the loop).
    const auto overdue = cfg.heartbeat_timeout + Ms(1);
    auto next_tick = cfg.clock->now();
    std::optional<base::Clock::time_point> accept_grace;
    if (gate() == Gate::Closed) outcome = base::fail(kGateShut);
    else
      for (;;) {
        if (cfg.local_ports && cfg.local_ports->version() != local_seen) {
          local_seen = cfg.local_ports->version();
          auto m = cfg.local_ports->get();
          log(Level::Info, [&] { return "agent: local allow-list changed live (" + std::to_string(m.size()) + " entries)"; });
          ctx->set_local(std::move(m));
        }
        // Checked ahead of stop and gate, so the driver's own error wins when several endings
        // coincide.
        if (ends->driver) {
          outcome = *ends->driver ? Status(base::fail("tunnel closed by gateway")) : Status(std::unexpected(ends->driver->error()));
          break;
        }
        const auto now = cfg.clock->now();
        if (ends->accept) {
          // The driver ends right behind its last stream; its text says more.
          if (!accept_grace) accept_grace = now + Ms(1'000);
          else if (now >= *accept_grace) {
            outcome = base::fail("tunnel closed");
            break;
          }
        }
        // With the 40 s default and the last ping at 10 s, the loop wakes at 50.001 s, where an
        // age of 40.001 s exceeds the limit; at exactly 50 s it would not. Had a ping arrived at
        // 35 s, the check passes and the next moves to 75.001 s.
        if (now >= next_tick) {
          if (now - *last_ping > cfg.heartbeat_timeout) {
            outcome = base::fail("heartbeat timeout");
            break;
          }
          next_tick = std::max(now + Ms(1), *last_ping + overdue);
        }
        // `outcome` stays ok here, so a requested stop clears last_error instead of setting it.
        if (stop.get()) break;
        if (gate() == Gate::Closed) {
          outcome = base::fail(kGateShut);
          break;
        }
        co_await wait_until(accept_grace ? std::min(next_tick, *accept_grace) : next_tick);
      }
    conn->abort();
    status.modify([&](AgentStatus& s) {
      s.connected.reset();
      if (outcome) s.last_error.reset();
      else s.last_error = a + ": " + outcome.error().text();
    });
    log(Level::Warn, [&] {
      return "agent: session with " + a + " ended: " + (outcome ? std::string("Ok(())") : "Err(" + outcome.error().text() + ")");
    });
  }

  // Returns an error only when the TLS configuration cannot be built; failed connections are
  // reported through `status` and retried, and stop returns ok.
  asio::awaitable<Status> run() {
    auto t = tls::client_config(cfg.identity, cfg.pins);
    if (!t) {
      log(Level::Error, [&] { return "agent: bad TLS config: " + t.error().text(); });
      co_return std::unexpected(std::move(t.error()).with_context("bad TLS config"));
    }
    tls = std::move(*t);
    watch(&stop);
    watch(cfg.gate);
    watch(cfg.local_ports);
    delay = cfg.backoff_initial;
    bool first = true;
    for (;;) {
      if (cfg.gate && !co_await wait_gate(first ? std::optional<Ms>(cfg.gate_wait) : std::nullopt)) co_return base::ok();
      first = false;
      bool connected = false;
      for (const auto& a : cfg.gateways) {
        if (stop.get()) co_return base::ok();
        auto c = co_await connect(ex, *tls, a, {cfg.connect_timeout, cfg.handshake_timeout});
        if (!c) {
          const std::string why = c.error().text();
          const bool rejected = is_auth_rejection(c.error());
          log(Level::Warn, [&] { return "agent: " + a + ": " + why; });
          status.modify([&](AgentStatus& s) {
            s.last_error = a + ": " + why;
            if (rejected) ++s.auth_rejections;
          });
          continue;
        }
        connected = true;
        co_await serve(a, std::move(*c));
        break;
      }
      if (stop.get()) co_return base::ok();
      if (connected) delay = cfg.backoff_initial;
      // No pause while the gate is closed: wait_gate() at the top of the loop does the waiting and
      // resets the delay once it opens.
      if (cfg.gate && cfg.gate->get() == Gate::Closed) continue;

      // The factor lies in [0.5, 1.5), so a delay of 500 ms gives a pause from 250 ms up to just
      // under 750 ms.
      const double factor = 0.5 + random();
      const auto sleep = std::chrono::duration_cast<base::Clock::duration>(
          std::chrono::duration<double>(std::chrono::duration<double>(delay).count() * factor));
      log(Level::Debug, [&] {
        return "agent: next pass in " + std::to_string(std::chrono::duration_cast<Ms>(sleep).count()) + " ms";
      });
      const auto until = cfg.clock->now() + sleep;
      uint64_t gate_seen = cfg.gate ? cfg.gate->version() : 0;
      bool opened = false;
      // Pokes for other changes wake this loop too, but it goes back to waiting for the rest of
      // the pause. Only stop or a gate that changed to Open ends it early.
      while (cfg.clock->now() < until && !stop.get()) {
        co_await wait_until(until);
        if (cfg.gate && cfg.gate->version() != gate_seen) {
          gate_seen = cfg.gate->version();
          if (cfg.gate->get() == Gate::Open) {
            opened = true;
            break;
          }
        }
      }
      // While no gateway connects, the default delays run 500, 1000, 2000, 4000, 8000, 16000 and
      // then 30000 ms, as 32000 is capped. After a session the delay stays at its initial value.
      if (opened) delay = cfg.backoff_initial;
      else if (!connected) delay = std::min(delay * 2, cfg.backoff_max);
    }
  }
};

}  // namespace

void spawn_run(asio::io_context& ioc, AgentConfig cfg, StatusWatch& status, allow::Watch<bool>& stop,
               std::function<void(Status)> done) {
  auto a = std::make_shared<Agent>(std::move(cfg), status, stop, asio::make_strand(ioc));
  asio::co_spawn(a->ex, [a]() -> asio::awaitable<Status> { co_return co_await a->run(); },
                 [a, done = std::move(done)](std::exception_ptr e, Status st) mutable {
                   a->timer.cancel();
                   // Drops this handler's hold on the agent before `done` runs the caller's code.
                   a.reset();
                   if (e) st = base::fail("agent: task failed");
                   if (done) done(std::move(st));
                 });
}

}  // namespace agent
