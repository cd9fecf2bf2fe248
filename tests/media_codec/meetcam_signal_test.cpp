/*
 * Checks the frame counter that wakes consumers, and the two kinds of slot that hand pictures
 * between threads. A producer stores its picture first and signals second; a consumer reads the
 * count, looks into its slot and then waits with the count it read, so a picture arriving in
 * between ends the wait at once. PictureSlot gives a picture away on take(), while FrameSlot keeps
 * the latest one, numbered, for several readers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media/bgeffect/frame_slot.hpp"
#include "media/codec/meetcam_picture.hpp"
#include "media/codec/meetcam_signal.hpp"

namespace {

using namespace std::chrono;

TEST(FrameSignal, WaitReturnsAtOnceWhenCountAlreadyMoved) {
  uint64_t seen = meetcam::frame_count();
  // The signal comes before the wait starts. A wait that relied on the wake-up alone would miss it
  // and run to the limit; comparing the count with seen returns immediately.
  meetcam::signal_frame();
  auto t0 = steady_clock::now();
  meetcam::wait_frame(seen, milliseconds(900));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(800)) << "well before the 900 ms limit";
}

TEST(FrameSignal, WaitEndsAtLimitWithoutPictures) {
  auto t0 = steady_clock::now();
  meetcam::wait_frame(meetcam::frame_count(), milliseconds(60));
  auto took = steady_clock::now() - t0;
  // One millisecond of slack for the clock; the upper limit is wide so that a busy machine does
  // not fail the test.
  EXPECT_GE(took, milliseconds(59));
  EXPECT_LT(took, milliseconds(500));
}

TEST(FrameSignal, ConsumerRaceWithTwoCamerasLosesNoPicture) {
  // Two producers store into their own slots and signal; one consumer follows the
  // calling order (count, then slot, then wait) and must see every picture of its camera.
  meetcam::PictureSlot mine, other;
  constexpr int kPictures = 200;  // numbered in one byte
  std::atomic<bool> done{false};
  std::jthread a([&] {
    for (int i = 0; i < kPictures; ++i) {
      mine.put({std::vector<uint8_t>(1, uint8_t(i)), steady_clock::now(), 2, 2});
      meetcam::signal_frame();
      std::this_thread::sleep_for(microseconds(200));
    }
    done = true;
  });
  std::jthread b([&] {
    while (!done) {
      // These pictures go to the other slot but raise the same counter, so the consumer is also
      // woken when its own slot has nothing new.
      other.put({{}, steady_clock::now(), 2, 2});
      meetcam::signal_frame();
      std::this_thread::sleep_for(microseconds(150));
    }
  });
  int taken = 0;
  int last = -1;
  while (true) {
    // Must be read before take(). If it were read after an empty take(), a picture stored between
    // the two would already be counted and the wait would sleep through it.
    uint64_t n = meetcam::frame_count();
    if (auto p = mine.take()) {
      ++taken;
      // Numbers may be skipped, because a newer picture can replace one not yet taken, but they
      // must rise. 200 pictures fit into one byte without wrapping.
      EXPECT_GT(int(p->data[0]), last);
      last = p->data[0];
      continue;
    }
    if (done && !mine.take()) break;
    meetcam::wait_frame(n, milliseconds(50));
  }
  EXPECT_GT(taken, 0);
  EXPECT_EQ(last, kPictures - 1);  // the newest picture is never lost
}

TEST(FrameSlot, LatestStaysValidAcrossPublishes) {
  auto slot = std::make_shared<bgeffect::video::FrameSlot>();
  EXPECT_FALSE(slot->latest());
  slot->publish({1, 2, 3});
  // Holds the number and a shared pointer to the picture. The two publishes below replace the
  // slot's pointer and leave these bytes alone.
  auto first = slot->latest();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 1u);
  slot->publish({4, 5});
  slot->publish({6});
  EXPECT_EQ(*first->second, (std::vector<uint8_t>{1, 2, 3}));
  auto now = slot->latest();
  EXPECT_EQ(now->first, 3u);
  EXPECT_EQ(*now->second, std::vector<uint8_t>{6});

  // A still slot starts with its one picture already published as number 1 and with both flags
  // clear.
  auto still = bgeffect::video::make_still_slot({9, 9});
  auto s = still->latest();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, 1u);
  EXPECT_FALSE(still->stop);
  EXPECT_FALSE(still->failed);
}

TEST(FrameSlot, ReadersAndOneProducerConcurrently) {
  auto slot = std::make_shared<bgeffect::video::FrameSlot>();
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!stop) {
        if (auto l = slot->latest()) {
          // Every picture is uniform: its bytes all equal its own number.
          auto& v = *l->second;
          // A picture changed while it is being read would show two different byte values.
          for (auto b : v)
            if (b != v[0]) ++bad;
          // The count read after the picture is at least the picture's own.
          if (l->first < uint64_t(v[0]) || l->first < last) ++bad;
          last = l->first;
        }
      }
    });
  // Stops at 249 so that the number still fits the byte that fills the picture, which the readers
  // compare with the count.
  for (int i = 1; i < 250; ++i) slot->publish(std::vector<uint8_t>(4096, uint8_t(i)));
  stop = true;
  // Destroying the jthreads joins them, so bad is final when it is checked. stop has to be set
  // first, since the loops watch only that flag.
  readers.clear();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(slot->count(), 249u);
}

}  // namespace
