// The host session's send pipeline: every encoded session message for one viewer
// leaves through it, in order, sealed onto the session's relay connection. On a
// busy line it holds at most one picture back, drops pictures a newer one made
// stale, and asks the encoder for a key frame so the viewer can start over.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "net/relay_writer.hpp"
#include "security/session_cipher.hpp"

namespace hostside {

using MsgBytes = std::vector<uint8_t>;

// The session's relay-form cipher, shared by opening (the relay loop) and sealing.
struct LockedCipher {
  std::mutex mu;
  std::unique_ptr<crypto::SessionCipher> cipher;
};

// Shared with the capture and encoder threads.
struct PacingRecord {
  base::Clock::time_point start{};
  std::atomic<uint64_t> last_picture{0};  // ms since start + 1; 0 = none
  std::atomic<uint8_t> paused{0};         // while set, pictures are dropped
};

struct SendInputs {
  net::OutQueue relay;                       // the relay connection's outgoing queue
  net::Backlog backlog;                      // its count of unwritten messages
  std::shared_ptr<net::Notifier> notifier;   // signalled after every written message
  std::shared_ptr<LockedCipher> cipher;
  std::shared_ptr<std::atomic<bool>> keyframe_request;
  std::shared_ptr<PacingRecord> pacing;   // may be empty
  // The direct path for Video: true when it took the message.
  std::function<bool(const MsgBytes&)> direct_video;
  std::shared_ptr<base::Clock> clock = base::system_clock();
};

enum class PictureKind { Whole, Partial, Other };
PictureKind picture_kind(const MsgBytes& m);

// The pipeline's decisions, one call per event; the loop below drives it.
class SendPipeline {
 public:
  explicit SendPipeline(SendInputs in);
  ~SendPipeline();  // logs the session-end count
  // False when the relay queue is closed (the pipeline ends).
  bool on_message(MsgBytes m);
  bool on_written();
  // One relay send: backlog + 1, picture time noted, sealed, queued.
  bool send_relay(const MsgBytes& m);

  uint64_t dropped() const { return dropped_; }
  bool holding() const { return held_.has_value(); }
  bool drop_mode() const { return drop_mode_; }

 private:
  bool busy() const;
  bool drain_held();
  void note_picture_time();

  SendInputs in_;
  std::optional<MsgBytes> held_;
  uint64_t dropped_ = 0;
  uint32_t drop_run_ = 0;
  bool drop_mode_ = false;
  bool keyframe_pending_ = false;
  base::Clock::time_point last_report_;
};

// Runs the pipeline without a thread of its own: each put drains the queue on the
// sender's thread (under a lock, so in put order), each written message (the notifier)
// lets a held picture go. It ends when every sender of `messages` is gone and the queue
// is drained, or when the relay queue is closed; then `messages` is closed, so later
// puts fail. Returns at once.
void start_send_pipeline(SendInputs in, base::Receiver<MsgBytes> messages);

}  // namespace hostside
