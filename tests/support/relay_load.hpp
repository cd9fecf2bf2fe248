// A load client for od-relay: many remote sessions at once, each a host (control
// connection plus the attached session connection, as the real host does) and a viewer,
// echoing tagged messages. Counts what got lost, reordered, to the wrong session or
// damaged, and times every forward: from the sender's write to the message's arrival in
// the receiver's socket (the kernel's stamp), and on to the receiver's read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace relayload {

struct LoadConfig {
  std::string host = "127.0.0.1";
  int port = 0;
  int sessions = 100;
  double rate_hz = 10;  // messages a second each way, per session
  std::chrono::milliseconds duration{5000};
  std::size_t payload = 64;  // bytes of tagged payload per message
  // Sessions whose viewer stops reading while its host floods it with 64 KiB messages,
  // from the measured phase's start until the relay ends the session or `flood_limit` is up.
  int slow_readers = 0;
  std::chrono::milliseconds flood_limit{60'000};
  int threads = 4;  // one event loop each
  std::chrono::seconds setup_limit{60};
  // Called on the driver's thread when the measured phase starts and ends.
  std::function<void()> on_start, on_end;
};

struct SessionCount {
  uint64_t sent_to_host = 0, got_at_host = 0, sent_to_viewer = 0, got_at_viewer = 0;
  uint64_t lost = 0, reordered = 0, crosstalk = 0, corrupt = 0;
};

struct LoadResult {
  std::string error;  // set up failed: why
  int sessions_up = 0;
  std::vector<SessionCount> sessions;  // the echoing ones, by index
  SessionCount total;
  uint64_t forwards = 0;  // messages that arrived, both ways
  double p50_ms = 0, p99_ms = 0, max_ms = 0;  // to the arrival in the receiver's socket
  double read_p50_ms = 0, read_p99_ms = 0, read_max_ms = 0;  // to the receiver's read
  double seconds = 0;  // length of the measured phase
  int slow_cut = 0;    // slow readers whose session the relay ended
  uint64_t flood_bytes = 0;
  // How late the client's own loops ran a 1 ms tick while measuring: what the client adds
  // to the delays when it cannot keep up (or does not get a core).
  double client_lag_p99_ms = 0, client_lag_max_ms = 0;
};

// Runs the load; blocking. The relay must speak plain ws (--insecure).
LoadResult run_load(const LoadConfig& config);

// utime + stime of a process in seconds, from /proc; negative when unreadable.
double process_cpu_seconds(int pid);

}  // namespace relayload
