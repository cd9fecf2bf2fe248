// The web-view library's write-out and load: the carried bytes of libod-webview
// are written once per process into the user's data folder and loaded from there
// by absolute path; the library next to the program is the fallback.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webview/od_webview.h"

namespace webview2_loader {

namespace fs = std::filesystem;

struct Module {
  void* handle = nullptr;
  const od_webview_api* api = nullptr;
  std::string path;
};

// What one load attempt reads; `real_inputs` fills it from the process.
struct Inputs {
  std::optional<std::string> localappdata, xdg_data_home, home;
  std::span<const unsigned char> bytes;
  fs::path program_dir;  // empty: no plain-name candidate
  pid_t pid = 0;
};
Inputs real_inputs();

// LOCALAPPDATA, else XDG_DATA_HOME, else HOME/.local/share (each only when it is an
// absolute path), joined with "Ondara"; none when no root is usable.
std::optional<fs::path> ondara_folder(const Inputs& in);
std::string copy_name(size_t size);                 // "libod-webview-{size}.so"
std::string temp_name(size_t size, pid_t pid);      // "libod-webview-{size}.{pid}.tmp"
inline constexpr const char* kPlainName = "libod-webview.so";

struct Attempt {
  std::optional<Module> module;
  std::vector<std::string> candidates;  // in the order tried
  bool wrote = false;                   // the copy was (re)written
};
// The attempt itself: a valid copy is kept, a different one replaced through a
// private temporary file; the folder must be the user's own and is made 0700.
Attempt load(const Inputs& in);

// One attempt per object, whatever its outcome; concurrent callers wait for it.
class Loader {
 public:
  explicit Loader(std::function<Inputs()> inputs) : inputs_(std::move(inputs)) {}
  const Module* ensure_loaded();
  int attempts() const { return attempts_.load(); }
  const Attempt& attempt() const { return attempt_; }

 private:
  std::function<Inputs()> inputs_;
  std::once_flag once_;
  std::atomic<int> attempts_{0};
  Attempt attempt_;
};

// The process-wide loader; null when no library could be loaded.
const od_webview_api* ensure_loaded();

}  // namespace webview2_loader
