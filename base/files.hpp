// Small-file I/O: whole reads with a size cap, and writes that go through a
// temporary file in the same folder renamed over the target, so a reader or a
// crash never sees a half-written file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace base {

namespace fs = std::filesystem;

inline constexpr uint64_t kDefaultReadCap = 16u << 20;

// The whole file; an error when it is missing, unreadable or larger than `cap`.
Result<std::string> read_file(const fs::path& path, uint64_t cap = kDefaultReadCap);

struct WriteOptions {
  // Permission bits of the new file (0600 for secrets).
  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  // Create missing parent folders first (a failure shows as the write's error).
  bool create_parents = false;
};

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over `path`.
Status write_file_atomic(const fs::path& path, std::string_view data, WriteOptions opt = {});

// Copies `from` the same way, streamed: a large file never sits in memory whole.
Status copy_file_atomic(const fs::path& from, const fs::path& to, WriteOptions opt = {});

// At most the last `max_bytes` of a file (all of a smaller one).
Result<std::string> read_file_tail(const fs::path& path, uint64_t max_bytes);

// Appends, creating the file when missing and never truncating it; the folder is not created.
Status append_file(const fs::path& path, std::string_view data);

// Creates a folder with its parents; restricts it to the owner when `private_dir`.
Status create_dirs(const fs::path& path, bool private_dir = false);

// Trims ASCII white space at both ends.
std::string_view trim(std::string_view s);

// Reads an environment variable; none when unset.
std::optional<std::string> env(const char* name);

}  // namespace base
