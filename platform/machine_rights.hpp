// Rights in the machine folder, the stand-in for its access lists: the folder is root's
// and 0755, and no write changes that; a secret in it (password, keys, a set-up code not
// yet redeemed) is root's and readable by the program's own processes only, through the
// system group `ondara` that the service adds to the agent it starts in a user's session.
// Nobody else is ever in that group.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace machine_rights {

inline constexpr const char* kProgramGroup = "ondara";

// The group's number, when the group exists.
std::optional<gid_t> program_group();
// Adds the system group when it is missing (root only).
Status ensure_program_group();
// Removes the group; a missing one is no failure. Files that were the group's go back to root's group
// without its rights, so that a later group with the same number reads none of them.
Status remove_program_group(const std::vector<std::filesystem::path>& files);
// Makes the account (another program process's, the tunnel's) a member of the group.
Status add_to_program_group(const std::string& account);

// Whether `path` lies in the machine folder (the folder itself included).
bool in_machine_folder(const std::filesystem::path& path);
// Creates the machine folder (root's, 0755) when it is missing; an existing one keeps its mode.
Status ensure_machine_folder(const std::filesystem::path& dir);

// A process that holds the group without being root (the agent, the window it opens) keeps its
// memory from its user: no core files, no ptrace or /proc/PID/mem by processes of the same user.
void guard_program_process();

// Who reads a file of the machine folder besides root: every local program (the PC's identity,
// which tells each of them which PC it is), the program's own processes, or the service alone.
enum class Reader { Everyone, ServiceOnly, Program };
// Owner root and 0600; with `Program` group `ondara` and 0640 where the group exists; with
// `Everyone` 0644. Only root changes an owner; another process leaves its own file 0600.
Status restrict_secret(const std::filesystem::path& file, Reader who);

}  // namespace machine_rights
