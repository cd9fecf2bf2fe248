/*
 * Checks how sessions share one screen backend through SharedRegistry, with fake capturers in
 * place of a real screen. The Fixture's factory counts opens, can refuse them and hands each new
 * backend the next script; the tests then step subscribers through next_frame and release_frame.
 * The fake's first pixel byte is expected to equal the number of the grab, which tells a fresh
 * grab from a picture handed on. A "dxgi" backend is expected to lend its own buffer, so there a
 * subscriber keeps the turn until it releases the frame.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "fake_capturer.hpp"
#include "media/capture/shared_capture.hpp"

namespace capture {
namespace {

using testing::FakeCapturer;
using testing::FakeStats;
using Script = std::deque<FakeCapturer::Step>;

// A one-pixel rectangle at column l: R(5) is {5, 0, 6, 1}. Different numbers never compare equal,
// so an expected list shows which pictures it was joined from and in what order.
DirtyRect R(int32_t l) { return {l, 0, l + 1, 1}; }

// A registry whose backends are fakes; every open hands out the next prepared script.
struct Fixture {
  std::string backend_name = "screenshot";
  std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();
  // Counts attempts, including those that fail_open turns into a null backend.
  int opens = 0;
  bool fail_open = false;
  // One script is used up per successful open; with none left, the backend keeps the script
  // FakeCapturer gave it.
  std::deque<Script> scripts;
  std::vector<std::string> log;
  std::function<void()> on_grab;
  // Declared last, so it is destroyed before the members its two lambdas reach through `this`. For
  // the same reason a Fixture must stay where it was built.
  SharedRegistry registry{[this](bool, unsigned) -> std::unique_ptr<Capturer> {
                            ++opens;
                            if (fail_open) return nullptr;
                            auto f = std::make_unique<FakeCapturer>(backend_name, stats);
                            if (!scripts.empty()) {
                              f->script = scripts.front();
                              scripts.pop_front();
                            }
                            // Looks up the fixture's hook at each grab, so a test may set or
                            // change it after the backend was opened.
                            f->on_grab = [this] {
                              if (on_grab) on_grab();
                            };
                            return f;
                          },
                          [this](std::string_view s) { log.emplace_back(s); }};
};

// One whole turn. The release comes whatever the outcome was, because a turn left open would keep
// the other subscribers of a direct backend waiting.
GrabOutcome grab(Capturer& c) {
  auto g = c.next_frame(10);
  c.release_frame();
  return g;
}

// Asking for damage since n needs every entry from n + 1 on. With pictures 5 to 7 kept, 4 still
// works because 5 is the next one, while 3 would need picture 4. An empty list means nothing
// changed; nullopt means the whole picture must be taken as changed.
TEST(DamageSince, ConcatenatesNewerEntriesOrGivesUp) {
  std::deque<HistoryEntry> h = {{5, std::vector{R(5)}}, {6, std::vector{R(6)}}, {7, std::vector{R(7)}}};
  EXPECT_EQ(damage_since({}, 3), std::nullopt);
  EXPECT_EQ(damage_since(h, 4), (std::vector{R(5), R(6), R(7)}));
  EXPECT_EQ(damage_since(h, 6), (std::vector{R(7)}));
  EXPECT_EQ(damage_since(h, 7), std::vector<DirtyRect>{});
  EXPECT_EQ(damage_since(h, 3), std::nullopt);  // history does not reach back
  // Picture 6 now has no rectangles to give, which spoils any span that includes it (since 4) but
  // not one that starts after it (since 6).
  h[1].rects.reset();
  EXPECT_EQ(damage_since(h, 4), std::nullopt);  // one picture changed everything
  EXPECT_EQ(damage_since(h, 6), (std::vector{R(7)}));
}

TEST(SharedCapture, OneBackendServesEverySubscriberOfAKey) {
  Fixture f;
  f.scripts.push_back({{GrabOutcome::NewFrame, std::vector{R(1)}}, {GrabOutcome::NewFrame, std::vector{R(2)}},
                       {GrabOutcome::NewFrame, std::vector{R(3)}}});
  auto a = f.registry.open_shared(false, 0);
  auto b = f.registry.open_shared(false, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(f.opens, 1);
  EXPECT_EQ(a->name(), "screenshot");
  EXPECT_EQ(b->frame().pixels.size(), 0u);  // nothing adopted yet

  EXPECT_EQ(grab(*a), GrabOutcome::NewFrame);  // grabs #1
  EXPECT_EQ(a->damage(), std::nullopt);        // first picture: everything
  EXPECT_EQ(grab(*b), GrabOutcome::NewFrame);  // picks up #1 without grabbing
  EXPECT_EQ(f.stats->grabs, 1);
  EXPECT_EQ(b->frame().pixels[0], 1);
  EXPECT_EQ(b->frame().width, 4u);

  EXPECT_EQ(grab(*a), GrabOutcome::NewFrame);  // #2
  EXPECT_EQ(grab(*a), GrabOutcome::NewFrame);  // #3
  EXPECT_EQ(a->damage(), std::vector{R(3)});
  EXPECT_EQ(grab(*b), GrabOutcome::NewFrame);  // adopts #3 with the changes since #1
  EXPECT_EQ(b->damage(), (std::vector{R(2), R(3)}));
  EXPECT_EQ(b->frame().pixels[0], 3);
  // Five NewFrame results came from three grabs: a made all three, and b was served twice from
  // what a had grabbed.
  EXPECT_EQ(f.stats->grabs, 3);
  EXPECT_EQ(b->origin(), (std::pair<int32_t, int32_t>{10, 20}));

  // A different key is a different backend.
  auto c = f.registry.open_shared(true, 0);
  EXPECT_EQ(f.opens, 2);
  EXPECT_EQ(f.registry.live_count(), 2u);
}

TEST(SharedCapture, LateJoinerGetsTheCurrentPictureAndLaggardsLoseHistory) {
  Fixture f;
  auto a = f.registry.open_shared(false, 0);
  auto lag = f.registry.open_shared(false, 0);
  ASSERT_TRUE(a && lag);
  EXPECT_EQ(grab(*a), GrabOutcome::NewFrame);
  EXPECT_EQ(grab(*lag), GrabOutcome::NewFrame);  // lag has seen #1
  // Takes the current picture to 1 + 65 = #66. That leaves lag, still at #1, 65 pictures behind,
  // just one more than the history is expected to hold.
  for (int i = 0; i < 65; ++i) EXPECT_EQ(grab(*a), GrabOutcome::NewFrame);  // #2 .. #66

  auto late = f.registry.open_shared(false, 0);
  EXPECT_EQ(grab(*late), GrabOutcome::NewFrame);
  EXPECT_EQ(late->damage(), std::nullopt);
  EXPECT_EQ(late->frame().pixels[0], 66);
  EXPECT_EQ(f.stats->grabs, 66);  // handed out without a grab

  EXPECT_EQ(grab(*lag), GrabOutcome::NewFrame);
  EXPECT_EQ(lag->damage(), std::nullopt);  // more than 64 pictures behind
}

TEST(SharedCapture, RebuildHandsOutNothingOlderAndForgetsHistory) {
  Fixture f;
  f.scripts.push_back({{GrabOutcome::NewFrame, std::vector{R(1)}}, {GrabOutcome::NewFrame, std::vector{R(2)}}});
  f.scripts.push_back({{GrabOutcome::NewFrame, std::vector{R(9)}}});
  auto a = f.registry.open_shared(false, 2);
  auto b = f.registry.open_shared(false, 2);
  EXPECT_EQ(f.registry.subscribers(false, 2), 2u);  // what the session's rebuild line names
  EXPECT_EQ(f.registry.subscribers(false, 5), 0u);
  EXPECT_EQ(grab(*a), GrabOutcome::NewFrame);
  EXPECT_EQ(grab(*b), GrabOutcome::NewFrame);
  // Leaves a picture waiting for b, so the rebuild below has something stale that b must not be
  // given.
  EXPECT_EQ(grab(*a), GrabOutcome::NewFrame);  // #2, which b has not had

  EXPECT_EQ(f.registry.rebuild_shared(false, 2, "on request", false), std::optional<bool>(true));
  EXPECT_EQ(f.opens, 2);
  // Both backends report to the same stats object: alive falls when the old one goes, while grabs
  // runs on across the rebuild.
  EXPECT_EQ(f.stats->alive, 1);  // the old backend is gone
  EXPECT_EQ(f.log.back(), "shared capture of screen 2 rebuilt on request (3 sessions, ok=true)");

  EXPECT_EQ(grab(*b), GrabOutcome::NewFrame);  // grabbed anew, not #2 of the old backend
  EXPECT_EQ(b->frame().pixels[0], 3);           // third grab overall, first of the new backend
  EXPECT_EQ(b->damage(), std::nullopt);         // history forgotten
  EXPECT_EQ(grab(*a), GrabOutcome::NewFrame);
  EXPECT_EQ(a->damage(), std::nullopt);

  // The result has three cases: nullopt for a key nobody has open, false for a rebuild that
  // failed, true for a capture that works.
  EXPECT_EQ(f.registry.rebuild_shared(false, 5, "on request", false), std::nullopt);
}

TEST(SharedCapture, LossIsSharedUntilARebuildSucceeds) {
  Fixture f;
  f.scripts.push_back({{GrabOutcome::Lost, std::nullopt}});
  auto a = f.registry.open_shared(false, 0);
  auto b = f.registry.open_shared(false, 0);
  EXPECT_EQ(grab(*a), GrabOutcome::Lost);
  EXPECT_EQ(grab(*b), GrabOutcome::Lost);
  EXPECT_EQ(f.stats->grabs, 1);  // b was told without grabbing

  // Only-if-lost rebuild that fails leaves it lost; a new session cannot join a lost capture.
  f.fail_open = true;
  // With the last argument true, only a lost capture is rebuilt; the rebuild test passes false and
  // replaces one that still works.
  EXPECT_EQ(f.registry.rebuild_shared(false, 0, "after loss", true), std::optional<bool>(false));
  EXPECT_EQ(f.log.back(), "shared capture of screen 0 rebuilt after loss (3 sessions, ok=false)");
  EXPECT_EQ(f.registry.open_shared(false, 0), nullptr);
  EXPECT_EQ(grab(*a), GrabOutcome::Lost);

  // A joining session rebuilds a lost capture itself.
  f.fail_open = false;
  auto c = f.registry.open_shared(false, 0);
  ASSERT_TRUE(c);
  // Subscribers keep their handles across a loss: a gets pictures again through the backend that
  // c's joining opened.
  EXPECT_EQ(grab(*a), GrabOutcome::NewFrame);
  EXPECT_EQ(f.registry.rebuild_shared(false, 0, "after loss", true), std::optional<bool>(true));
  // The four are the first open, the failed rebuild, the failed join and c's join.
  EXPECT_EQ(f.opens, 4);  // not lost: no rebuild
}

TEST(SharedCapture, LastSubscriberReleasesTheBackendAndTheEntry) {
  Fixture f;
  auto a = f.registry.open_shared(false, 0);
  auto b = f.registry.open_shared(false, 0);
  a.reset();
  EXPECT_EQ(f.stats->alive, 1);
  b.reset();
  EXPECT_EQ(f.stats->alive, 0);
  EXPECT_EQ(f.registry.live_count(), 0u);
  auto c = f.registry.open_shared(false, 0);
  EXPECT_EQ(f.opens, 2);

  f.fail_open = true;
  EXPECT_EQ(f.registry.open_shared(false, 1), nullptr);
  EXPECT_EQ(f.registry.live_count(), 1u);  // nothing registered for the failed key
}

// Even the value "0" is expected to turn sharing off. The variable belongs to the whole process,
// so it is set just around the two opens; left behind, it would change the tests that count on
// sharing.
TEST(SharedCapture, NoCapShareGivesEverySessionItsOwnBackend) {
  Fixture f;
  ::setenv("VN_NOCAPSHARE", "0", 1);
  auto a = f.registry.open_shared(false, 0);
  auto b = f.registry.open_shared(false, 0);
  ::unsetenv("VN_NOCAPSHARE");
  EXPECT_EQ(f.opens, 2);
  EXPECT_EQ(f.registry.live_count(), 0u);
  EXPECT_EQ(a->name(), "screenshot");
}

TEST(SharedCapture, DirectModeHoldsTheTurnUntilReleaseAndServesInTicketOrder) {
  Fixture f;
  f.backend_name = "dxgi";
  auto a = f.registry.open_shared(true, 0);
  auto b = f.registry.open_shared(true, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->next_frame(10), GrabOutcome::NewFrame);
  EXPECT_EQ(a->frame().pixels[0], 1);  // the backend's own buffer, no copy

  std::promise<void> started;
  auto b_done = std::async(std::launch::async, [&] {
    started.set_value();
    // The 10 ms given here is shorter than the 30 ms the main thread watches, so the check also
    // shows that waiting for the turn is not cut short by the frame timeout.
    auto g = b->next_frame(10);
    // Read before the release, while b still has the turn and no other subscriber can grab into
    // the buffer.
    uint8_t first = b->frame().pixels[0];
    b->release_frame();
    return std::make_pair(g, first);
  });
  started.get_future().wait();
  // b waits for a's turn.
  EXPECT_EQ(b_done.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  a->release_frame();
  auto [g, first] = b_done.get();
  EXPECT_EQ(g, GrabOutcome::NewFrame);
  EXPECT_EQ(first, 1);  // a's picture, handed on without a second grab
  EXPECT_EQ(f.stats->grabs, 1);

  // Dropping a subscriber that holds the turn lets the others go on.
  EXPECT_EQ(a->next_frame(10), GrabOutcome::NewFrame);
  // a goes away without release_frame, so destroying it has to give the turn back; otherwise b
  // would wait for good.
  a.reset();
  EXPECT_EQ(grab(*b), GrabOutcome::NewFrame);
}

TEST(SharedCapture, ManyThreadsNeverGrabAtTheSameTime) {
  for (const char* name : {"screenshot", "dxgi"}) {
    SCOPED_TRACE(name);
    Fixture f;
    f.backend_name = name;
    // inside is the number of threads in the hook right now; overlap counts entries that found
    // another thread there. They are declared before subs, so the backends that use them go first.
    std::atomic<int> inside{0}, overlap{0};
    f.on_grab = [&] {
      if (++inside > 1) ++overlap;
      // Gives other threads a chance to run while this one is inside, so that a missing lock would
      // show.
      std::this_thread::yield();
      --inside;
    };
    std::vector<std::unique_ptr<Capturer>> subs;
    for (int i = 0; i < 4; ++i) subs.push_back(f.registry.open_shared(false, 0));
    std::vector<std::thread> threads;
    for (auto& s : subs)
      threads.emplace_back([cap = s.get()] {
        for (int i = 0; i < 200; ++i) {
          if (cap->next_frame(0) == GrabOutcome::NewFrame) {
            // 32 bytes are two rows of 4 pixels at 4 bytes each.
            EXPECT_EQ(cap->frame().pixels.size(), 32u);
          }
          cap->release_frame();
        }
      });
    // The threads use raw pointers into subs, so all must end before subs goes out of scope and
    // before the counters are judged.
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlap, 0);
    EXPECT_EQ(f.opens, 1);
    EXPECT_GT(f.stats->grabs, 0);
  }
}

}  // namespace
}  // namespace capture
