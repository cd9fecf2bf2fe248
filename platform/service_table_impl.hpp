// Pieces of the service table shared by the manager's client side and the
// supervisor process; not for use outside platform/.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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
