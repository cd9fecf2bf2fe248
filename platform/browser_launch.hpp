// Opens a web page in a browser's app window: the installed browsers are tried in
// a fixed order, each started with one argument vector (never a shell), not waited
// for and reaped in the background; the desktop's opener is the fallback.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Edge and Chrome where their Linux packages install them, then Debian's Chromium.
std::vector<std::string> default_browser_candidates();

struct BrowserLauncher {
  std::vector<std::string> candidates = default_browser_candidates();
  std::string fallback = "xdg-open";  // looked up in PATH, the URL as its one argument
};

enum class BrowserStart { Browser, Fallback, None };

// "--app={url}" "--window-size=1280,800" to the first candidate that exists and
// starts; else the fallback with the URL.
BrowserStart open_app_window(const std::string& url, const BrowserLauncher& launcher = {});

// Starts `program` (a path, or a name looked up in PATH) with `args`; the child is
// reaped by a waiting thread of its own. False when it could not be started.
bool start_detached(const std::string& program, const std::vector<std::string>& args);
// Waits for the child in a thread of its own, so it never stays a zombie.
void reap_in_background(pid_t pid);

}  // namespace platform
