/*
 * Puts together the callbacks the service works with and hands them to the dispatcher. Supervising
 * the agent builds a fresh world, consent relay and prompt table for each call; the relay then
 * advances through the loop's consent_step. The consent hooks connect it to the request and answer
 * files, the user sessions and the prompt processes.
 */
#include "service/run_service.hpp"

#include <cstdlib>
#include <map>
#include <memory>

#include "base/clock.hpp"
#include "host/consent_files.hpp"
#include "platform/service_supervisor.hpp"
#include "host/service_bits.hpp"
#include "service/agent_world.hpp"
#include "service/consent_relay.hpp"
#include "service/procs.hpp"
#include "service/service_main.hpp"
#include "service/supervise.hpp"
#include "service/update_parts.hpp"
#include "update/updating_flag.hpp"

namespace service {
namespace {

// The consent files and prompt processes of the host side, for the relay.
ConsentHooks real_consent_hooks() {
  ConsentHooks h;
  // The prompt processes by pid: their supervision state lives with them.
  auto running = std::make_shared<std::map<pid_t, confirmsite::PromptProcess>>();
  h.read_request = []() -> std::optional<ConsentQuestion> {
    auto r = confirmsite::read_request();
    if (!r) return std::nullopt;
    return ConsentQuestion{r->nonce, r->code, r->skip_session, r->local};
  };
  h.answered = [](std::string_view nonce) { return confirmsite::read_answer(nonce).has_value(); };
  // Returns false for a pid that is not in the table. A prompt that is over is erased, because
  // try_emplace in start_prompt would otherwise keep the old entry if the system reused the pid.
  h.check_prompt = [running](std::string_view nonce, bool answered, PromptRecord& p) {
    auto it = running->find(p.pid);
    if (it == running->end()) return false;
    if (confirmsite::check_prompt_process(nonce, answered, it->second)) return true;
    running->erase(it);
    return false;
  };
  h.sessions = current_sessions;
  h.start_prompt = [running](const UserSession& s, const std::vector<std::string>& argv) -> Result<pid_t> {
    auto pid = spawn_in_session(&s, false, argv);
    // argv[2] goes into the new entry, so a shorter command line starts a process that
    // check_prompt does not know.
    if (pid && argv.size() > 2) running->try_emplace(*pid, argv[2], *pid);
    return pid;
  };
  h.log = [](std::string_view line) { log(line); };
  h.program = exe_path_text();
  return h;
}

}  // namespace

int run_service_command() {
  ServiceHooks hooks;
  const UpdateParts& parts = update_parts();
  hooks.remove_leftovers = parts.remove_leftovers;
  hooks.updating_flag = update::updating_flag;
  hooks.service_step = parts.service_step;
  hooks.update_loop = parts.update_loop;
  hooks.supervise_agent = [] {
    auto world = real_world();
    auto relay = std::make_shared<ConsentRelay>();
    auto consent = real_consent_hooks();
    LoopHooks lh;
    lh.stop = stop_requested;
    lh.take_session_change = take_session_change;
    lh.consent_step = [relay, consent] { relay->step(consent); };
    supervise_agent(*world, *base::system_clock(), lh);
  };
  hooks.kill_agent = kill_agent;
  // Read before the dispatcher runs; the exit code depends on this alone, not on how the
  // dispatcher ended.
  bool connected = std::getenv("OD_SERVICE_FD") != nullptr;
  run_dispatcher(hooks);
  return connected ? 0 : 1;
}

}  // namespace service
