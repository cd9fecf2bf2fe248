/*
 * Drives campipe::Pipeline turn by turn on a manual clock, with a fake encoder whose delays and
 * failures the test sets. The fixture puts a picture into the camera slot or an output into the
 * effect worker, queues Configure and Keyframe commands in the shared PipeState and calls turn();
 * counters, status, preview and gap report are then read back from that state. The pipeline is
 * built at its first use, so inputs have to be changed before that or followed by a reset of p_.
 * PipeState outlives such a reset, and its counters run on unless a test clears them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/i18n.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/campipe.hpp"

namespace {

using namespace std::chrono;
using campipe::Configure;
using campipe::Keyframe;

// One log serves all encoders built in a test, so its counts run on across a rebuild.
struct EncLog {
  int built = 0, encodes = 0, keyframes_requested = 0;
  std::vector<bool> keyframe_on_encode;
  std::string last_name;
};

class FakeEncoder final : public campipe::PipeEncoder {
 public:
  FakeEncoder(std::string name, EncLog* log, base::ManualClock* clock, std::vector<int>* encode_ms,
              std::vector<bool>* fail)
      : name_(std::move(name)), log_(log), clock_(clock), encode_ms_(encode_ms), fail_(fail) {}
  Result<std::vector<h264::H264Packet>> encode(std::span<const uint8_t> nv12) override {
    // The index comes from the shared log and not from this encoder. Entry k of encode_ms and
    // encode_fails therefore belongs to the k-th encode since the log was last cleared, even if
    // the encoder was replaced in between.
    int k = log_->encodes++;
    // Noted before it is cleared, so the entry is true just for the first encode after a request,
    // also when that encode then fails.
    log_->keyframe_on_encode.push_back(pending_);
    pending_ = false;
    log_->last_name = name_;
    // Moving the manual clock inside the call is what makes an encode look slow to the pipeline.
    if (k < int(encode_ms_->size())) clock_->advance(milliseconds((*encode_ms_)[k]));
    if (k < int(fail_->size()) && (*fail_)[k]) return base::fail("kaputt");
    // Two packets per picture, so a count of 2 means one coded picture. A 12-byte input gives 10 +
    // 12 % 7 = 15 bytes in the first and 5 in the second.
    return std::vector<h264::H264Packet>{{std::vector<uint8_t>(10 + nv12.size() % 7, 1), false},
                                         {std::vector<uint8_t>(5, 2), false}};
  }
  void request_keyframe() override {
    ++log_->keyframes_requested;
    pending_ = true;
  }
  std::string display_name() const override { return name_; }

 private:
  std::string name_;
  EncLog* log_;
  base::ManualClock* clock_;
  std::vector<int>* encode_ms_;
  std::vector<bool>* fail_;
  bool pending_ = false;
};

class Pipe : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be a writable copy and not a
    // pointer to the literal.
    char t[] = "/tmp/od-campipe-XXXXXX";
    dir_ = mkdtemp(t);
    // Set before the first store_state call, so that whatever is stored under this folder goes
    // away with it in TearDown.
    setenv("VN_CONFIG", dir_.c_str(), 1);
    bgeffect::catalog::store_state({});
    state->fps = 30;
    auto [tx, rx] = base::channel<h264::H264Packet>();
    packets_rx = std::move(rx);
    in.state = state;
    in.camera = camera;
    in.delivered = delivered;
    in.packets = std::move(tx);
    in.effects = effects;
    in.clock = clock;
    // Answers true as often as hold_for says and false from then on. The first test keeps the
    // counter from dropping below zero.
    in.hold = [this] { return hold_for > 0 && hold_for--; };
    in.make_encoder = [this](const campipe::EncoderConfig& c) -> Result<std::unique_ptr<campipe::PipeEncoder>> {
      ++log.built;
      // The build time passes before the failure check, so a failed build costs time as well.
      clock->advance(milliseconds(build_ms));
      if (build_fails) return base::fail("kein x264");
      return std::unique_ptr<campipe::PipeEncoder>(std::make_unique<FakeEncoder>(
          "fake-" + std::to_string(c.width), &log, clock.get(), &encode_ms, &encode_fails));
    };
  }
  void TearDown() override {
    bgeffect::catalog::store_state({});
    std::filesystem::remove_all(dir_);
  }

  // Built on first use so that a test can change in and state beforehand. After p_.reset() the
  // next call builds a fresh pipeline from the same inputs.
  campipe::Pipeline& pipe() {
    if (!p_) p_ = std::make_unique<campipe::Pipeline>(in);
    return *p_;
  }
  void picture(uint8_t luma = 80) {
    meetcam::CameraPicture p;
    // 4 x 2 pixels in NV12 take 8 luma and 4 chroma bytes, all set to the same value here.
    p.data.assign(4 * 2 * 3 / 2, luma);
    p.at = steady_clock::now();
    p.width = 4;
    p.height = 2;
    camera->put(std::move(p));
  }
  // A camera picture in this turn.
  void frame_turn() {
    picture();
    pipe().turn();
  }
  // Queues the order for the next turn. The receiver goes out of scope on return, so nobody reads
  // the reply; tests that check the answer make their own channel.
  std::string configure(uint32_t w = 640) {
    auto [tx, rx] = base::channel<std::string>();
    state->push(Configure{tx, w, 360, 30, 1'000'000});
    tx = {};
    return std::string();
  }
  // Drains the channel, so a second call counts just what arrived in between.
  size_t packets() {
    size_t n = 0;
    while (packets_rx.try_recv()) ++n;
    return n;
  }

  std::shared_ptr<campipe::PipeState> state = std::make_shared<campipe::PipeState>();
  std::shared_ptr<meetcam::PictureSlot> camera = std::make_shared<meetcam::PictureSlot>();
  std::shared_ptr<std::atomic<uint64_t>> delivered = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<bgeffect::EffectHolder> effects = std::make_shared<bgeffect::EffectHolder>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  base::Receiver<h264::H264Packet> packets_rx;
  campipe::PipeInputs in;
  EncLog log;
  int build_ms = 0;
  int hold_for = 0;  // pictures the transport holds back from now on
  bool build_fails = false;
  std::vector<int> encode_ms;
  std::vector<bool> encode_fails;
  std::filesystem::path dir_;
  // Declared last and so destroyed first: the encoder inside holds raw pointers to log, clock,
  // encode_ms and encode_fails.
  std::unique_ptr<campipe::Pipeline> p_;
};

TEST_F(Pipe, FrameIntervalWithItsAllowance) {
  struct Case {
    uint32_t fps;
    int drop_after_ms, send_after_ms;
  };
  // A picture may come 8 ms early. At 1 fps 1000 - 8 = 992 ms is enough and 991 is not; at 30 fps
  // 33.3 - 8 = 25.3, so 25 ms is dropped and 26 sent. A rate of 0 counts as 1.
  const Case cases[] = {{30, 25, 26}, {0, 991, 992}, {1, 991, 992}};
  for (const auto& c : cases) {
    // A fresh pipeline has no last picture to measure from. The counters live in the shared state
    // and have to be zeroed by hand.
    p_.reset();
    state->fps = c.fps;
    state->frames_sent = 0;
    state->previews = 0;
    configure();
    frame_turn();  // the first picture is never held back
    ASSERT_EQ(state->frames_sent, 1u) << c.fps;
    clock->advance(milliseconds(c.drop_after_ms));
    frame_turn();
    EXPECT_EQ(state->frames_sent, 1u) << c.fps;
    // Just the remainder is added: a dropped picture must not restart the interval, so 25 + 1 ms
    // after the last sent one is enough.
    clock->advance(milliseconds(c.send_after_ms - c.drop_after_ms));
    frame_turn();
    EXPECT_EQ(state->frames_sent, 2u) << c.fps;
    EXPECT_EQ(state->previews, 2u);  // a dropped picture is not previewed
  }
}

// While the transport holds pictures back, camera pictures are previewed but not coded;
// a keyframe ordered meanwhile comes with the first picture coded afterwards.
TEST_F(Pipe, HeldPicturesArePreviewedNotCodedAndAKeyframeWaits) {
  configure();
  frame_turn();
  ASSERT_EQ(log.encodes, 1);
  hold_for = 3;
  state->push(Keyframe{});
  for (int i = 0; i < 3; ++i) {
    // 40 ms is past the frame interval at 30 fps, so the hold is the one reason left for not
    // coding.
    clock->advance(milliseconds(40));
    frame_turn();
  }
  EXPECT_EQ(log.encodes, 1);
  EXPECT_EQ(state->frames_sent, 1u);
  // One preview from the sent picture and three from the held ones.
  EXPECT_EQ(state->previews, 4u);
  clock->advance(milliseconds(40));
  frame_turn();
  EXPECT_EQ(log.keyframe_on_encode, (std::vector<bool>{false, true}));
}

TEST_F(Pipe, WithoutConfigureOnlyThePreview) {
  frame_turn();
  EXPECT_EQ(state->previews, 1u);
  auto p = state->preview.get();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 4u);
  EXPECT_EQ(p->rgba.size(), 4u * 2 * 4);
  EXPECT_EQ(packets(), 0u);
  EXPECT_EQ(state->frames_sent, 0u);
}

TEST_F(Pipe, ConfigureRepliesAndOrdersTheKeyframe) {
  auto [tx, rx] = base::channel<std::string>();
  // Queued ahead of the Configure, when there is no encoder yet; it must not reach the new encoder
  // as an extra request.
  state->push(Keyframe{});
  state->push(Configure{tx, 640, 360, 30, 1'000'000});
  // Drops the test's own sender. Otherwise the channel could not read as closed below, whatever
  // the pipeline does with its copy.
  tx = {};
  frame_turn();
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("fake-640"));
  base::RecvStatus st;
  EXPECT_FALSE(rx.try_recv(&st));
  EXPECT_EQ(st, base::RecvStatus::Closed);  // the reply channel is closed after the answer
  EXPECT_EQ(state->encoder_name.get(), "fake-640");
  EXPECT_EQ(log.keyframes_requested, 0);  // a new encoder starts with a keyframe anyway
  EXPECT_EQ(packets(), 2u);
  EXPECT_GT(state->bytes_sent, 0u);

  clock->advance(milliseconds(40));
  state->push(Keyframe{});
  frame_turn();
  EXPECT_EQ(log.keyframe_on_encode, (std::vector<bool>{false, true}));
  clock->advance(milliseconds(40));
  frame_turn();
  // One request is used up by one picture.
  EXPECT_EQ(log.keyframe_on_encode.back(), false);
}

TEST_F(Pipe, FailedBuildsAndEncodes) {
  // The expected status texts are German, so the language is fixed first.
  i18n::set_language(i18n::kGerman);
  build_fails = true;
  auto [tx, rx] = base::channel<std::string>();
  state->push(Configure{tx, 640, 360, 30, 1'000'000});
  tx = {};
  frame_turn();
  // On failure the reply carries the error text in place of the encoder name.
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("kein x264"));
  EXPECT_EQ(state->status.get(), "Kein Kodierer: kein x264");
  EXPECT_EQ(state->previews, 1u);

  build_fails = false;
  configure(640);
  clock->advance(milliseconds(40));
  frame_turn();
  EXPECT_EQ(state->status.get(), "");
  // A failed rebuild keeps the running encoder and the status.
  build_fails = true;
  configure(1280);
  clock->advance(milliseconds(40));
  frame_turn();
  EXPECT_EQ(log.last_name, "fake-640");
  EXPECT_EQ(state->status.get(), "");
  EXPECT_EQ(state->encoder_name.get(), "fake-640");

  // Two pictures were coded so far, indexes 0 and 1, as the first turn had no encoder. The entry
  // at index 2 makes the next encode fail, and frames_sent stays at 2.
  encode_fails = {false, false, true};
  clock->advance(milliseconds(40));
  frame_turn();
  EXPECT_EQ(state->status.get(), "Kodierer: kaputt");
  EXPECT_EQ(state->frames_sent, 2u);
}

TEST_F(Pipe, EffectPathRepeatsAfterASilentWorker) {
  bgeffect::catalog::store_state({1, ""});
  // The worker is set up by hand, so effect outputs appear only when the test publishes them.
  auto w = std::make_shared<bgeffect::Worker>();
  effects->worker = w;
  configure();
  auto output = [&](uint8_t luma) {
    bgeffect::EffectOutput o;
    o.nv12.assign(12, luma);
    o.captured = steady_clock::now();
    o.width = 4;
    o.height = 2;
    w->publish(std::move(o));
  };
  output(150);
  picture();  // left for the worker: the pipeline does not take camera pictures now
  pipe().turn();
  // The pipeline hands the camera slot itself to the worker, and the picture is still in it after
  // the turn.
  EXPECT_EQ(w->feed(), camera);
  EXPECT_TRUE(camera->take());
  EXPECT_EQ(state->frames_sent, 1u);
  EXPECT_EQ(state->previews, 1u);
  // Effect frames are not held back by the frame interval.
  output(151);
  pipe().turn();
  EXPECT_EQ(state->frames_sent, 2u);

  struct Step {
    int advance_ms;
    uint64_t repeats;
  };
  // Repeats start 400 ms after the last fresh effect frame, then every 200 ms.
  const Step steps[] = {{399, 0}, {1, 1}, {199, 1}, {1, 2}, {200, 3}};
  for (const auto& s : steps) {
    clock->advance(milliseconds(s.advance_ms));
    pipe().turn();
    EXPECT_EQ(state->repeats, s.repeats) << s.advance_ms;
  }
  EXPECT_EQ(state->frames_sent, 5u);
  EXPECT_EQ(state->previews, 2u);  // repeats are not previewed
  // A fresh output ends the repeats; switching the effect off drops the last picture.
  output(152);
  pipe().turn();
  EXPECT_EQ(state->previews, 3u);
  bgeffect::catalog::store_state({});
  clock->advance(milliseconds(40));
  // Makes sure that the slot is empty, so the direct path has nothing to send.
  camera->take();
  pipe().turn();  // direct path, no picture: waits for the camera
  bgeffect::catalog::store_state({2, ""});
  clock->advance(milliseconds(1000));
  pipe().turn();
  // 1000 ms is well past the 400 ms after which repeats start. The count stays at 3 because the
  // old effect picture was dropped while the effect was off.
  EXPECT_EQ(state->repeats, 3u);
}

TEST_F(Pipe, WorkerFailureGoesToStatusButNeverSendsTheCameraPicture) {
  i18n::set_language(i18n::kGerman);
  bgeffect::catalog::store_state({3, "bild.png"});
  auto w = std::make_shared<bgeffect::Worker>();
  w->set_status("Modell fehlt");
  effects->worker = w;
  configure();
  frame_turn();
  EXPECT_EQ(state->status.get(), "Hintergrund nicht möglich: Modell fehlt");
  EXPECT_EQ(state->frames_sent, 0u);  // the picture is the worker's, which sends it blurred
  EXPECT_EQ(w->feed(), camera);
  // Remote-session flag follows the host bar every turn.
  in.remote_session = [] { return true; };
  // The next pipeline is built with the callback in place, and its first turn must set busy on the
  // same worker.
  p_.reset();
  frame_turn();
  EXPECT_TRUE(w->busy);
}

TEST_F(Pipe, GapReportsNameTheStage) {
  struct Case {
    const char* what;
    int gap_ms;
    std::function<void(Pipe&)> between;  // runs after the first frame, before the idle turns
    std::string report;                  // empty: none
  };
  const std::string tail = " · effect outputs - · last picture repeated 0 x";
  // Each row sets up one cause. The delivered counter is moved by hand because picture() does not
  // touch it: 1 frame points to the camera, while 12 clear it and leave the blame to the stage
  // under test. The idle turns come every 20 ms, hence the usual longest turn of 20 ms.
  const Case cases[] = {
      {"499 ms", 499, nullptr, ""},
      {"capture", 500, [](Pipe& p) { *p.delivered += 1; },
       "[camera] video gap 500 ms: capture (camera delivered 1 frames) · camera 1 frames" + tail +
           " · slowest encode 0 ms · longest turn 20 ms"},
      {"direct pipeline", 500, [](Pipe& p) { *p.delivered += 12; },
       "[camera] video gap 500 ms: pipeline (camera frames were there, none was taken) · camera 12 frames" + tail +
           " · slowest encode 0 ms · longest turn 20 ms"},
      {"slow encode", 500, [](Pipe& p) { p.encode_ms = {0, 300}; *p.delivered += 12; },
       "[camera] video gap 500 ms: encode (300 ms for one frame) · camera 12 frames" + tail +
           " · slowest encode 300 ms · longest turn 20 ms"},
      {"encode errors", 1000, [](Pipe& p) { p.encode_fails = {false, true}; *p.delivered += 12; },
       "[camera] video gap 1000 ms: encode (1 encoder errors) · camera 12 frames" + tail +
           " · slowest encode 0 ms · longest turn 20 ms"},
      {"busy thread", 500, [](Pipe& p) { p.clock->advance(milliseconds(300)); *p.delivered += 12; },
       "[camera] video gap 500 ms: pipeline thread (no turn for 320 ms - processor busy?) · camera 12 frames" + tail +
           " · slowest encode 0 ms · longest turn 320 ms"},
      {"rebuild", 500, [](Pipe& p) { p.build_ms = 400; p.configure(); *p.delivered += 12; },
       "[camera] video gap 500 ms: encode (encoder rebuilt 1 x, 400 ms) · camera 12 frames" + tail +
           " · slowest encode 0 ms · longest turn 420 ms"},
      {"held", 1000, [](Pipe& p) { p.hold_for = 1; *p.delivered += 12; },
       "[camera] video gap 1000 ms: transport (1 pictures held while video waited to leave) · camera 12 frames" +
           tail + " · slowest encode 0 ms · longest turn 20 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p_.reset();
    state->gap_report.set("");
    encode_ms.clear();
    encode_fails.clear();
    // Clearing the log also restarts the encode index: entry 0 is the opening picture, entry 1 the
    // next one coded.
    log = {};
    build_ms = 0;
    hold_for = 0;
    state->fps = 2;  // 500 ms interval: the idle pictures between are dropped
    configure();
    frame_turn();
    if (c.between) c.between(*this);
    int t = 0;
    // With a 500 ms gap the last idle picture comes at 480 ms, under the 492 ms at which one is
    // due, and the closing one at 500. In the 1000 ms rows the picture at 500 ms fails or is held
    // but still uses up its interval, so the next is coded at 1000. Time that between adds to the
    // clock is not part of t: after 300 ms extra, the gap already ends at t = 200.
    while (t + 20 < c.gap_ms) {
      clock->advance(milliseconds(20));
      t += 20;
      frame_turn();
    }
    clock->advance(milliseconds(c.gap_ms - t));
    frame_turn();
    // The count runs on through all rows and each row sends two pictures, so a missing or extra
    // one makes it odd.
    EXPECT_EQ(state->frames_sent % 2, 0u);
    EXPECT_EQ(state->gap_report.get(), c.report);
  }
}

TEST_F(Pipe, StopEndsRun) {
  // Stop is set beforehand because this call runs on the test's own thread and would otherwise not
  // come back.
  state->stop = true;
  campipe::run(in);  // returns at once
  state->stop = false;
  std::jthread t([&] { campipe::run(in); });
  // Gives the loop real time to go round before it is stopped; if it ignored the flag, join would
  // hang.
  std::this_thread::sleep_for(milliseconds(120));
  state->stop = true;
  t.join();
  SUCCEED();
}

}  // namespace
