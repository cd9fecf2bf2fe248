// The synthetic test host: its picture, key mapping and the answers of a session.
#include <gtest/gtest.h>

#include <thread>

#include "host/testhost.hpp"
#include "net/codec.hpp"
#include "tests/app/test_env.hpp"

namespace {

using namespace std::chrono_literals;

// Shifted characters carry 0x100 on top of the key code: 'Z' is 0x100 + 0x5A = 0x15A. A character
// the US layout lacks gives -1.
TEST(TestHost, UsLayoutAndKeyTexts) {
  struct Case {
    char32_t c;
    int vk;
  };
  const Case cases[] = {{' ', 0x20}, {'7', 0x37},  {'a', 0x41},  {'Z', 0x15A}, {'!', 0x131}, {'@', 0x132},
                        {')', 0x130}, {'`', 0xC0}, {'~', 0x1C0}, {'"', 0x1DE}, {'?', 0x1BF}, {U'ä', -1}};
  for (const auto& c : cases) EXPECT_EQ(testhost::us_layout_vk(c.c), c.vk) << uint32_t(c.c);
  EXPECT_EQ(testhost::format_step(hostside::CharStep{U'é', true}), "U+00E9 down");
  EXPECT_EQ(testhost::format_step(hostside::VkStep{0x25, true, false}), "LEFT(ext) up");
  EXPECT_EQ(testhost::key_name(0x41), "A");
  EXPECT_EQ(testhost::key_name(0x87), "F24");
  EXPECT_EQ(testhost::key_name(0xE7), "0xE7");
  EXPECT_EQ(testhost::input_text(proto::Clipboard{"abc"}), "Clipboard len=3 text=abc");
}

TEST(TestHost, PictureHasTheGradientAndTheCounterBox) {
  auto pic = testhost::draw_screen(0);
  // Pixels lie row by row, three bytes each, in rows of 640: 16,432 starts at byte (432 * 640 +
  // 16) * 3 = 829488.
  auto px = [&](int x, int y) {
    const uint8_t* p = &pic.rgb[(size_t(y) * 640 + x) * 3];
    return std::array<uint8_t, 3>{p[0], p[1], p[2]};
  };
  // Red grows to the right and green downwards, while blue is 128 at both corners.
  EXPECT_EQ(px(639, 0), (std::array<uint8_t, 3>{255, 0, 128}));
  EXPECT_EQ(px(0, 479), (std::array<uint8_t, 3>{0, 255, 128}));
  EXPECT_EQ(px(16, 432), (std::array<uint8_t, 3>{0, 0, 0}));
  // "T" of the counter in yellow: its top row starts at 22, 436.
  EXPECT_EQ(px(22, 436), (std::array<uint8_t, 3>{255, 255, 0}));
  EXPECT_NE(testhost::draw_screen(1).rgb, testhost::draw_screen(2).rgb);
  // Counts 100 apart draw the same picture.
  EXPECT_EQ(testhost::draw_screen(3).rgb, testhost::draw_screen(103).rgb);
}

// Runs a session on its own thread and talks to it over two channels: in_tx feeds it messages and
// out_rx yields its encoded answers. The clock and cells are shared with that thread, so a test
// can move time and raise flags while the session runs.
class TestHostSession : public ::testing::Test {
 protected:
  apptest::EnvGuard env{"VN_TESTHOST_LOG"};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  base::Sender<proto::Msg> in_tx;
  base::Receiver<hostside::MsgBytes> out_rx;
  std::shared_ptr<authguard::SessionCells> cells = std::make_shared<authguard::SessionCells>();
  // Declared last so that it is destroyed first: the jthread joins before the other members go.
  std::jthread thread;

  void SetUp() override {
    auto [itx, irx] = base::channel<proto::Msg>();
    auto [otx, orx] = base::channel<hostside::MsgBytes>();
    in_tx = std::move(itx);
    out_rx = std::move(orx);
    hostside::SessionMedia media{std::move(irx), hostside::MsgSink(std::move(otx)), cells, nullptr, 1, true, {}};
    // The lambda is mutable because it moves its captured media on into the session.
    thread = std::jthread([media = std::move(media), c = clock]() mutable {
      testhost::session_thread(std::move(media), c);
    });
  }
  // Runs before the thread is joined. The lambda takes no stop token, so the ended flag and the
  // dropped sender are what tell the session to finish.
  void TearDown() override {
    cells->ended.store(true);
    in_tx = {};
  }
  proto::Msg next() {
    auto b = out_rx.recv_timeout(3s);
    EXPECT_TRUE(b);
    // A missing or undecodable message has already failed an expectation; Refresh stands in so
    // that the caller has something to compare.
    if (!b) return proto::Refresh{};
    auto m = proto::decode(*b);
    EXPECT_TRUE(m);
    return m ? *m : proto::Msg(proto::Refresh{});
  }
};

TEST_F(TestHostSession, StartsWithScreenListsAndAFrameThenAnswersInput) {
  EXPECT_EQ(next(), proto::Msg(proto::ScreenInfo{640, 480}));
  EXPECT_EQ(next(), proto::Msg(proto::Monitors{0, {proto::MonitorInfo{"TESTHOST", 640, 480, true}}}));
  EXPECT_EQ(next(), proto::Msg(proto::Resolutions{{{640, 480}}}));
  auto frame = next();
  ASSERT_TRUE(std::holds_alternative<proto::Frame>(frame));
  EXPECT_EQ(std::get<proto::Frame>(frame).width, 640u);

  in_tx.send(proto::MouseMove{10000, 10000});
  EXPECT_EQ(next(), proto::Msg(proto::Cursor{10000, 10000, true}));
  in_tx.send(proto::MouseButton{0, true});
  auto sq = next();
  ASSERT_TRUE(std::holds_alternative<proto::Tiles>(sq));
  const auto& t = std::get<proto::Tiles>(sq).tiles.at(0);
  // At the bottom-right corner the 16x16 square is held inside the picture: 640 - 16 = 624 and 480
  // - 16 = 464.
  EXPECT_EQ((std::array<uint32_t, 4>{t.x, t.y, t.w, t.h}), (std::array<uint32_t, 4>{624, 464, 16, 16}));
  in_tx.send(proto::Clipboard{"abc"});
  EXPECT_EQ(next(), proto::Msg(proto::Clipboard{"echo:abc"}));

  // No real second has to pass; moving the shared clock makes the counter box due.
  clock->advance(1s);
  auto tick = next();
  ASSERT_TRUE(std::holds_alternative<proto::Tiles>(tick));
  const auto& box = std::get<proto::Tiles>(tick).tiles.at(0);
  EXPECT_EQ((std::array<uint32_t, 4>{box.x, box.y, box.w, box.h}), (std::array<uint32_t, 4>{16, 432, 160, 36}));

  // The request goes through the shared cells, not the input channel, and is answered by a whole
  // Frame instead of Tiles.
  cells->keyframe_wanted->store(true);
  EXPECT_TRUE(std::holds_alternative<proto::Frame>(next()));
}

}  // namespace
