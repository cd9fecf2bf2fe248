// One connection to the X server, with errors recorded instead of ending the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

struct _XDisplay;

namespace platform::x11 {

// Xlib's handlers are process-wide; ours record each error against its connection.
class Connection {
 public:
  // `name` null: the DISPLAY variable. An error when no server answers.
  static Result<std::shared_ptr<Connection>> open(const char* name = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* display() const { return dpy_; }
  uint64_t root() const { return root_; }
  int screen() const { return screen_; }
  // Current size of the root window (follows resolution changes).
  std::pair<uint32_t, uint32_t> root_size() const;
  // The connection broke (server gone, client killed); nothing more will work on it.
  bool broken() const;

  // Makes the server answer everything sent so far, then returns and clears the first
  // error recorded since the last call, as "RequestName: ErrorText (code)".
  std::optional<std::string> take_error();
  // The same without the round trip, for right after a request whose reply came back:
  // the errors of everything sent before it have arrived by then.
  std::optional<std::string> take_received_error();
  // Clears what was recorded without a round trip.
  void clear_error();

  // Event bases of the extensions in use; -1 when the extension is missing.
  int damage_event_base = -1;
  int randr_event_base = -1;
  bool has_shm = false;
  bool has_composite = false;
  bool has_damage = false;
  bool has_randr = false;
  // The marked windows' places as last read, on a connection whose events are read
  // (see watch_marks in capture_exclusion.hpp); null elsewhere.
  struct MarkCache;
  std::shared_ptr<MarkCache> marks;
  // The window through which grabs read the root's background beneath the marked
  // windows (see show_beneath); made on the first such grab.
  struct Beneath;
  std::shared_ptr<Beneath> beneath;

 private:
  Connection() = default;
  _XDisplay* dpy_ = nullptr;
  const std::atomic<bool>* broken_ = nullptr;
  uint64_t root_ = 0;
  int screen_ = 0;
};

// A bare Xlib connection under the same handlers, for layers that keep their own
// Display: errors never end the process, a lost server only marks it broken.
// `name` null: the DISPLAY variable.
Result<_XDisplay*> open_watched(const char* name);
bool watched_broken(_XDisplay* d);
// Frees the connection (without a word to a server that is gone).
void close_watched(_XDisplay* d);

// A display name with a host part ("host:0") means the pictures travel over the network.
bool is_remote_display(const char* name);

}  // namespace platform::x11
