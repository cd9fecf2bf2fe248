// The host's send pipeline: order, sealing, holding and dropping on a busy line.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/config_dir.hpp"
#include "net/codec.hpp"
#include "host/host_send.hpp"
#include "security/handshake.hpp"
#include "tests/app/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using hostside::MsgBytes;

MsgBytes frame() { return proto::encode(proto::Frame{4, 4, {1, 2}}); }
MsgBytes tiles(uint8_t tag_byte = 0) { return proto::encode(proto::Tiles{4, 4, {proto::Tile{tag_byte, 0, 1, 1, {}}}}); }
MsgBytes other(int32_t x) { return proto::encode(proto::Cursor{x, 0, true}); }

class SendPipelineTest : public ::testing::Test {
 protected:
  apptest::ConfigFolder cfg;
  crypto::Key32 key{};
  crypto::SessionCipher viewer{key, crypto::Side::Viewer};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  base::Receiver<net::OutMsg> relay_rx;
  hostside::SendInputs in;

  void SetUp() override {
    auto [tx, rx] = base::channel<net::OutMsg>();
    relay_rx = std::move(rx);
    in.relay = tx;
    in.backlog = std::make_shared<std::atomic<uint64_t>>(0);
    in.notifier = std::make_shared<net::Notifier>();
    in.cipher = std::make_shared<hostside::LockedCipher>();
    in.cipher->cipher = crypto::SessionCipher::create(key, crypto::Side::Host);
    in.keyframe_request = std::make_shared<std::atomic<bool>>(false);
    in.pacing = std::make_shared<hostside::PacingRecord>();
    in.pacing->start = clock->now();
    in.clock = clock;
  }
  // What reached the relay queue, opened.
  std::vector<proto::Msg> sent() {
    std::vector<proto::Msg> out;
    while (auto m = relay_rx.try_recv()) {
      auto plain = viewer.open_in_order({reinterpret_cast<const uint8_t*>(m->data.data()), m->data.size()});
      EXPECT_TRUE(plain);
      out.push_back(*proto::decode(*plain));
    }
    return out;
  }
  std::string capture_log() {
    std::ifstream f(app_settings::config_dir() / "capture.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST_F(SendPipelineTest, IdleLineSendsEverythingInOrderAndNotesPictureTimes) {
  hostside::SendPipeline p(in);
  clock->advance(41ms);
  ASSERT_TRUE(p.on_message(frame()));
  ASSERT_TRUE(p.on_message(other(1)));
  in.backlog->store(0);
  ASSERT_TRUE(p.on_message(tiles()));
  auto s = sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<proto::Frame>(s[0]));
  EXPECT_EQ(s[1], proto::Msg(proto::Cursor{1, 0, true}));
  EXPECT_TRUE(std::holds_alternative<proto::Tiles>(s[2]));
  EXPECT_EQ(in.pacing->last_picture.load(), 42u);
  EXPECT_EQ(in.backlog->load(), 1u);  // one per send until the writer corrects it
}

TEST_F(SendPipelineTest, BusyLineHoldsOneDropsStaleAndAsksForAKeyFrame) {
  hostside::SendPipeline p(in);
  in.backlog->store(3);
  ASSERT_TRUE(p.on_message(tiles(1)));
  EXPECT_TRUE(p.holding());
  ASSERT_TRUE(p.on_message(tiles(2)));
  EXPECT_EQ(p.dropped(), 1u);
  EXPECT_TRUE(p.drop_mode());
  EXPECT_TRUE(in.keyframe_request->exchange(false));
  EXPECT_NE(capture_log().find("slow line: stale video frames dropped (1 so far), keyframe requested"),
            std::string::npos);
  // Other messages overtake the held picture even on a busy line.
  ASSERT_TRUE(p.on_message(other(5)));
  // Every 30th dropped partial picture asks again.
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(p.on_message(tiles(3)));
  EXPECT_FALSE(in.keyframe_request->load());
  ASSERT_TRUE(p.on_message(tiles(3)));
  EXPECT_TRUE(in.keyframe_request->exchange(false));
  EXPECT_EQ(p.dropped(), 31u);
  // A whole picture ends drop mode, replaces the held one and waits for the line.
  ASSERT_TRUE(p.on_message(frame()));
  EXPECT_FALSE(p.drop_mode());
  EXPECT_EQ(p.dropped(), 32u);
  EXPECT_TRUE(p.holding());
  in.backlog->store(2);
  ASSERT_TRUE(p.on_written());
  EXPECT_FALSE(p.holding());
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], proto::Msg(proto::Cursor{5, 0, true}));
  EXPECT_TRUE(std::holds_alternative<proto::Frame>(s[1]));
}

TEST_F(SendPipelineTest, KindsPauseAndEndOfSession) {
  using K = hostside::PictureKind;
  MsgBytes video_key = proto::encode(proto::Video{4, 4, true, {9}});
  MsgBytes video = proto::encode(proto::Video{4, 4, false, {9}});
  EXPECT_EQ(hostside::picture_kind(video_key), K::Whole);
  EXPECT_EQ(hostside::picture_kind(video), K::Partial);
  EXPECT_EQ(hostside::picture_kind(MsgBytes(video_key.begin(), video_key.begin() + 9)), K::Partial);
  EXPECT_EQ(hostside::picture_kind(other(0)), K::Other);
  EXPECT_EQ(hostside::picture_kind({}), K::Other);
  {
    hostside::SendPipeline p(in);
    in.pacing->paused.store(1);
    ASSERT_TRUE(p.on_message(frame()));
    ASSERT_TRUE(p.on_message(other(2)));
    EXPECT_EQ(p.dropped(), 0u);
    ASSERT_EQ(sent().size(), 1u);
    in.pacing->paused.store(0);
    in.backlog->store(5);
    ASSERT_TRUE(p.on_message(tiles()));
    ASSERT_TRUE(p.on_message(tiles()));
  }
  EXPECT_NE(capture_log().find("session end: 1 stale video frames dropped (slow line)"), std::string::npos);
}

TEST_F(SendPipelineTest, EndsWhenTheSessionQueueClosesOrTheRelayIsGone) {
  auto [tx, rx] = base::channel<MsgBytes>();
  // The pipeline holds the only relay sender, so its end shows as the relay queue closing.
  hostside::SendInputs mine = in;
  in.relay = {};
  hostside::start_send_pipeline(std::move(mine), std::move(rx));
  for (int i = 0; i < 20; ++i) tx.send(other(i));
  tx = {};
  auto s = sent();
  ASSERT_EQ(s.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s[i], proto::Msg(proto::Cursor{i, 0, true}));
  base::RecvStatus st = base::RecvStatus::Empty;
  EXPECT_FALSE(relay_rx.try_recv(&st));
  EXPECT_EQ(st, base::RecvStatus::Closed);

  auto [tx2, rx2] = base::channel<MsgBytes>();
  in.relay = relay_rx.sender();
  relay_rx.close();
  hostside::start_send_pipeline(in, std::move(rx2));
  tx2.send(other(1));
  EXPECT_FALSE(tx2.send(other(2)));  // a failed put ends it while the session queue is still open
}

// Without a thread: puts from several threads keep each thread's order, a picture held
// on a busy line goes once the writer signals, and the relay gone ends it.
TEST_F(SendPipelineTest, WithoutAThreadPutsGoInOrderAndAHeldPictureGoesOnTheWritersSignal) {
  auto [tx, rx] = base::channel<MsgBytes>();
  hostside::start_send_pipeline(in, std::move(rx));
  constexpr int kEach = 200;
  std::thread a([tx = tx] {
    for (int i = 0; i < kEach; ++i) tx.send(other(i));
  });
  std::thread b([tx = tx] {
    for (int i = 0; i < kEach; ++i) tx.send(other(1000 + i));
  });
  a.join();
  b.join();
  auto s = sent();
  ASSERT_EQ(s.size(), size_t(2 * kEach));
  int next_a = 0, next_b = 1000;
  for (const auto& m : s) {
    const int x = std::get<proto::Cursor>(m).x;
    if (x < 1000) EXPECT_EQ(x, next_a++);
    else EXPECT_EQ(x, next_b++);
  }

  in.backlog->store(3);  // busy: the picture is held
  ASSERT_TRUE(tx.send(frame()));
  EXPECT_TRUE(sent().empty());
  in.backlog->store(1);
  in.notifier->notify();  // as the writer does after a write
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<proto::Frame>(s[0]));

  // The relay queue gone: the next put ends the pipeline, and later puts fail.
  relay_rx.close();
  tx.send(other(1));
  EXPECT_FALSE(tx.send(other(2)));
}

TEST_F(SendPipelineTest, WithoutAThreadTheEndOfAllSendersEndsItAndLogsTheDrops) {
  auto [tx, rx] = base::channel<MsgBytes>();
  auto keep = rx.sender();
  hostside::start_send_pipeline(in, std::move(rx));
  in.backlog->store(3);
  ASSERT_TRUE(tx.send(tiles(1)));
  ASSERT_TRUE(tx.send(tiles(2)));  // replaces the held one: one dropped
  EXPECT_EQ(capture_log().find("session end:"), std::string::npos);
  tx = {};
  keep = {};
  EXPECT_NE(capture_log().find("session end: 1 stale video frames dropped (slow line)"), std::string::npos);
}

}  // namespace

