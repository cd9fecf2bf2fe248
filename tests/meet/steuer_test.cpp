// The controlled PC's control thread with a recording executor.
#include <gtest/gtest.h>

#include "../host/fakes.hpp"
#include "../support/env.hpp"
#include "base/json.hpp"
#include "host/input_gate.hpp"
#include "meet/control/steuer.hpp"

namespace {

using namespace meetsteuer;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Checks how a remote participant's JSON events become input on the controlled PC. The first test
// feeds convert_event_text and convert_event, which yield an input message, a notice or nothing.
// The others drive a ControlLoop by hand, without a thread: the rig queues an event, runs one
// round and looks at the recorded input, the replies, the notices and the log. Time comes from a
// fake clock, and a round returns false once the loop has ended.
TEST(SteuerConvert, ConversionTable) {
  struct Case {
    const char* in;
    // Holds either an input message or a notice; nullopt means the event is dropped.
    std::optional<Converted> out;
  };
  using proto::Msg;
  // 1000 characters above the clipboard limit of 32000 checked below.
  const std::string long_text(33000, 'x');
  // Numbers that are merely out of range are pulled in for positions (0 to 10000) and wheel lines
  // (-20 to 20), but refused for buttons (0 to 4), key codes (up to 1114111, which is 0x10FFFF),
  // virtual keys (1 to 254) and specials (1 to 6). Integers must fit 64 signed bits:
  // 9223372036854775807 becomes 10000, while 18446744073709551615 is refused. A wrong type in a
  // required field such as down refuses the event, whereas the optional named just counts as
  // false.
  const Case cases[] = {
      {R"({"t":"MouseMove","x":-5,"y":12000})", Msg{proto::MouseMove{0, 10000}}},
      {R"({"t":"MouseMove","x":1.5,"y":2})", std::nullopt},
      {R"({"t":"MouseMove","x":1})", std::nullopt},
      {R"({"t":"MouseMove","x":18446744073709551615,"y":1})", std::nullopt},
      {R"({"t":"MouseMove","x":9223372036854775807,"y":-9223372036854775808})", Msg{proto::MouseMove{10000, 0}}},
      {R"({"t":"MouseButton","button":4,"down":true})", Msg{proto::MouseButton{4, true}}},
      {R"({"t":"MouseButton","button":5,"down":true})", std::nullopt},
      {R"({"t":"MouseButton","button":0})", std::nullopt},
      {R"({"t":"MouseButton","button":0,"down":1})", std::nullopt},
      {R"({"t":"Wheel","lines":100})", Msg{proto::Wheel{20}}},
      {R"({"t":"Wheel","lines":-21})", Msg{proto::Wheel{-20}}},
      {R"({"t":"Wheel","lines":"3"})", std::nullopt},
      {R"({"t":"Key","code":97,"down":true})", Msg{proto::Key{97, false, true}}},
      {R"({"t":"Key","code":97,"named":"yes","down":false})", Msg{proto::Key{97, false, false}}},
      {R"({"t":"Key","code":5,"named":true,"down":false})", Msg{proto::Key{5, true, false}}},
      {R"({"t":"Key","code":97})", std::nullopt},
      {R"({"t":"Key","code":1114112,"down":true})", std::nullopt},
      {R"({"t":"Key","code":1114111,"down":true})", Msg{proto::Key{0x10FFFF, false, true}}},
      {R"({"t":"KeyVk","vk":0,"down":true})", std::nullopt},
      {R"({"t":"KeyVk","vk":255,"down":true})", std::nullopt},
      {R"({"t":"KeyVk","vk":254,"down":true})", Msg{proto::KeyVk{254, false, true}}},
      {R"({"t":"KeyVk","vk":46,"ext":true,"down":false})", Msg{proto::KeyVk{46, true, false}}},
      {R"({"t":"Special","code":0})", std::nullopt},
      {R"({"t":"Special","code":6})", Msg{proto::Special{6}}},
      {R"({"t":"Special","code":7})", std::nullopt},
      {R"({"t":"Clipboard","text":"hi"})", Msg{proto::Clipboard{"hi"}}},
      {R"({"t":"Clipboard","text":7})", std::nullopt},
      {R"({"t":"hello"})", ControlNotice{notice::Hello{}}},
      {R"({"t":"bye","extra":1})", ControlNotice{notice::Bye{}}},
      {R"({"t":"fallback"})", ControlNotice{notice::Fallback{""}}},
      {R"({"t":"fallback","why":"kein-\u0007bild\u0085"})", ControlNotice{notice::Fallback{"kein-bild"}}},
      {R"({"t":"status","msg":"x"})", std::nullopt},
      {R"({"t":5})", std::nullopt},
      {R"(["MouseMove"])", std::nullopt},
      {R"({"t":"MouseMove")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_event_text(c.in), c.out) << c.in;

  auto clip = convert_event(json{{"t", "Clipboard"}, {"text", long_text}});
  ASSERT_TRUE(clip);
  // Text that is too long is cut and still delivered, here from 33000 to 32000 characters.
  EXPECT_EQ(std::get<proto::Clipboard>(std::get<proto::Msg>(*clip)).text.size(), 32000u);
  auto fb = convert_event(json{{"t", "fallback"}, {"why", std::string(100, 'w')}});
  ASSERT_TRUE(fb);
  // The reason of a fallback is cut in the same way, from 100 to 80 characters.
  EXPECT_EQ(std::get<notice::Fallback>(std::get<ControlNotice>(*fb)).why, std::string(80, 'w'));
}

// One control loop with fakes for input, clipboard and clock. The loop keeps pointers to these
// members and its reply callback captures this, so a Rig must stay where it was built.
struct Rig {
  testsupport::EnvGuard env{"VN_CONFIG"};
  testsupport::TempDir dir{"od-steuer"};
  hosttest::FakeInput input;
  hosttest::FakeClipboard clipboard;
  hosttest::TestWatch watch;
  hostside::HostBarFlags bar;
  hosttest::LogCapture logs;
  std::shared_ptr<ControlShared> shared = std::make_shared<ControlShared>();
  base::Sender<meetsig::CtlItem> tx;
  std::vector<std::pair<uint64_t, std::string>> replies;
  // Declared last so that it is destroyed first, while the fakes it points to still exist.
  std::unique_ptr<ControlLoop> loop;

  Rig() {
    setenv("VN_CONFIG", dir.path.c_str(), 1);
    auto [t, r] = base::channel<meetsig::CtlItem>();
    // The rig keeps the channel's sender, so replacing tx is enough to close the channel.
    tx = std::move(t);
    ControlDeps deps{&input, &clipboard, &watch.watch, &bar, watch.clock};
    loop = std::make_unique<ControlLoop>(
        std::move(r), shared, [this](uint64_t to, const json& ev) { replies.emplace_back(to, ev.dump()); }, deps);
  }
  // Queues one event and runs one round without waiting; the result is that round's, false when
  // the loop has ended.
  bool send(uint64_t from, const std::string& ev) {
    tx.send({from, ev});
    return loop->round(0ns);
  }
  void local_input_now() {
    bar.bar_wanted = true;
    // The stamp comes from the clock the loop was given, so advancing that clock lets the local
    // user's priority run out.
    bar.last_local_input = hostside::clock_ms(*watch.clock);
  }
};

TEST(SteuerThread, ExecutesOnlyTheAllowedParticipantAndLogsFiveRefusals) {
  Rig r;
  r.shared->set_region(100, 50, 1000, 500);
  r.shared->allowed = 7;
  // The position is first limited to 0,10000 and then mapped into the region: x is 100 and y is 50
  // + 500 - 1 = 549, the last row inside it.
  r.send(7, R"({"t":"MouseMove","x":-5,"y":12000})");
  r.send(7, R"({"t":"MouseMove","x":1.5,"y":0})");
  EXPECT_EQ(r.input.events, std::vector<std::string>{"move 100,549"});
  // Six refusals but five log lines, so a participant who keeps sending cannot fill the log;
  // refusals() stops at five as well.
  for (int i = 0; i < 6; ++i) r.send(9, R"({"t":"MouseButton","button":0,"down":true})");
  EXPECT_EQ(r.logs.count("meeting control: event from participant 9 refused (allowed: 7)"), 5);
  EXPECT_EQ(r.loop->refusals(), 5u);
  // The grant ends: the allowed participant's events are refused from now on.
  r.shared->allowed = 0;
  r.send(7, R"({"t":"MouseButton","button":0,"down":true})");
  EXPECT_EQ(r.input.events.size(), 1u);
  EXPECT_TRUE(r.replies.empty()) << "nothing goes back to refused senders";
}

TEST(SteuerThread, CtrlAltDelIsRefusedEvenUnderLocalPriority) {
  Rig r;
  r.shared->allowed = 3;
  r.local_input_now();
  // Other input is dropped silently under local priority, but this one must still be answered, so
  // its refusal has to come before the priority check.
  r.send(3, R"({"t":"Special","code":1})");
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0].first, 3u);
  EXPECT_EQ(json::parse(r.replies[0].second),
            (json{{"t", "status"}, {"msg", "Strg+Alt+Entf geht nur über die normale Fernsteuerung (Dienst)"}}));
  EXPECT_TRUE(r.input.events.empty());
}

TEST(SteuerThread, LocalPriorityLetsOnlyReleaseAndClipboardThrough) {
  Rig r;
  r.shared->allowed = 3;
  r.send(3, R"({"t":"KeyVk","vk":65,"down":true})");
  ASSERT_EQ(r.input.events, std::vector<std::string>{"vk 65 down"});
  // The local user starts typing: what the controller held is released at once.
  r.local_input_now();
  // A round without any event is enough to notice the local input and let go of the held key.
  r.loop->round(0ns);
  EXPECT_EQ(r.input.events.back(), "vk 65 up");
  r.input.events.clear();
  r.send(3, R"({"t":"MouseMove","x":0,"y":0})");
  r.send(3, R"({"t":"Key","code":97,"down":true})");
  r.send(3, R"({"t":"Special","code":3})");
  EXPECT_TRUE(r.input.events.empty());
  r.send(3, R"({"t":"Clipboard","text":"von drüben"})");
  r.send(3, R"({"t":"Special","code":6})");
  EXPECT_EQ(r.clipboard.written, std::vector<std::string>{"von drüben"});
  ASSERT_FALSE(r.replies.empty());
  EXPECT_EQ(json::parse(r.replies.back().second)["msg"], "Eingaben freigegeben");
  // The hold ends 1.5 s after the last local input.
  r.watch.clock->advance(1500ms);
  r.send(3, R"({"t":"MouseButton","button":1,"down":true})");
  EXPECT_EQ(r.input.events, std::vector<std::string>{"btn 1 down"});
}

TEST(SteuerThread, ChangeOfAllowedReleasesHeldInputAndSwallowsTheOldClipboard) {
  Rig r;
  // Set before anyone is allowed, so this text belongs to the local user and must not reach the
  // controller.
  r.clipboard.set("vorher kopiert");
  r.shared->allowed = 3;
  r.send(3, R"({"t":"MouseButton","button":0,"down":true})");
  r.send(3, R"({"t":"KeyVk","vk":16,"down":true})");
  // The same 200 ms later suffice for the new text to be sent, so the missing reply here is not
  // just a round that came too early.
  r.watch.clock->advance(200ms);
  r.loop->round(0ns);
  EXPECT_TRUE(r.replies.empty()) << "the text from before the grant is not sent";
  r.clipboard.set("neu");
  r.watch.clock->advance(200ms);
  r.loop->round(0ns);
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0].first, 3u);
  EXPECT_EQ(json::parse(r.replies[0].second), (json{{"t", "Clipboard"}, {"text", "neu"}}));
  r.input.events.clear();
  // Participant 3's held input must not carry over to participant 4. The next round lets go of it
  // without an event, the key before the button.
  r.shared->allowed = 4;
  r.loop->round(0ns);
  EXPECT_EQ(r.input.events, (std::vector<std::string>{"vk 16 up", "btn 0 up"}));
}

TEST(SteuerThread, NoticesAreQueuedWithTheSender) {
  Rig r;
  r.shared->allowed = 5;
  r.send(5, R"({"t":"hello"})");
  r.send(5, R"({"t":"fallback","why":")" + std::string(100, 'k') + R"("})");
  r.send(5, R"({"t":"bye"})");
  // Participant 6 is not allowed, so this notice is not queued and three remain.
  r.send(6, R"({"t":"bye"})");
  auto n = r.shared->take_notices();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0], (std::pair<uint64_t, ControlNotice>{5, notice::Hello{}}));
  EXPECT_EQ(n[1], (std::pair<uint64_t, ControlNotice>{5, notice::Fallback{std::string(80, 'k')}}));
  EXPECT_EQ(n[2], (std::pair<uint64_t, ControlNotice>{5, notice::Bye{}}));
  // Taking the notices empties the queue, so each is handed out once.
  EXPECT_TRUE(r.shared->take_notices().empty());
}

TEST(SteuerThread, RegionUpdatesAndDroppedHandleStopAndRelease) {
  Rig r;
  r.shared->allowed = 5;
  r.shared->set_region(0, 0, 0, 500);  // no area: kept as it was
  // The region still has its initial 1920 by 1080 at 0,0, so the maximum of 10000 lands on the
  // last pixel, 1919,1079.
  r.send(5, R"({"t":"MouseMove","x":10000,"y":10000})");
  // Regions may start left of zero, as with a monitor to the left of the main one: x 0 then maps
  // to -1920.
  r.shared->set_region(-1920, 0, 1920, 1080);
  r.send(5, R"({"t":"MouseMove","x":0,"y":10000})");
  r.send(5, R"({"t":"KeyVk","vk":17,"down":true})");
  EXPECT_EQ(r.input.events, (std::vector<std::string>{"move 1919,1079", "move -1920,1079", "vk 17 down"}));
  {
    // Its destructor runs at the end of this block; it sets allowed to 0 and raises stop.
    ControlInputHandle h(r.tx, r.shared);
  }
  EXPECT_EQ(r.shared->allowed.load(), 0u);
  EXPECT_TRUE(r.shared->stop.load());
  // The round that sees the stop still releases the held key before it reports the end, and later
  // rounds keep returning false.
  EXPECT_FALSE(r.loop->round(0ns));
  EXPECT_EQ(r.input.events.back(), "vk 17 up");
  EXPECT_FALSE(r.loop->round(0ns));
}

TEST(SteuerThread, EndsWhenTheLastSenderIsGone) {
  Rig r;
  r.shared->allowed = 5;
  r.send(5, R"({"t":"MouseButton","button":2,"down":true})");
  // Drops the last sender while participant 5 is still allowed and stop is not set, so the closed
  // channel alone must end the loop and release the button.
  r.tx = base::Sender<meetsig::CtlItem>();
  EXPECT_FALSE(r.loop->round(0ns));
  EXPECT_EQ(r.input.events.back(), "btn 2 up");
}

}  // namespace
