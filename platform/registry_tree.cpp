/*
 * Deletes a key and its subkeys in one pass over the hive's flat JSON object, where a subkey is a
 * separate member whose name extends its parent's path. The lock is held from the read to the
 * write, so changes by the registry's writers are not overwritten.
 */
#include "platform/registry_tree.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/json.hpp"

namespace platform::registry {
namespace {

using nlohmann::json;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// `path` is `key` or lies below it.
bool in_tree(std::string_view path, std::string_view key) {
  if (path.size() < key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (lower(path[i]) != lower(key[i])) return false;
  // The backslash test keeps siblings out: for the key A\B, the path A\B\C matches and A\BC does
  // not.
  return path.size() == key.size() || path[key.size()] == '\\';
}

}  // namespace

Status delete_tree(Hive hive, std::string_view key) {
  while (key.ends_with('\\')) key.remove_suffix(1);
  // A key of nothing but backslashes is empty by now and is refused as well.
  if (key.empty()) return base::fail("refusing to delete a whole hive");
  fs::path file = hive_file(hive);
  std::error_code ec;
  if (!fs::exists(file, ec)) return base::ok();
  // The same lock file the registry's writers take.
  fs::path lock = file;
  lock += ".lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  // Releases the lock on every return below.
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{fd};

  auto text = base::read_file(file, 4u << 20);
  if (!text) return base::fail(text.error());
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail("damaged registry hive " + file.string());
  bool changed = false;
  for (auto it = doc.begin(); it != doc.end();) {
    if (in_tree(it.key(), key)) {
      // erase returns the next member, so the loop steps forward by itself only past members it
      // keeps.
      it = doc.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (!changed) return base::ok();
  base::WriteOptions opt;
  opt.mode = fs::perms::owner_read | fs::perms::owner_write;
  return base::write_file_atomic(file, doc.dump(1), opt);
}

}  // namespace platform::registry
