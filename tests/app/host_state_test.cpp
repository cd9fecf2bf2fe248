/*
 * Tests the state object shared by the host and viewer sides, with no network connection. Messages
 * go through send_msg into a channel whose sender sits in outgoing; the tests install a sender,
 * read the other end, and compare what arrived with the counters for input and keyframe requests.
 * One test lets four threads write at once to check that no count is lost. The last one covers
 * start values taken from marker files and environment variables.
 */
#include "app/host_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "test_env.hpp"

namespace {

using app_core::HostState;

std::shared_ptr<HostState> fresh(uint64_t start_ms = 0) {
  app_core::HostStateInit init;
  init.relay_url = "wss://127.0.0.1:1/vn/ws";
  init.password = "pw";
  init.device_name = "PC";
  init.start_ms = start_ms;
  return app_core::make_host_state(std::move(init));
}

TEST(HostState, InitialValues) {
  auto s = fresh(1234);
  EXPECT_EQ(s->status.get(), "Starte...");
  EXPECT_EQ(s->session_status.get(), "Keine aktive Sitzung");
  EXPECT_EQ(s->host_id.get(), "");
  EXPECT_EQ(s->relay_url, "wss://127.0.0.1:1/vn/ws");
  EXPECT_EQ(s->password.get(), "pw");
  auto screen = s->remote_screen.get();
  EXPECT_EQ(screen.width, 1920u);
  EXPECT_EQ(screen.height, 1080u);
  EXPECT_FALSE(s->outgoing.get().has_value());
  EXPECT_EQ(s->clipboard_enabled.load(), 1);
  // All four times begin at start_ms rather than 0, so a new state does not look as if the picture
  // had stood still since time zero.
  auto w = s->picture_watch.get();
  EXPECT_EQ(w.last_change, 1234u);
  EXPECT_EQ(w.running_at, 1234u);
  EXPECT_EQ(w.last_message, 1234u);
  EXPECT_EQ(w.last_request, 1234u);
  EXPECT_EQ(w.probes, 0u);
  EXPECT_EQ(w.state, app_core::kPictureFine);
  EXPECT_TRUE(s->audio_settings);
}

TEST(HostState, WithoutSessionOnlyKeyframeRequestsCount) {
  auto s = fresh();
  s->send_msg(proto::NeedKeyframe{});
  s->send_msg(proto::MouseMove{1, 2});
  s->send_msg(proto::KeyVk{13, false, true});
  s->send_msg(proto::Ping{5});
  // The request counts even though there is no sender to carry it, in contrast to the mouse and
  // key messages beside it.
  EXPECT_EQ(s->pending_keyframes.load(), 1u);
  EXPECT_EQ(s->pending_input.load(), 0u) << "input that went nowhere is not counted";
}

TEST(HostState, OnlyQueuedMouseAndKeyMessagesCountAsInput) {
  auto s = fresh();
  auto [tx, rx] = base::channel<proto::Msg>();
  s->outgoing.set(std::move(tx));
  // Installing a sender is what makes input count. These ten are the whole total: the clipboard
  // and special messages after them are queued without adding to it.
  for (int i = 0; i < 10; ++i) s->send_msg(proto::MouseMove{i, i});
  s->send_msg(proto::Clipboard{"x"});
  s->send_msg(proto::Special{6});
  EXPECT_EQ(s->pending_input.load(), 10u) << "Special and Clipboard are not input";
  // The receiving side gone (the session ending): dropped, not counted.
  rx = {};
  s->send_msg(proto::KeyVk{13, false, true});
  EXPECT_EQ(s->pending_input.load(), 10u);
}

TEST(HostState, SendQueuesInOrderToTheCurrentSession) {
  auto s = fresh();
  auto [tx, rx] = base::channel<proto::Msg>();
  s->outgoing.set(std::move(tx));
  s->send_msg(proto::Wheel{3});
  s->send_msg(proto::Refresh{});
  s->send_msg(proto::Clipboard{"x"});
  EXPECT_EQ(rx.try_recv(), proto::Msg(proto::Wheel{3}));
  EXPECT_EQ(rx.try_recv(), proto::Msg(proto::Refresh{}));
  EXPECT_EQ(rx.try_recv(), proto::Msg(proto::Clipboard{"x"}));
  // Of the three queued messages the wheel alone is input. Receiving does not lower the counter.
  EXPECT_EQ(s->pending_input.load(), 1u);
  // Taking the sender out ends the session's queue: later messages are dropped.
  s->outgoing.set(std::nullopt);
  s->send_msg(proto::Wheel{1});
  base::RecvStatus st;
  // The status distinguishes a closed queue from one that is merely empty; it is Closed because
  // the state held the last sender.
  EXPECT_FALSE(rx.try_recv(&st));
  EXPECT_EQ(st, base::RecvStatus::Closed);
}

TEST(HostState, StatusTextsAndConcurrentWriters) {
  auto s = fresh();
  s->set_status("Verbunden");
  EXPECT_EQ(s->viewer_status.get(), "Verbunden");
  s->set_host_status(std::string(app_core::kServiceHosts));
  EXPECT_EQ(s->status.get(), "Der Dienst betreibt den Host - auch am Anmeldebildschirm");

  auto [tx, rx] = base::channel<proto::Msg>();
  s->outgoing.set(std::move(tx));
  std::vector<std::thread> threads;
  // Four threads with 500 rounds each give 2000 messages. Nobody receives meanwhile, so the
  // backlog must equal the input count; a lost update would make them differ.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([s, t] {
      auto clone = s;  // each thread holds its own reference
      for (int i = 0; i < 500; ++i) {
        clone->send_msg(proto::MouseDelta{t, i});
        clone->set_status("s" + std::to_string(i));
        // Each thread adds 0 to 499, so the maximum is 499 whatever the interleaving.
        clone->frame_stats.add(uint64_t(i));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->pending_input.load(), 2000u);
  EXPECT_EQ(rx.backlog(), 2000u);
  EXPECT_EQ(s->frame_stats.count.load(), 2000u);
  EXPECT_EQ(s->frame_stats.max_us.load(), 499u);
  // 2 to the power of 40 does not fit into 32 bits. Plain truncation would give 0 and leave the
  // maximum at 499.
  s->frame_stats.add(uint64_t(1) << 40);
  EXPECT_EQ(s->frame_stats.max_us.load(), UINT32_MAX) << "clamped to 32 bits";
}

TEST(HostState, AiAnswersMap) {
  auto s = fresh();
  s->ai_answers.with([](app_core::AiAnswers& m) { m[7] = "antwort"; });
  EXPECT_EQ(s->ai_answers.get().at(7), "antwort");
  // Two separately built hash objects must agree, or a map could not find its keys again after its
  // hasher is replaced by a new one.
  app_core::SeededHash a, b;
  EXPECT_EQ(a(42), b(42)) << "one seed per process";
}

TEST(HostStateSources, MarkersAndDownloadFolder) {
  apptest::ConfigFolder f;
  apptest::EnvGuard env{"USERPROFILE"};
  EXPECT_TRUE(main::clipboard_enabled_at_start());
  EXPECT_FALSE(main::updates_disabled_at_start());
  std::filesystem::create_directory(f.cfg / "noclip");  // a folder counts too
  // An empty file is enough: the marker works by existing, not by its content.
  std::ofstream(f.cfg / "noupdate") << "";
  EXPECT_FALSE(main::clipboard_enabled_at_start());
  EXPECT_TRUE(main::updates_disabled_at_start());

  EXPECT_EQ(main::default_download_dir(), f.cfg / "files");
  setenv("HOME", "/home/h", 1);
  EXPECT_EQ(main::default_download_dir(), std::filesystem::path("/home/h/Downloads/Ondara"));
  // HOME is still set from the step before, so this also shows that USERPROFILE takes precedence
  // over it.
  setenv("USERPROFILE", "/users/p", 1);
  EXPECT_EQ(main::default_download_dir(), std::filesystem::path("/users/p/Downloads/Ondara"));
}

}  // namespace
