/*
 * Runs the tunnel in one process, from loading its files to an orderly end. prepare loads the
 * pieces or explains why not; run_prepared hands them to run_with, which starts the agent, the
 * allow-list loop and the status task on one io_context and blocks until the agent ends. These
 * share the port map, the gate and the status through watches that live on run_with's stack. That
 * is why its shut-down order matters: the threads must be joined before those objects go.
 */
#include "tunnel/service/service_body.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "tunnel/config/agent_run.hpp"
#include "tunnel/config/allow.hpp"
#include "tunnel/config/allow_loop.hpp"
#include "tunnel/config/audit.hpp"
#include "tunnel/config/config.hpp"
#include "tunnel/config/gateway_auth.hpp"
#include "tunnel/config/gateway_status.hpp"
#include "tunnel/config/identity.hpp"

namespace service {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// run_prepared passes {}, so these defaults are the values the tunnel runs with.
struct Timings {
  agent::Ms heartbeat{40'000}, backoff_initial{500}, backoff_max{30'000};
};

// A one-shot flag a thread can wait on with a limit.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void open() {
    {
      // Set under the mutex: otherwise open could fall between a waiter's test of set and its
      // going to sleep, and the wake-up would be lost.
      std::lock_guard lk(mu);
      set = true;
    }
    cv.notify_all();
  }
  // Returns at once with true when the latch is already open, and false when the limit passes
  // first.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return set; });
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return set; });
  }
};

// Both the pins and the port map can be refused; run_with calls this first, so such a
// configuration fails before a thread runs.
Result<agent::AgentConfig> agent_config(const config::Config& cfg, const identity::DeviceIdentity& id, Timings t) {
  auto pins = cfg.effective_pins(config::builtin_pins());
  if (!pins) return std::unexpected(pins.error());
  auto map = cfg.port_map();
  if (!map) return std::unexpected(map.error());
  agent::AgentConfig a;
  a.identity = id.identity;
  a.gateways = cfg.gateways;
  a.pins = std::move(*pins);
  a.heartbeat_timeout = t.heartbeat;
  a.backoff_initial = t.backoff_initial;
  a.backoff_max = t.backoff_max;
  a.ports = std::move(*map);
  return a;
}

uint64_t now_s() { return audit::now(); }

// The gateway-status task: on its own strand it sees the newest status at each wake-up.
struct StatusTask : std::enable_shared_from_this<StatusTask> {
  // References into run_with's stack frame, valid because the threads that run this task are
  // joined there before the frame ends.
  agent::StatusWatch& status;
  StatusAudit& audit;
  base::Sender<allow::Unlisted>& check;
  asio::strand<asio::io_context::executor_type> strand;
  uint64_t seen = 0;
  bool finished = false;

  StatusTask(agent::StatusWatch& s, StatusAudit& a, base::Sender<allow::Unlisted>& c,
             asio::strand<asio::io_context::executor_type> st)
      : status(s), audit(a), check(c), strand(st) {}
  // Handles each version once. The version is read before the status, so a change in between
  // leaves seen behind and is picked up by a later look; changes in quick succession may be seen
  // as one, the newest.
  void look() {
    if (finished) return;
    const uint64_t v = status.version();
    if (v == seen) return;
    seen = v;
    status_changed(audit, status.get(), now_s(), [this] { (void)check.send({}); });
  }
  // Each wake-up looks and then arms again, until finished is set. The work is posted to the
  // strand because two threads run the io_context and seen and finished have no lock; self keeps
  // the task alive meanwhile.
  void arm() {
    status.on_change(seen, [self = shared_from_this()] {
      asio::post(self->strand, [self] {
        self->look();
        if (!self->finished) self->arm();
      });
    });
  }
};

Status run_with(const config::Config& cfg, const identity::DeviceIdentity& id, allow::Settings settings,
                allow::Watch<bool>& stop, Timings t) {
  auto acfg = agent_config(cfg, id, t);
  if (!acfg) return std::unexpected(acfg.error());
  // The agent and the allow-list loop get pointers to the same two watches, which start with the
  // configured ports and an unknown gate.
  allow::Watch<config::PortMap> local(acfg->ports);
  allow::Watch<agent::Gate> gate(agent::Gate::Unknown);
  acfg->local_ports = &local;
  acfg->gate = &gate;
  auto [check_tx, check_rx] = base::channel<allow::Unlisted>();

  json allow_list;
  // Without a stored list allow_list stays null in the audit entry.
  if (auto s = allow::load_stored(settings.data_dir)) allow_list = {{"count", s->count}, {"iat", s->iat}};
  json port_ids = json::array();
  for (const auto& tg : cfg.targets) port_ids.push_back(tg.port_id);
  audit::log("service_start", {{"allow_list", allow_list},
                               {"builtin_pins", config::builtin_pins().size()},
                               {"gateway_pins", cfg.gateway_pins.size()},
                               {"gateways", cfg.gateways},
                               {"pin", id.pin_string()},
                               {"port_ids", port_ids},
                               {"stage", "agent"}});
  gateway_auth::clear(settings.data_dir);

  agent::StatusWatch status{agent::AgentStatus{}};
  // Declared outside the block, like agent_end and audit_state: callbacks on the worker threads
  // use them until the joins at its end.
  Latch allow_done, agent_done, status_done;
  Status agent_end;
  StatusAudit audit_state{settings.data_dir, {}, {}};
  {
    asio::io_context ioc;
    // Keeps run from returning in the workers whenever nothing is queued.
    auto work = asio::make_work_guard(ioc);
    asio::thread_pool blocking(1);
    allow::LoopIo io;
    io.identity = std::make_shared<const identity::DeviceIdentity>(id);
    io.ports = &local;
    io.unlisted = std::make_shared<base::Receiver<allow::Unlisted>>(std::move(check_rx));
    io.stop = &stop;
    io.gate = &gate;
    allow::spawn_run_loop(ioc, blocking, settings, std::move(io), [&] { allow_done.open(); });

    auto task = std::make_shared<StatusTask>(status, audit_state, check_tx, asio::make_strand(ioc));
    asio::post(task->strand, [task] { task->arm(); });

    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&ioc] { ioc.run(); });
    agent::spawn_run(ioc, std::move(*acfg), status, stop, [&](Status st) {
      // Stored before the latch opens; the latch's mutex makes the value visible to the thread
      // that waits below.
      agent_end = std::move(st);
      agent_done.open();
    });
    // Also returns when the agent fails by itself. stop may then still be false, so the loop has
    // not been told to end and the 5 s wait below can run out.
    agent_done.wait();
    // The agent is gone: the last change is audited, then the task ends.
    asio::post(task->strand, [task, &status_done] {
      task->look();
      task->finished = true;
      status_done.open();
    });
    // Without this wait ioc.stop could drop the posted last look, and the final status change
    // would go unaudited.
    status_done.wait();
    if (!allow_done.wait_for(5s)) {
      // Nothing to tell: the runtime's shut-down below drops the loop.
    }
    // The order counts: stop the context, join its workers so that no handler touches the locals
    // any more, then end the pool.
    work.reset();
    ioc.stop();
    for (auto& w : workers) w.join();
    blocking.stop();
    blocking.join();
  }
  // An agent that could not even build its TLS settings is a failure of the service, not a stop.
  if (!agent_end) return std::unexpected(agent_end.error());
  audit::log("service_stop", json::object());
  return base::ok();
}

// Puts the same text and code into the audit log and the result, where cmd_run prints the text and
// exit_code_of passes on the code.
std::unexpected<Ended> start_failure(uint32_t code, const Error& e) {
  const std::string t = e.text();
  audit::log("service_start_failed", {{"error", t}, {"service_exit", code}});
  return std::unexpected(Ended{activation::StartFailure{code, t}, Error(t)});
}

}  // namespace

// Tests presence only, not content. With the error_code form a folder that cannot be read counts
// as not enrolled instead of throwing.
bool enrolled(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "config.json", ec) &&
         std::filesystem::is_regular_file(identity::key_path(dir), ec);
}

struct Prepared {
  config::Config cfg;
  identity::DeviceIdentity id;
  allow::Settings settings;
};

std::expected<std::shared_ptr<const Prepared>, Ended> prepare() {
  const auto dir = config::data_dir();
  if (!enrolled(dir)) {
    audit::log("not_enrolled_idle_exit", json::object());
    return nullptr;
  }
  auto cfg = config::Config::load(dir / "config.json");
  // The first piece that fails decides the code: a bad configuration gives 10 even if the key is
  // unreadable too. The numbers must match specific_text.
  if (!cfg) return start_failure(10, cfg.error());
  auto id = identity::DeviceIdentity::load(dir);
  if (!id) return start_failure(11, id.error());
  auto settings = allow::Settings::service();
  if (!settings) return start_failure(12, settings.error());
  return std::make_shared<const Prepared>(Prepared{std::move(*cfg), std::move(*id), std::move(*settings)});
}

std::expected<void, Ended> run_prepared(const Prepared& p, allow::Watch<bool>& stop) {
  auto st = run_with(p.cfg, p.id, p.settings, stop, {});
  if (!st) {
    audit::log("service_failed", {{"error", st.error().text()}, {"service_exit", 20}});
    // No start failure is set, which makes exit_code_of return the same 20 that was just audited.
    return std::unexpected(Ended{std::nullopt, st.error()});
  }
  return {};
}

std::expected<void, Ended> run_foreground(allow::Watch<bool>& stop) {
  auto p = prepare();
  if (!p) return std::unexpected(p.error());
  // A null pointer inside a successful result means not enrolled, and that ends as success.
  if (!*p) return {};
  return run_prepared(**p, stop);
}

}  // namespace service
