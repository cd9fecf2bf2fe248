// The controlled PC's side of in-meeting control: a thread that takes the
// control events the meeting server forwards, lets through only those of the
// one allowed participant, and runs them through the host's input executor.
// Events come from the network and may be anything; the converter checks them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "meet/control_slot.hpp"
#include "meet/signal/room.hpp"
#include "proto/msg.hpp"

namespace hostside {
class InputBackend;
class ClipboardAccess;
struct PointerWatch;
struct HostBarFlags;
}  // namespace hostside

namespace meetsteuer {

inline constexpr size_t kFallbackWhyMax = 80;
inline constexpr size_t kClipboardMaxChars = 32000;
inline constexpr uint32_t kRefusalLogLimit = 5;

namespace notice {
struct Hello { bool operator==(const Hello&) const = default; };
struct Fallback { std::string why; bool operator==(const Fallback&) const = default; };
struct Bye { bool operator==(const Bye&) const = default; };
}  // namespace notice
using ControlNotice = std::variant<notice::Hello, notice::Fallback, notice::Bye>;

// What one control event becomes: an input message for the executor or a notice.
using Converted = std::variant<proto::Msg, ControlNotice>;

std::optional<Converted> convert_event(const nlohmann::json& value);
// The same for the JSON text the signalling layer hands over; bad JSON converts to nothing.
std::optional<Converted> convert_event_text(std::string_view text);

struct ControlShared {
  meetctl::ControlSlot<std::pair<uint64_t, ControlNotice>> slot;  // notice queue and region
  std::atomic<uint64_t> allowed{0};
  std::atomic<bool> stop{false};

  std::vector<std::pair<uint64_t, ControlNotice>> take_notices() { return slot.take(); }
  void set_region(int32_t x, int32_t y, int32_t width, int32_t height) { slot.set_viewport(x, y, width, height); }
  meetctl::Viewport region() const { return slot.viewport(); }
};

// Sends one control event to a participant; does nothing once signalling is gone.
using Reply = std::function<void(uint64_t participant, const nlohmann::json& event)>;

// The PC's facilities the thread works with; tests hand in fakes.
struct ControlDeps {
  hostside::InputBackend* backend = nullptr;      // required
  hostside::ClipboardAccess* clipboard = nullptr; // none: no clipboard
  hostside::PointerWatch* watch = nullptr;        // none: the process's watch
  hostside::HostBarFlags* bar = nullptr;          // none: the process's host bar
  std::shared_ptr<base::Clock> clock;             // none: the system clock
};

// One control thread's state; the thread body turns it until it ends.
class ControlLoop {
 public:
  ControlLoop(base::Receiver<meetsig::CtlItem> rx, std::shared_ptr<ControlShared> shared, Reply reply,
              ControlDeps deps);
  ~ControlLoop();
  ControlLoop(const ControlLoop&) = delete;
  ControlLoop& operator=(const ControlLoop&) = delete;

  // One round; false once the loop has ended. `wait` bounds the wait for an event.
  bool round(std::chrono::nanoseconds wait);
  uint32_t refusals() const { return refusals_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint32_t refusals_ = 0;
};

void control_input_thread(base::Receiver<meetsig::CtlItem> rx, std::shared_ptr<ControlShared> shared, Reply reply,
                          ControlDeps deps);

// What the running meeting keeps of one control thread; dropping it stops the thread.
class ControlInputHandle {
 public:
  ControlInputHandle(base::Sender<meetsig::CtlItem> tx, std::shared_ptr<ControlShared> shared)
      : tx_(std::move(tx)), shared_(std::move(shared)) {}
  ControlInputHandle(ControlInputHandle&&) noexcept = default;
  ControlInputHandle& operator=(ControlInputHandle&& o) noexcept;
  ControlInputHandle(const ControlInputHandle&) = delete;
  ControlInputHandle& operator=(const ControlInputHandle&) = delete;
  ~ControlInputHandle() { release(); }

  const base::Sender<meetsig::CtlItem>& sender() const { return tx_; }
  const std::shared_ptr<ControlShared>& shared() const { return shared_; }

 private:
  void release();
  base::Sender<meetsig::CtlItem> tx_;
  std::shared_ptr<ControlShared> shared_;
};

// Starts the detached thread "meet-control-input"; the thread owns `deps`' backend
// through `keep` when given (the system input opened for it).
ControlInputHandle start_control_input(std::shared_ptr<ControlShared> shared, Reply reply, ControlDeps deps,
                                       std::shared_ptr<void> keep = nullptr);

}  // namespace meetsteuer
