// Putting a new program file in place of one that may be running: the target is
// moved aside under an "old" name, the new file copied in, the move undone when
// the copy fails.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace update {

// The file operations replace_file uses; tests put faults in. Each returns 0 or an errno value.
struct FileOps {
  std::function<bool(const std::filesystem::path&)> exists;
  std::function<int(const std::filesystem::path&)> remove;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // A new file `to` with the bytes of `from` and the permission bits `mode`.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&, mode_t mode)> copy;
  // A file that cannot go now goes at the next start of the service; unset: it stays.
  std::function<int(const std::filesystem::path&)> delete_at_restart;
  std::function<std::string()> now_text;
};
FileOps real_file_ops();
// Where real_file_ops sends files that cannot go now (the service's delete list); the program's start sets it.
void set_restart_deleter(std::function<int(const std::filesystem::path&)> deleter);

// The current Unix time in whole seconds as decimal text; empty before 1970.
std::string unix_now_text();
std::string unix_now_text(const base::Clock& clock);

// "{strerror} (os error N)".
std::string os_error_text(int err);

struct Holder {
  pid_t pid = 0;
  std::string name;
  std::string session;
};
// Processes whose program file or a mapped file is `target`.
std::vector<Holder> holders_of(const std::filesystem::path& target);
// " (gehalten von: PID 1 "name" Sitzung 2, ...)", empty for none.
std::string holder_suffix(const std::vector<Holder>& holders);

std::filesystem::path old_name_of(const std::filesystem::path& target);

Status replace_file(const std::filesystem::path& new_file, const std::filesystem::path& target);
Status replace_file(const std::filesystem::path& new_file, const std::filesystem::path& target, const FileOps& ops);

}  // namespace update
