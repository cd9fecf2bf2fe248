// The meeting room as one client sees it, the events the signalling thread
// reports to the UI, the commands the UI queues for it, and the link that ties
// both sides together. JSON values that cross the queues travel as compact text
// so that this header stays light.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"

namespace meetsig {

struct Participant {
  uint64_t id = 0;
  std::string name;
  bool ton_aus = false;
  bool bild_aus = false;
  bool hand = false;
  std::string vnid;
  bool steuerbar = false;
  bool rtc_control = false;
  bool operator==(const Participant&) const = default;
};

// A control event for the in-meeting control input: sender id and the event as JSON text.
using CtlItem = std::pair<uint64_t, std::string>;

struct State {
  uint64_t ich = 0;
  std::string raum;
  std::string titel;
  uint64_t gastgeber = 0;
  std::vector<Participant> leute;
  std::vector<std::pair<uint64_t, std::string>> wartende;
  bool warteraum_an = false;
  bool im_warteraum = false;
  bool verbunden = false;
  std::string last_error;
  bool server_rtc = false;
  std::optional<base::Sender<CtlItem>> ctl_sink;
  uint64_t fern_ziel = 0;
  bool expired = false;
};

// The room state with its one lock; `poisoned` marks a state a failed writer left behind.
struct SharedState {
  std::mutex mu;
  State state;
  bool poisoned = false;
  // Set by the signalling thread while its loop runs; ends the loop from any thread.
  std::function<void()> stop_loop;
  bool loop_done = false;
  std::condition_variable done_cv;
};

struct TrackKind {
  std::string art;  // "audio" or "video"
  bool display = false;
};

namespace ev {
struct Willkommen {
  uint64_t ich = 0;
  std::string raum, titel;
  uint64_t gastgeber = 0;
  std::vector<Participant> leute;
  std::string server;
};
struct Dazu { Participant peer; };
struct Weg { uint64_t peer = 0; };
struct SchirmAus { uint64_t peer = 0; };
struct Chat { uint64_t von = 0; std::string text; bool privat = false; };
struct Tippt { uint64_t peer = 0; bool an = false; };
struct Hand { uint64_t peer = 0; bool an = false; };
struct Muted { uint64_t peer = 0; std::string art; bool an = false; };
struct ForceMuted { std::string art; };
struct Gastgeber { uint64_t peer = 0; };
struct Sprecher { std::optional<uint64_t> peer; };
struct Fernsteuerung { uint64_t peer = 0; std::string vnid; };
struct ControlRequested { uint64_t peer = 0; std::string name; bool rtc = false; };
struct ControlAnswered { uint64_t von = 0; bool gewaehrt = false; std::string vnid, ticket; bool rtc = false; };
struct FernCtl { uint64_t from = 0; std::string ev; };  // ev: JSON text
struct ControlGiveBack { uint64_t peer = 0; };
struct Zeiger { uint64_t peer = 0; float x = 0, y = 0; };
struct Bereichswunsch { uint64_t peer = 0; float x = 0, y = 0, w = 0, h = 0; };
struct Bereich { uint64_t peer = 0; float x = 0, y = 0, w = 0, h = 0; };
struct Wartet { std::string titel, text; };
struct WarteDazu { uint64_t peer = 0; std::string name; };
struct WarteWeg { uint64_t peer = 0; };
struct WaitState { bool an = false; };
struct Abgewiesen { std::string text; };
struct Rausgeworfen { std::string text; };
struct Beendet { std::string text; };
struct Spur { std::string mid; uint64_t peer = 0; std::string art; bool display = false; };
struct Sdp { std::string art, sdp; };
struct FriendError { std::string code, text; };
struct Getrennt { std::string text; };
}  // namespace ev

using MeetEvent =
    std::variant<ev::Willkommen, ev::Dazu, ev::Weg, ev::SchirmAus, ev::Chat, ev::Tippt, ev::Hand, ev::Muted,
                 ev::ForceMuted, ev::Gastgeber, ev::Sprecher, ev::Fernsteuerung, ev::ControlRequested,
                 ev::ControlAnswered, ev::FernCtl, ev::ControlGiveBack, ev::Zeiger, ev::Bereichswunsch,
                 ev::Bereich, ev::Wartet, ev::WarteDazu, ev::WarteWeg, ev::WaitState, ev::Abgewiesen,
                 ev::Rausgeworfen, ev::Beendet, ev::Spur, ev::Sdp, ev::FriendError, ev::Getrennt>;

namespace cmd {
struct Chat { std::string text; };
struct Typing { bool on = false; };
struct Hand { bool on = false; };
struct Mute { std::string kind; bool on = false; };
struct Lobby { std::string action; std::optional<uint64_t> peer; };
struct HostAction { std::string action; std::optional<uint64_t> peer; };
struct Screen { bool on = false; };
struct Remote { bool on = false; std::string vnid; };
struct Raw { std::string json; };  // a JSON value as text
struct Leave {};
}  // namespace cmd

// The variant index is the command's tag number.
using SigCommand = std::variant<cmd::Chat, cmd::Typing, cmd::Hand, cmd::Mute, cmd::Lobby, cmd::HostAction,
                                cmd::Screen, cmd::Remote, cmd::Raw, cmd::Leave>;

// The command queue: unbounded, many senders, one consumer (the signalling loop),
// which registers a waker so that a queued command wakes its event loop.
struct CommandQueue {
  std::mutex mu;
  std::deque<SigCommand> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> waker;  // called under `mu`; must not block
};

class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<CommandQueue> q);
  CommandSender(const CommandSender& o);
  CommandSender(CommandSender&& o) noexcept : q_(std::move(o.q_)) {}
  CommandSender& operator=(CommandSender o) noexcept {
    std::swap(q_, o.q_);
    return *this;
  }
  ~CommandSender();
  // False (the command dropped) once the signalling loop has ended.
  bool send(SigCommand c) const;
  explicit operator bool() const { return static_cast<bool>(q_); }

 private:
  std::shared_ptr<CommandQueue> q_;
};

// The consumer's side; closing it makes every later send drop its command.
class CommandReceiver {
 public:
  CommandReceiver() = default;
  explicit CommandReceiver(std::shared_ptr<CommandQueue> q) : q_(std::move(q)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver() { close(); }
  // A command, or none; `closed` is set when none can come any more.
  std::optional<SigCommand> try_recv(bool* closed = nullptr);
  void set_waker(std::function<void()> w);
  void close();

 private:
  std::shared_ptr<CommandQueue> q_;
};

std::pair<CommandSender, CommandReceiver> command_channel();

// The handle the meeting keeps; releasing it queues Leave first.
class MeetSigLink {
 public:
  MeetSigLink(base::Receiver<MeetEvent> events, CommandSender commands, std::shared_ptr<SharedState> state,
              std::thread thread = {});
  MeetSigLink(MeetSigLink&&) noexcept = default;
  MeetSigLink& operator=(MeetSigLink&& o) noexcept;
  MeetSigLink(const MeetSigLink&) = delete;
  MeetSigLink& operator=(const MeetSigLink&) = delete;
  ~MeetSigLink();
  // Queues Leave and drops this side's queues without waiting; the thread is waited
  // for (at most a second, then stopped) when the link is released.
  void hang_up();

  base::Receiver<MeetEvent> events;
  CommandSender commands;
  std::shared_ptr<SharedState> state;

 private:
  void release();
  std::thread thread_;
};

// A full copy of the room state; an empty state when it is unusable.
State snapshot_state(const std::shared_ptr<SharedState>& shared);

}  // namespace meetsig

namespace meetui {
// Sets the participant whose PC this client controls (0 clears it).
void set_control_target(const std::shared_ptr<meetsig::SharedState>& shared, uint64_t peer);
}  // namespace meetui
