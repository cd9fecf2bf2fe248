// Named mutexes and events between the processes of one user, standing in for
// the session-local named kernel objects. Everything lives in a per-user
// runtime folder of mode 0700 that only its owner can enter, so only the same
// user can hold a mutex or signal an event.
//
// A mutex is an open description lock on "<name>.lock" (released when the last
// handle closes or the process ends); an event is a listening Unix-domain socket
// "<name>.sock" whose owner checks each caller's credentials.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform {

namespace fs = std::filesystem;

// $XDG_RUNTIME_DIR/ondara when XDG_RUNTIME_DIR is set, else /tmp/ondara-<uid>;
// created 0700 when missing. An error when it is not a real folder owned by
// this user with no access for others.
Result<fs::path> runtime_dir();

// Maps a name to a safe file name: [A-Za-z0-9._-] stay, everything else is %XX.
std::string object_file_name(std::string_view name);

class NamedMutex {
 public:
  enum class Outcome { Created, Taken, AccessDenied, Failed };
  enum class Probe { Absent, Exists, AccessDenied };

  NamedMutex() = default;
  NamedMutex(NamedMutex&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  NamedMutex& operator=(NamedMutex&& o) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex() { close(); }

  // One attempt to create the mutex. On Created, `out` holds it until closed.
  static Outcome create(std::string_view name, NamedMutex& out);
  // Exists when some handle of the mutex is open, in any process of this user.
  // Looks without taking the lock, so it never makes a create() fail.
  static Probe probe(std::string_view name);

  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// An auto-reset event owned by the one process that created it and waits on it.
class NamedEvent {
 public:
  enum class Wait { Signalled, Timeout, Failed };

  NamedEvent() = default;
  NamedEvent(NamedEvent&& o) noexcept;
  NamedEvent& operator=(NamedEvent&& o) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent() { close(); }

  // Creates the event, not signalled. Fails when a live owner already has it.
  static Result<NamedEvent> create(std::string_view name);
  // Sets the event of another (or this) process; false when there is no live owner.
  static bool signal(std::string_view name);

  // Waits until signalled (all signals since the last wait count as one), the
  // time runs out, or interrupt() was called (Failed). No limit when none.
  Wait wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Makes a wait on another thread return Failed; every later wait fails too.
  void interrupt();
  bool is_open() const { return sock_ >= 0; }
  void close();

 private:
  int sock_ = -1;
  int wake_[2] = {-1, -1};  // pipe for interrupt()
  fs::path path_;
};

// Broadcast of a registered message name to every listener of this user,
// standing in for a window message posted to all top-level windows.
class MessageListener {
 public:
  MessageListener() = default;
  MessageListener(MessageListener&& o) noexcept;
  MessageListener& operator=(MessageListener&& o) noexcept;
  ~MessageListener() { close(); }

  static Result<MessageListener> listen(std::string_view message);
  // Waits for one delivery of the message; false on time-out.
  bool wait(std::chrono::milliseconds limit);
  void close();

 private:
  NamedEvent event_;
};

// Delivers the message to every live listener; the number reached.
int broadcast_message(std::string_view message);

// Waits at most `limit` for process `pid` to end. False when the process
// cannot be opened (it does not exist or is not ours); true otherwise, also
// when the time ran out.
bool wait_for_process_exit(uint32_t pid, std::chrono::milliseconds limit);

}  // namespace platform
