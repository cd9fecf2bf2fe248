/*
 * Keeps registry values as one JSON document per hive and parses the file anew for each call, so
 * no hive content is held between calls. Readers resolve the path under g_mu, then load the file
 * without a lock and look up the key, then the value. Writers go through modify, which holds g_mu
 * and the hive's lock file while it loads, changes and replaces the document. g_mu is not
 * recursive, so code that already holds it must call file_for, not hive_file.
 */
#include "platform/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

#include "base/json.hpp"
#include "platform/known_folders.hpp"
#include "base/files.hpp"

namespace platform::registry {
namespace {

using nlohmann::json;

std::mutex g_mu;  // guards g_root and serialises read-modify-write within the process
std::optional<fs::path> g_root;

// 4 * 2^20 = 4,194,304 bytes, the limit load passes to read_file.
constexpr uint64_t kHiveCap = 4u << 20;



const char* hive_name(Hive h) { return h == Hive::LocalMachine ? "HKLM" : "HKCU"; }

// Reads g_root, so the caller must hold g_mu. An override or the environment variable gives both
// hives the same folder, where the file name keeps them apart; a blank variable counts as unset.
fs::path root_for(Hive h) {
  if (g_root) return *g_root;
  if (auto env = base::env("VN_REGISTRY_ROOT"); env && !base::trim(*env).empty()) return fs::path(*env);
  if (h == Hive::LocalMachine) return known_folders::machine_program_data() / "registry";
  return known_folders::user_config_dir() / "registry";
}

fs::path file_for(Hive h) { return root_for(h) / (std::string(hive_name(h)) + ".json"); }

// Folds A to Z and nothing else, so "Run" matches "RUN" while bytes outside ASCII must be equal.
// Comparing the sizes first keeps b[i] in range.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// A linear scan, because the JSON object's own lookup is case-sensitive. Gives null for a
// non-object, so callers may pass a key's data unchecked. The pointer leads into `obj` and must
// not outlive it.
json* find_member(json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (same_name(it.key(), name)) return &it.value();
  return nullptr;
}

// Missing file: an empty hive. Unreadable or damaged: an error.
Result<json> load(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return json::object();
  auto text = base::read_file(file, kHiveCap);
  if (!text) return base::fail(text.error());
  // With exceptions turned off here, a syntax error yields a discarded value, which the next line
  // tests.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail("damaged registry hive " + file.string());
  return doc;
}

// Serialises writers of one hive across processes.
class HiveLock {
 public:
  explicit HiveLock(const fs::path& file) {
    fs::path lock = file;
    lock += ".lock";
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, which would otherwise hold
    // the lock on.
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~HiveLock() {
    // Closing the descriptor also releases the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

 private:
  int fd_ = -1;
};

// `change` edits the document in place and returns whether it must be written; false ends in
// success with the file untouched. Loading happens under both locks, so the edit builds on the
// last finished write.
template <class Change>
Status modify(Hive hive, Change change) {
  std::lock_guard lk(g_mu);
  fs::path file = file_for(hive);
  // The folder has to exist before HiveLock can create its lock file there.
  if (auto st = base::create_dirs(file.parent_path(), true); !st) return st;
  HiveLock lock(file);
  auto doc = load(file);
  if (!doc) return base::fail(doc.error());
  if (!change(*doc)) return base::ok();
  std::string text;
  // dump throws on a string that is not valid UTF-8. The error is returned before anything is
  // written, so the old file stays.
  try {
    text = doc->dump(1);
  } catch (const std::exception& e) {
    return base::fail(std::string("cannot encode registry hive: ") + e.what());
  }
  base::WriteOptions opt;
  opt.mode = fs::perms::owner_read | fs::perms::owner_write;
  return base::write_file_atomic(file, text, opt);
}

}  // namespace

fs::path hive_file(Hive hive) {
  std::lock_guard lk(g_mu);
  return file_for(hive);
}

void set_root(std::optional<fs::path> folder) {
  std::lock_guard lk(g_mu);
  g_root = std::move(folder);
}

void remove_empty_hive(Hive hive) {
  std::lock_guard lk(g_mu);
  const fs::path file = file_for(hive);
  fs::path lock_file = file;
  lock_file += ".lock";
  std::error_code ec;
  {
    HiveLock lock(file);
    auto doc = load(file);
    // A damaged hive is kept, like one that still holds keys. A missing file loads as an empty
    // object and so goes on to the clean-up.
    if (!doc || !doc->empty()) return;
    fs::remove(file, ec);
    fs::remove(lock_file, ec);
  }
  const fs::path folder = file.parent_path();
  // fs::remove takes a directory only when it is empty, so the other hive's file in a shared root
  // ends the work here.
  if (!fs::remove(folder, ec) || ec) return;
  if (hive == Hive::LocalMachine && folder == known_folders::machine_program_data() / "registry") fs::remove(folder.parent_path(), ec);
}

std::optional<std::string> read_string(Hive hive, std::string_view key, std::string_view name) {
  fs::path file = hive_file(hive);
  auto doc = load(file);
  if (!doc) return std::nullopt;
  json* k = find_member(*doc, key);
  if (!k) return std::nullopt;
  json* v = find_member(*k, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

namespace {

// Sets a value under the key (made when missing); a value of that name in any
// letter case is replaced in place.
Status write_value(Hive hive, std::string_view key, std::string_view name, json value) {
  return modify(hive, [&](json& doc) {
    json* k = find_member(doc, key);
    if (!k || !k->is_object()) {
      doc[std::string(key)] = json::object();
      k = find_member(doc, key);
    }
    if (json* v = find_member(*k, name)) {
      *v = std::move(value);
    } else {
      (*k)[std::string(name)] = std::move(value);
    }
    return true;
  });
}

}  // namespace

Status write_string(Hive hive, std::string_view key, std::string_view name, std::string_view value) {
  return write_value(hive, key, name, std::string(value));
}

Status delete_value(Hive hive, std::string_view key, std::string_view name) {
  return modify(hive, [&](json& doc) {
    json* k = find_member(doc, key);
    if (!k || !k->is_object()) return false;
    // Walks with an iterator because erase needs one; it returns straight after erasing, as `it`
    // is no longer valid then.
    for (auto it = k->begin(); it != k->end(); ++it) {
      if (same_name(it.key(), name)) {
        k->erase(it);
        return true;
      }
    }
    return false;
  });
}

bool key_exists(Hive hive, std::string_view key) {
  auto doc = load(hive_file(hive));
  if (!doc) return false;
  json* k = find_member(*doc, key);
  return k && k->is_object();
}

std::optional<uint32_t> read_dword(Hive hive, std::string_view key, std::string_view name) {
  auto doc = load(hive_file(hive));
  if (!doc) return std::nullopt;
  json* k = find_member(*doc, key);
  if (!k) return std::nullopt;
  json* v = find_member(*k, name);
  // Refuses fractions and text; signed and unsigned integers both pass.
  if (!v || !v->is_number_integer()) return std::nullopt;
  auto n = v->get<int64_t>();
  // 4294967295 passes and 4294967296 does not. A stored number above the int64 range turns
  // negative in the conversion and is refused too.
  if (n < 0 || n > 0xFFFFFFFFll) return std::nullopt;
  return uint32_t(n);
}

Status write_dword(Hive hive, std::string_view key, std::string_view name, uint32_t value) {
  return write_value(hive, key, name, value);
}

Status create_key(Hive hive, std::string_view key) {
  return modify(hive, [&](json& doc) {
    json* k = find_member(doc, key);
    // An existing key keeps its values, and nothing is written.
    if (k && k->is_object()) return false;
    doc[std::string(key)] = json::object();
    return true;
  });
}

std::optional<std::string> machine_guid() {
  return read_string(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
}

}  // namespace platform::registry
