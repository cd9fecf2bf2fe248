// The picture watchdog against the shared state: published state, requests and log lines.
#include <gtest/gtest.h>

#include <thread>

#include "base/files.hpp"
#include "net/codec.hpp"
#include "viewer/session/viewer_watch.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using namespace std::chrono_literals;

// Stands in for a running session: a fresh state whose outgoing channel ends in this object, so
// that requests from the watch can be read back. The directory is declared before the variable
// that points to it, and the log lines land there.
struct Fixture {
  std::filesystem::path dir = testing_relay::make_temp_dir("viewer-watch");
  testing_relay::ScopedEnv env{"VN_CONFIG", dir.c_str()};
  std::shared_ptr<app_core::HostState> shared = app_core::make_host_state({});
  base::Receiver<proto::Msg> sent;
  Fixture() {
    auto [tx, rx] = base::channel<proto::Msg>();
    // The watch sends through this slot, as a session would; the receiving end stays with the
    // test.
    shared->outgoing.set(std::move(tx));
    sent = std::move(rx);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Empties the queue as it reads, so each call returns just what was asked since the last one.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    while (auto m = sent.try_recv()) out.emplace_back(proto::name_of(*m));
    return out;
  }
};

// Times are in milliseconds from a reset at 10 000. Nothing happens at once, 2.5 s without a new
// picture bring one request while the state stays Fine, and at 5 s the picture counts as stalled.
TEST(ViewerWatch, AStalePictureAsksOnceThenRefreshesAndLogsEachChange) {
  Fixture f;
  f.shared->picture.set(app_core::Picture{{0, 0, 0, 255}, 1, 1, 5});
  f.shared->picture_watch.set(app_core::PictureWatch::reset_at(10'000));
  // The 5 matches the seq of the picture in the slot, so that picture is not news to the task.
  viewer::WatchTask task{true, 5, viewer::PictureState::Fine};
  viewer::watch_once(*f.shared, task, false, 10'000);
  EXPECT_TRUE(f.names().empty());
  viewer::watch_once(*f.shared, task, false, 12'500);
  EXPECT_EQ(f.names(), std::vector<std::string>{"NeedKeyframe"});
  EXPECT_EQ(f.shared->picture_state.load(), app_core::kPictureFine);
  // Moves the last sign of life forward. A host that is silent as well would be a case for Lost,
  // in which nothing is requested.
  f.shared->picture_watch.with([](app_core::PictureWatch& w) { w.last_message = 14'000; });  // the host still talks
  viewer::watch_once(*f.shared, task, false, 15'000);
  // The order is part of the check: the refresh goes out ahead of the repeated keyframe request.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"Refresh", "NeedKeyframe"}));
  EXPECT_EQ(f.shared->picture_state.load(), app_core::kPictureStalled);
  viewer::watch_once(*f.shared, task, false, 15'250);  // same state: no new line
  auto log = base::read_file(f.dir / "capture.log").value_or("");
  // Compares the whole file, so a line repeated by the second stalled tick would fail the test.
  EXPECT_EQ(log,
            "viewer: picture Fine -> Stalled (probes 1, refreshes 1, hints 1)\n"
            "viewer: no picture although asked - refresh requested\n");
}

// A video stream publishes into its own slot; its pictures are news as much as JPEG ones.
TEST(ViewerWatch, NewVideoPicturesKeepTheWatchQuietAndAStuckVideoIsProbed) {
  Fixture f;
  f.shared->picture.set(app_core::Picture{{0, 0, 0, 255}, 1, 1, 5});  // an old JPEG picture
  f.shared->picture_watch.set(app_core::PictureWatch::reset_at(10'000));
  viewer::WatchTask task{true, 5, viewer::PictureState::Fine};
  // Publishes a new picture object under a rising number, leaving the JPEG slot alone.
  auto video = [&](uint64_t seq) {
    auto p = std::make_shared<app_core::Picture>(app_core::Picture{{0, 0, 0, 255}, 1, 1, seq});
    f.shared->video_picture.set(app_core::VideoPicture{seq, p});
  };
  uint64_t seq = 6;
  // 41 ticks over 10 s, twice the time after which the first test finds a stall, so only the video
  // pictures can have kept the state Fine.
  for (uint64_t now = 10'000; now <= 20'000; now += 250) {
    video(seq++);
    viewer::watch_once(*f.shared, task, false, now);
  }
  EXPECT_TRUE(f.names().empty());
  EXPECT_EQ(f.shared->picture_state.load(), app_core::kPictureFine);
  // The last picture came at 20 000, so 2.6 s have passed, just over the wait that brought the
  // first request in the test above.
  viewer::watch_once(*f.shared, task, false, 22'600);  // the video stopped
  EXPECT_EQ(f.names(), std::vector<std::string>{"NeedKeyframe"});
}

TEST(ViewerWatch, TheTaskTicksAtOnceAndStopsPromptly) {
  Fixture f;
  auto clock = std::make_shared<base::ManualClock>();
  f.shared->picture_watch.set(app_core::PictureWatch::reset_at(0));  // long ago: nothing heard since
  auto t0 = std::chrono::steady_clock::now();
  {
    // The inner block ends the task's life, so the time check after it includes the stop.
    auto task = viewer::watch_picture(f.shared, clock, [] { return false; }, 20ms);
    // Waits 200 times 5 ms at most, about one second, which leaves room under the 2 s bound for
    // the stop.
    for (int i = 0; i < 200 && f.shared->picture_state.load() != app_core::kPictureLost; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(f.shared->picture_state.load(), app_core::kPictureLost);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(f.names().empty());  // Lost never asks
}

}  // namespace
