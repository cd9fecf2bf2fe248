/*
 * Tests the loop that stands between a viewer's messages and the injector and decides turn by turn
 * whether input may pass. Messages are pushed into a channel, cycle() handles them, and the
 * outcome shows in the fake input's record, the sent messages and the gate's state. Local input, a
 * pause or another controller holds input back and releases what the viewer still held. Sessions
 * share the bar flags, the controller slot, the pointer watch and a clock moved by hand, so most
 * time limits are checked to the millisecond without waiting. finish() has to follow the last
 * cycle() to let go of keys and of the controller slot.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "fakes.hpp"
#include "host/input_gate.hpp"

namespace hosttest {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// One session's gate over fakes; sessions of one test share the bar flags,
// the controller slot, the pointer watch and the clock.
struct Shared {
  // Each gate keeps pointers to these members, so a Shared is declared before the sessions that
  // use it and outlives them.
  TestWatch tw;
  HostBarFlags bar;
  ControllerSlot slot;
  FakeClipboard clipboard;
};

// Must stay where it was built: the callbacks and the backend pointer given to the gate hold this
// object's address.
struct Session {
  FakeInput input;
  // Optional, so that a test can drop the sender and thereby close the gate's input channel.
  std::optional<base::Sender<proto::Msg>> tx;
  std::vector<proto::Msg> sent;
  bool outgoing_open = true;
  bool clipboard_setting = true;
  int accepted = 0;
  std::vector<std::string> statuses;
  std::vector<proto::Msg> files;
  std::unique_ptr<InputGateLoop> gate;

  // The two switches differ: clipboard_allowed is the session's permission, while with_clipboard
  // decides whether the gate is given a clipboard at all.
  Session(Shared& s, uint64_t id, bool clipboard_allowed = true, bool with_clipboard = false) {
    auto [t, rx] = base::channel<proto::Msg>();
    tx = std::move(t);
    InputGateArgs a;
    a.input = std::move(rx);
    a.send = [this](const proto::Msg& m) {
      // A false return stands for a closed connection and is how the gate learns that it can no
      // longer send.
      if (!outgoing_open) return false;
      sent.push_back(m);
      return true;
    };
    a.capture_rect = [] { return ScreenRect{0, 0, 1000, 1000}; };
    a.session_stop = std::make_shared<std::atomic<bool>>(false);
    a.controller_id = id;
    a.clipboard_allowed = clipboard_allowed;
    a.clipboard_sync = [this] { return clipboard_setting; };
    a.set_status = [this](std::string t) { statuses.push_back(std::move(t)); };
    a.input_accepted = [this] { ++accepted; };
    a.file_message = [this](const proto::Msg& m) { files.push_back(m); };
    a.backend = &input;
    a.clipboard = with_clipboard ? &s.clipboard : nullptr;
    a.bar = &s.bar;
    a.slot = &s.slot;
    a.watch = &s.tw.watch;
    a.clock = s.tw.clock;
    gate = std::make_unique<InputGateLoop>(std::move(a));
  }
  void push(const proto::Msg& m) { tx->send(m); }
  // Runs turns until the queue is empty (and one more for the clipboard).
  void drain() {
    // Turns do not wait for messages. The check of i forces a second turn even if the first
    // emptied the queue, and 100 turns bound the loop; it also stops when the gate reports its
    // end.
    for (int i = 0; i < 100 && gate->cycle(0ns); ++i) {
      if (tx->backlog() == 0 && i > 0) break;
    }
  }
  Events take() {
    Events e;
    e.swap(input.events);
    return e;
  }
};

TEST(InputGate, LocalInputHoldsRemoteInputBackFor1500Ms) {
  Shared s;
  LogCapture log;
  Session a(s, 1);
  // Local input and pauses count only while the bar is wanted, so this flag comes first.
  s.bar.bar_wanted = true;
  a.push(proto::KeyVk{65, false, true});
  a.drain();
  EXPECT_EQ(a.take(), Events{"vk 65 down"});

  s.bar.last_local_input = clock_ms(*s.tw.clock);
  a.push(proto::KeyVk{66, false, true});
  a.drain();
  EXPECT_EQ(a.gate->state(), InputGate::LocalActive);
  EXPECT_EQ(a.take(), Events{"vk 65 up"});  // held keys released once, the new key dropped
  s.tw.clock->advance(1499ms);
  a.push(proto::KeyVk{67, false, true});
  a.drain();
  EXPECT_EQ(a.take(), Events{});
  // The limit is exact: after 1499 ms key 67 is still dropped, at 1500 ms key 68 passes.
  s.tw.clock->advance(1ms);
  a.push(proto::KeyVk{68, false, true});
  a.drain();
  EXPECT_EQ(a.gate->state(), InputGate::Open);
  EXPECT_EQ(a.take(), Events{"vk 68 down"});
  EXPECT_EQ(log.count("remote input gate: LocalActive"), 1);
  EXPECT_EQ(log.count("remote input gate: Open"), 1);
}

TEST(InputGate, PauseDropsInputButReleaseAllStillWorks) {
  Shared s;
  Session a(s, 1);
  s.bar.bar_wanted = true;
  a.push(proto::KeyVk{17, false, true});
  a.drain();
  a.take();
  s.bar.paused = true;
  // No message is waiting here: the turn itself notices the pause and releases the held key.
  a.gate->cycle(0ns);
  EXPECT_EQ(a.gate->state(), InputGate::Paused);
  EXPECT_EQ(a.take(), Events{"vk 17 up"});
  a.push(proto::MouseMove{10, 10});
  a.push(proto::MouseButton{0, true});
  a.push(proto::KeyVk{18, false, true});
  // Special keys are held back like other input; only code 6, the release-all, gets through below.
  a.push(proto::Special{2});
  a.drain();
  EXPECT_EQ(a.take(), Events{});
  // Held keys from before the pause are gone already; a release-all still runs.
  a.push(proto::Special{6});
  a.drain();
  EXPECT_EQ(a.statuses.back(), "Sondertaste: Eingaben freigegeben");
}

TEST(InputGate, WithoutTheBarLocalInputDoesNotCount) {
  Shared s;
  Session a(s, 1);
  s.bar.last_local_input = clock_ms(*s.tw.clock);
  // Both reasons for holding back are set, but bar_wanted is still false, so neither takes effect.
  s.bar.paused = true;
  a.push(proto::KeyVk{65, false, true});
  a.drain();
  EXPECT_EQ(a.gate->state(), InputGate::Open);
  EXPECT_EQ(a.take(), Events{"vk 65 down"});
}

// Session b sends at 0 ms and is the controller. At 300 ms a is refused; at 1000 ms b has been
// silent for a full second and a takes over.
TEST(InputGate, OneControllerAtATimeWithTakeoverAfterASecond) {
  Shared s;
  LogCapture log;
  Session a(s, 1), b(s, 2);
  b.push(proto::KeyVk{16, false, true});
  b.drain();
  EXPECT_EQ(b.take(), Events{"vk 16 down"});
  s.tw.clock->advance(300ms);
  a.push(proto::KeyVk{65, false, true});
  a.drain();
  EXPECT_EQ(a.take(), Events{});  // b is the controller
  s.tw.clock->advance(700ms);
  a.push(proto::KeyVk{65, false, true});
  a.drain();
  EXPECT_EQ(a.take(), Events{"vk 65 down"});
  EXPECT_EQ(log.count("remote input: controller 1 takes over from 2"), 1);
  b.push(proto::KeyVk{66, false, true});
  b.drain();
  EXPECT_EQ(b.take(), Events{"vk 16 up"});  // refused, and its held key let go
  s.tw.clock->advance(500ms);
  a.push(proto::KeyVk{65, false, false});  // a keeps control while it keeps sending
  a.drain();
  s.tw.clock->advance(900ms);
  // The clock stands at 2400 ms, 1400 after the takeover but only 900 after a's last message at
  // 1500. The silence counts, not the length of control, so b is refused.
  b.push(proto::KeyVk{66, false, true});
  b.drain();
  EXPECT_EQ(b.take(), Events{});
  EXPECT_EQ(log.count("takes over"), 1);
}

TEST(InputGate, NonInputMessagesClaimNothing) {
  Shared s;
  Session a(s, 1), b(s, 2);
  b.push(proto::KeyVk{16, false, true});
  b.drain();
  a.push(proto::Special{6});
  a.push(proto::Clipboard{"x"});
  a.push(proto::FileAck{3, 10});
  a.push(proto::FileOffer{4, "f", 1});
  a.drain();
  EXPECT_EQ(a.accepted, 0);
  EXPECT_EQ(a.files.size(), 2u);
  // The slot is shared between sessions and guarded by its mutex, so it is read under the lock
  // here too.
  std::lock_guard lk(s.slot.mu);
  EXPECT_EQ(s.slot.controller, 2u);
}

TEST(InputGate, OnlyTheNewestOfQueuedMovesIsInjected) {
  Shared s;
  Session a(s, 1);
  for (int i = 1; i <= 10; ++i) a.push(proto::MouseMove{i * 1000, i * 1000});
  a.push(proto::KeyVk{65, false, true});
  a.push(proto::MouseMove{0, 0});
  a.drain();
  // Ten moves in a row shrink to the last one, 10000,10000, which is pixel 999,999 on a 1000 wide
  // screen. The key ends the run, so the later move stays behind it and order is kept.
  EXPECT_EQ(a.take(), (Events{"move 999,999", "vk 65 down", "move 0,0"}));
  // Counts what was injected, not what arrived: move, key, move.
  EXPECT_EQ(a.accepted, 3);
}

TEST(InputGate, TheClipboardOfTheSessionStartIsOffered) {
  Shared s;
  s.clipboard.set("copied before");
  Session a(s, 1, true, true);
  // The first turn offers what was copied before the session began; the turn 150 ms later finds
  // the same text and sends nothing.
  a.gate->cycle(0ns);
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(a.sent[0], proto::Msg(proto::Clipboard{"copied before"}));
  s.tw.clock->advance(150ms);
  a.gate->cycle(0ns);
  EXPECT_EQ(a.sent.size(), 1u);
  s.clipboard.set("later");
  // Two further turns 150 ms apart must yield the new text exactly once.
  s.tw.clock->advance(150ms);
  a.gate->cycle(0ns);
  s.tw.clock->advance(150ms);
  a.gate->cycle(0ns);
  ASSERT_EQ(a.sent.size(), 2u);
  EXPECT_EQ(a.sent[1], proto::Msg(proto::Clipboard{"later"}));
}

TEST(InputGate, ClipboardNeedsBothSwitches) {
  for (auto [allowed, setting] : {std::pair{false, true}, std::pair{true, false}}) {
    Shared s;
    s.clipboard.set("secret");
    Session a(s, 1, allowed, true);
    a.clipboard_setting = setting;
    a.gate->cycle(0ns);
    EXPECT_TRUE(a.sent.empty());
    // A text from the viewer is written only while the user's setting permits it.
    a.push(proto::Clipboard{"from viewer"});
    a.drain();
    // The pair with the setting on but no permission still writes the viewer's text; the pair with
    // the setting off does not.
    EXPECT_EQ(!s.clipboard.written.empty(), setting);
  }
}

// An idle gate sleeps until the clipboard is due; keys or buttons held for the viewer
// bring back the 40 ms turn, so that a pause or local input releases them soon.
TEST(InputGate, WaitsForTheClipboardUnlessInputIsHeld) {
  Shared s;
  Session with(s, 1, true, true), without(s, 2);
  with.gate->cycle(0ns);
  without.gate->cycle(0ns);
  EXPECT_EQ(with.gate->next_wait(), 150ms);
  EXPECT_EQ(without.gate->next_wait(), 2s);
  s.tw.clock->advance(100ms);
  // The clipboard is due 150 ms after the last look, so 50 ms remain after 100. After 145 only 5
  // would remain, and the wait is raised to 40.
  EXPECT_EQ(with.gate->next_wait(), 50ms);
  s.tw.clock->advance(45ms);
  EXPECT_EQ(with.gate->next_wait(), 40ms) << "never below the gate's turn";

  for (const proto::Msg& down : {proto::Msg(proto::KeyVk{65, false, true}), proto::Msg(proto::MouseButton{1, true})}) {
    Session a(s, 3);
    a.push(down);
    a.drain();
    EXPECT_EQ(a.gate->next_wait(), 40ms);
    s.bar.bar_wanted = true;
    s.bar.paused = true;
    // The pause comes without a message, so the gate finds it only because its wait was cut to 40
    // ms.
    a.gate->cycle(a.gate->next_wait());
    EXPECT_EQ(a.take().back(), std::holds_alternative<proto::KeyVk>(down) ? "vk 65 up" : "btn 1 up");
    // With nothing held and no clipboard the gate goes back to its idle wait.
    EXPECT_EQ(a.gate->next_wait(), 2s);
    s.bar.bar_wanted = false;
    s.bar.paused = false;
  }
}

// With a clipboard that tells of its changes the gate looks by the clock no more: it
// sleeps its idle turn, and a change or a message wakes it within its wait.
TEST(InputGate, AChangeOfTheClipboardOrAMessageWakesTheGate) {
  Shared s;
  s.clipboard.tells = true;
  Session a(s, 1, true, true);
  a.gate->cycle(0ns);
  EXPECT_TRUE(a.sent.empty());
  EXPECT_EQ(a.gate->next_wait(), 2s);
  s.tw.clock->advance(100ms);
  EXPECT_EQ(a.gate->next_wait(), 2s) << "nothing changed: no look at the clipboard is due";
  s.clipboard.set("copied");
  // The last look was 100 ms ago, so a change now is read after the remaining 50 ms and not at
  // once.
  EXPECT_EQ(a.gate->next_wait(), 50ms) << "a change waits out the rest of the clipboard's pace";
  s.tw.clock->advance(50ms);
  // Far longer than the test should run, so a single wait that times out makes the final check
  // fail.
  const auto long_wait = std::chrono::seconds(60);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.gate->cycle(long_wait));  // the wake of the change is pending
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(a.sent[0], proto::Msg(proto::Clipboard{"copied"}));
  EXPECT_EQ(a.gate->next_wait(), 2s);

  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    a.push(proto::KeyVk{65, false, true});
  });
  // Loops because a turn may end without the key having arrived; the record is looked at before
  // each new wait.
  while (a.take().empty() && a.gate->cycle(long_wait)) {
  }
  sender.join();
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    a.tx.reset();
  });
  // Goes on until the closed channel makes cycle() return false.
  while (a.gate->cycle(long_wait)) {
  }
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, long_wait) << "woken, not timed out";
}

TEST(InputGate, EndsWhenAChannelCloses) {
  Shared s;
  {
    Session a(s, 1);
    a.push(proto::KeyVk{65, false, true});
    a.push(proto::MouseButton{1, true});
    a.drain();
    a.take();
    a.tx.reset();
    EXPECT_FALSE(a.gate->cycle(0ns));
    // Releases keys first, then buttons, and frees the controller slot, where 0 means that nobody
    // is in control.
    a.gate->finish();
    EXPECT_EQ(a.take(), (Events{"vk 65 up", "btn 1 up"}));
    std::lock_guard lk(s.slot.mu);
    EXPECT_EQ(s.slot.controller, 0u);
  }
  EXPECT_EQ(s.tw.watch.users, 0u);
  s.clipboard.set("t");
  Session b(s, 2, true, true);
  // The closed way out shows only when the gate sends something, so the clipboard holds a text for
  // the first turn to offer.
  b.outgoing_open = false;
  EXPECT_FALSE(b.gate->cycle(0ns));
}

// Whatever arrives, nothing lands outside the monitor and no key stays held.
TEST(InputGate, RandomInputNeverEscapesTheMonitorOrStaysHeld) {
  Shared s;
  Session a(s, 1);
  // The seed is fixed, so a failure can be repeated with the same messages.
  std::mt19937 rng(7);
  auto any32 = [&] { return static_cast<int32_t>(rng()); };
  for (int i = 0; i < 3000; ++i) {
    switch (rng() % 7) {
      case 0: a.push(proto::MouseMove{any32(), any32()}); break;
      case 1: a.push(proto::MouseButton{static_cast<uint8_t>(rng()), rng() % 2 == 0}); break;
      case 2: a.push(proto::KeyVk{static_cast<uint16_t>(rng()), rng() % 2 == 0, rng() % 2 == 0}); break;
      case 3: a.push(proto::Key{static_cast<uint32_t>(rng()), rng() % 2 == 0, rng() % 2 == 0}); break;
      // Gives the codes 2 to 9, which cover release-all as well as unknown ones.
      case 4: a.push(proto::Special{static_cast<uint8_t>(rng() % 8 + 2)}); break;
      case 5: a.push(proto::Wheel{any32()}); break;
      default: a.push(proto::MouseDelta{any32(), any32()}); break;
    }
    a.gate->cycle(0ns);
  }
  a.drain();
  a.gate->finish();
  int downs = 0, ups = 0;
  std::set<std::string> down_now;
  for (const auto& e : a.input.events) {
    if (e.starts_with("move ")) {
      int x = 0, y = 0;
      ASSERT_EQ(sscanf(e.c_str(), "move %d,%d", &x, &y), 2);
      EXPECT_TRUE(x >= 0 && x < 1000 && y >= 0 && y < 1000) << e;
    }
    if (e.starts_with("vk ")) {
      std::string key = e.substr(0, e.rfind(' '));
      // Cuts the direction and then the extended mark, so "vk 17e down" and "vk 17 up" count as
      // the same key.
      if (!key.empty() && key.back() == 'e') key.pop_back();
      if (e.ends_with(" down")) {
        ++downs;
        down_now.insert(key);
      } else {
        ++ups;
        down_now.erase(key);
      }
    }
  }
  // Without any presses and releases the check for held keys would pass without having tested
  // anything.
  EXPECT_GT(downs, 0);
  EXPECT_GT(ups, 0);
  EXPECT_TRUE(down_now.empty());
}

}  // namespace
}  // namespace hosttest
