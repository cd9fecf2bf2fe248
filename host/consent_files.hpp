// The consent question between the asking host process and the people at the
// PC, carried as three files in the configuration folder: the request, the
// answer and the cancel marker. Other local users must not be able to forge
// them: files are written 0600, readers refuse links and files owned by anyone
// but themselves or root, and a folder writable by group or others is refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/viewer_identity.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"

namespace confirmsite {

namespace fs = std::filesystem;

struct Request {
  std::string nonce;  // 32 lower-case hex digits
  std::string from;
  std::string code;
  uint64_t at = 0;
  uint32_t skip_session = 0;
  account::ViewerIdentity who;
  bool auto_allow = false;
  bool local = false;
  bool operator==(const Request&) const = default;

  // Compact JSON, keys in the order above.
  std::string serialize() const;
  // None for anything but a complete request.
  static std::optional<Request> parse(std::string_view text);
};

// A new question from the requester's identity and the code.
Request new_request(const account::ViewerIdentity& identity, std::string_view code);

// Where the three files live, and what else the agent writes (state.json, desktop.txt): the
// configuration folder, or its subfolder "consent" when that is the machine folder (root's):
// the agent may run as the session's user, so the subfolder belongs to that user.
fs::path exchange_dir();
// The service, before it starts an agent as `uid`: the subfolder made or handed to that
// user, mode 0755; a question left by another user is removed. Nothing to do for a
// configuration folder that is not the machine folder.
Status prepare_exchange_dir(uid_t uid, gid_t gid);
// The same for the machine folder `machine_folder`.
fs::path exchange_dir_in(const fs::path& machine_folder);
Status prepare_exchange_dir_in(const fs::path& machine_folder, uid_t uid, gid_t gid);

Status write_request(const Request& r);
Status write_request_at(const fs::path& folder, const Request& r);
std::optional<Request> read_request();
std::optional<Request> read_request_at(const fs::path& folder);
// The accept flag of the answer to `nonce`; none for an empty nonce.
std::optional<bool> read_answer(std::string_view nonce);
std::optional<bool> read_answer_at(const fs::path& folder, std::string_view nonce);
Status write_answer_at(const fs::path& folder, std::string_view nonce, bool accept);
bool is_cancelled(std::string_view nonce);
bool is_cancelled_at(const fs::path& folder, std::string_view nonce);
Status write_cancel_at(const fs::path& folder, std::string_view nonce);
// Removes the request and its answer unless the request names another nonce.
void withdraw_request(std::string_view nonce);
void withdraw_request_at(const fs::path& folder, std::string_view nonce);

// One prompt process a supervisor started for a question.
struct PromptProcess {
  std::string nonce;
  std::optional<base::Clock::time_point> cancel_seen;
  pid_t pid = -1;
  std::optional<int> exit_code;  // once the process has been reaped
  PromptProcess() = default;
  PromptProcess(std::string n, pid_t p) : nonce(std::move(n)), pid(p) {}
  PromptProcess(PromptProcess&& o) noexcept;
  PromptProcess& operator=(PromptProcess&&) = delete;
  ~PromptProcess();
};

// One supervision step; false when the supervisor drops the record. An answer
// that cannot be written keeps the record, so the next step writes it.
bool check_prompt_process(std::string_view current_nonce, bool answered, PromptProcess& p,
                          base::Clock& clock = *base::system_clock());
bool check_prompt_process_at(const fs::path& folder, std::string_view current_nonce, bool answered,
                             PromptProcess& p, base::Clock& clock);

// The login sessions of this PC.
struct Session {
  std::string user;
  int64_t connect_time = 0;
  uint32_t id = 0;
  bool active = false;
  bool operator==(const Session&) const = default;
};
uint32_t current_session_id();
std::vector<Session> user_sessions();
std::string session_user_name(uint32_t session_id);
std::string short_user_name(std::string_view text);
// Tests replace the session list; an empty function restores the real one.
void set_session_source(std::function<std::vector<Session>()> source);
void set_current_session(std::optional<uint32_t> id);

}  // namespace confirmsite
