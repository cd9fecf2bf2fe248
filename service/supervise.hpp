// The service's agent supervision: which login session a viewer should see,
// starting the agent (`--tray --agent`) there as that session's user (or root
// on the greeter's display), and moving or restarting it when things change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace service {

struct UserSession {
  std::string user;
  int64_t connect_time = 0;
  uint32_t id = 0;
  bool active = false;
  bool remote = false;     // connected from another host
  std::string display;     // the session's X display
  std::string xauthority;  // its authority file, when known
};

enum class ChoiceReason { ConsoleUser, RemoteWhileConsoleAtLogon, RemoteOfConsoleUser, MostRecentRemote, ConsoleLogonScreen };
std::string_view reason_text(ChoiceReason r);
bool is_remote_choice(ChoiceReason r);

struct Choice {
  uint32_t session = 0;
  ChoiceReason reason = ChoiceReason::ConsoleUser;
  bool operator==(const Choice&) const = default;
};

// Trimmed, after the last backslash, before the first '@', ASCII lower case.
std::string short_user_name(std::string_view text);
bool is_user_session(const UserSession& s);
std::optional<Choice> choose_session(std::optional<uint32_t> console, const std::vector<UserSession>& sessions,
                                     std::string_view last_console_user);
// desktop.txt's content when it is a plain name, else "Default".
std::string desktop_from_file(std::string_view text);

struct RdpFailureCount {
  std::optional<uint32_t> session;
  uint32_t count = 0;
};
using RdpStartLock = std::optional<uint32_t>;
void note_rdp_failure(RdpFailureCount& count, RdpStartLock& lock, uint32_t session, std::string_view reason,
                      const std::function<void(std::string_view)>& log);

// What a pass reads and does; the real one reads utmp (or a fixture) and spawns processes.
class AgentWorld {
 public:
  virtual ~AgentWorld() = default;
  virtual std::optional<uint32_t> console_session() = 0;
  virtual std::vector<UserSession> sessions() = 0;
  virtual std::string last_console_user() = 0;
  // state.json reports a remote session and is fresher than 30 s.
  virtual bool remote_session_active() = 0;
  virtual std::string read_desktop_file() = 0;
  virtual void write_desktop_file(std::string_view name) = 0;
  // A user is logged on in the session (the user token can be had).
  virtual bool user_token(uint32_t session) = 0;
  virtual Result<pid_t> start_agent(uint32_t session, std::string_view desktop, bool system_token) = 0;
  // The agent slot: whether its process still runs; ending it.
  virtual bool agent_running() = 0;
  virtual void kill_agent() = 0;
  virtual void log(std::string_view line) = 0;
};

struct SupervisionState {
  struct Agent {
    uint32_t session = 0;
    std::string desktop;
    bool system = false;
    base::Clock::time_point started{};
    bool remote = false;
  };
  std::optional<Agent> agent;
  RdpFailureCount rdp_failures;
  RdpStartLock rdp_lock;
  std::optional<Choice> previous;
  bool stay = false;
  std::optional<std::pair<uint32_t, uint32_t>> stay_logged;  // (kept, chosen)
  std::optional<base::Clock::time_point> last_attempt;
};

void supervise_pass(SupervisionState& s, AgentWorld& world, base::Clock& clock);

struct LoopHooks {
  std::function<bool()> stop;
  std::function<bool()> take_session_change;
  std::function<void()> consent_step;
};
// Passes about every 2 s until `stop`; the consent step runs every 400 ms of the wait.
void supervise_agent(AgentWorld& world, base::Clock& clock, const LoopHooks& hooks);

}  // namespace service
