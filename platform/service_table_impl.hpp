// Pieces of the service table shared by the manager's client side and the
// supervisor process; not for use outside platform/.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/service_table.hpp"

namespace platform::services {

struct RunRecord {
  pid_t pid = 0;
  uint64_t started = 0;
};

fs::path definition_file(std::string_view name);
fs::path run_file(std::string_view name);
fs::path table_file(std::string_view name, std::string_view ext);
std::optional<uint64_t> start_time(pid_t pid);
std::optional<RunRecord> read_record(const fs::path& file);
std::optional<RunRecord> read_run_record(std::string_view name);
// A pidfd on the recorded process, -1 when it is gone or the pid was reused.
int open_recorded(const RunRecord& r);
// True when the process behind the pidfd ended within `limit`.
bool wait_exit(int pidfd, std::chrono::milliseconds limit);
Status write_definition(std::string_view name, const ServiceDefinition& def);
Result<ServiceDefinition> read_definition(std::string_view name);
Status write_record(const fs::path& file, pid_t pid);

// The service's lock file, which its supervisor holds from its start to its end. A lock
// taken is checked to be the file the name still leads to: a deleted service's lock file
// is removed while it is held, and a lock on the removed file locks nothing.
class ServiceLock {
 public:
  enum class State { Held, Busy, None };  // ours; another process holds it; there is no lock file
  // Tries for up to `wait`; `create` makes the file when there is none.
  static ServiceLock take(std::string_view name, std::chrono::milliseconds wait, bool create);
  ServiceLock(ServiceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), state_(o.state_) {}
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
  ServiceLock& operator=(ServiceLock&&) = delete;
  ~ServiceLock();
  State state() const { return state_; }

 private:
  ServiceLock(int fd, State s) : fd_(fd), state_(s) {}
  int fd_ = -1;
  State state_ = State::None;
};

bool marked_for_deletion(std::string_view name);
// A deleted service's files, the mark before the definition and the lock file last (the
// caller holds it): whoever sees the mark gone and then gets the lock finds the definition
// gone too. The supervisor's record is the caller's to remove.
void remove_service_files(std::string_view name);
// A service marked for deletion that no supervisor holds any more is deleted now, by
// whoever sees it first: its supervisor may have ended just before the mark was set, or
// been killed. True when it is still marked (still supervised, or not ours to delete).
bool settle_deletion(std::string_view name);

// The user a service runs as: its ids, all its groups and its home folder.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
};
std::optional<Account> find_account(std::string_view name);
// Error 1069 for an account that cannot be used, with its name.
SysError logon_failure(std::string_view account);

}  // namespace platform::services
