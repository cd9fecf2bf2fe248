// The --p2ptest report file, and the viewer's picture queue behind the direct path.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "net/p2p_test_mode.hpp"
#include "viewer/session/p2p_video_sink.hpp"
#include "net/stun_query.hpp"
#include "relay/stun_server.hpp"

namespace {

using namespace std::chrono_literals;

TEST(P2pTestMode, WritesTheReportIntoTheFolderAndPrintsIt) {
  // Port 0 lets the system pick a free port, which is read back for the server list. The test
  // needs no outside network.
  auto stun = relay::StunServer::start("127.0.0.1:0");
  ASSERT_TRUE(stun);
  p2p::set_stun_servers({"127.0.0.1:" + std::to_string((*stun)->port())});
  p2p::set_local_ip_override("127.0.0.1");
  auto dir = std::filesystem::temp_directory_path() / ("od-p2ptest-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  testing::internal::CaptureStdout();
  int rc = p2p::p2p_test_mode(dir, 300ms);
  std::string printed = testing::internal::GetCapturedStdout();
  // Both settings are global to the process. They are put back before the first check on the
  // result, so a failing assertion cannot leave them to later tests.
  p2p::set_stun_servers({});
  p2p::set_local_ip_override(std::nullopt);
  EXPECT_EQ(rc, 0);
  auto stored = base::read_file(dir / "p2ptest.txt");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, printed);
  EXPECT_TRUE(printed.starts_with("lokale Adresse: 127.0.0.1\nUDP-Port: ")) << printed;
  // The server sits on loopback and sees the sender there, so the external address equals the
  // local one. With a single server there is just one external address, hence the closing line
  // about hole punching.
  EXPECT_NE(printed.find(" -> oeffentlich 127.0.0.1:"), std::string::npos) << printed;
  EXPECT_TRUE(printed.ends_with("NAT behavior: same external address for all targets - hole punching possible\n"));
  std::filesystem::remove_all(dir);
}

// The session's side of the queue: it keeps the messages the queue sends and ignores status, label
// and finished pictures.
class Recording final : public videoq::VideoSink {
 public:
  videoq::VideoStats& stats() override { return st; }
  void send_msg(proto::Msg m) override { sent.push_back(std::move(m)); }
  void set_status(std::string) override {}
  void set_decoder_label(std::string) override {}
  void publish(std::vector<uint8_t>&, uint32_t, uint32_t, uint64_t) override {}
  videoq::VideoStats st;
  std::vector<proto::Msg> sent;
};

TEST(P2pVideoSink, PicturesQueueAndLossAsksForOneKeyFrame) {
  auto rec = std::make_shared<Recording>();
  auto queue = std::make_shared<videoq::VideoQueue>(rec, std::make_shared<base::ManualClock>());
  auto sink = p2p::video_queue_sink(queue);
  sink->push(64, 48, true, {0, 0, 0, 1, 0x65});
  EXPECT_EQ(queue->length(), 1u);
  // The first loss sends the key frame request and puts the queue into waiting; while it waits, a
  // further loss sends nothing, so two calls leave one message.
  sink->pictures_lost();
  sink->pictures_lost();  // already waiting: no second request
  EXPECT_TRUE(queue->waiting());
  ASSERT_EQ(rec->sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<proto::NeedKeyframe>(rec->sent[0]));
}

TEST(P2pVideoSink, FunctionSinkForwardsToTheSessionsCallables) {
  uint32_t width = 0;
  int lost = 0;
  p2p::FunctionSink sink([&](uint32_t w, uint32_t, bool, std::vector<uint8_t>) { width = w; }, [&] { ++lost; });
  sink.push(320, 200, false, {});
  sink.pictures_lost();
  EXPECT_EQ(width, 320u);
  EXPECT_EQ(lost, 1);
  // Calling an empty std::function throws, so the sink has to check before it forwards. Getting
  // past both calls is the whole test.
  p2p::FunctionSink empty(nullptr, nullptr);  // a session without a queue yet drops them
  empty.push(1, 1, true, {1});
  empty.pictures_lost();
}

}  // namespace
