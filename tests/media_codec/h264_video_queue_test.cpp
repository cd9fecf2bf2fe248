/*
 * Checks how encoded H.264 pictures travel through a bounded queue and a decode loop to a sink.
 * Streams from the real encoder are pushed into the queue, the test calls step by hand to take and
 * decode an item, and a recording sink keeps the pictures, status texts and messages that come
 * out. Queue and loop share one hand-driven clock, so waiting times are advanced rather than
 * slept. The last test leaves this fixture and runs the decoder on its own thread in real time.
 * Log lines are read back from a private folder.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "media/codec/h264_encoder.hpp"
#include "media/codec/video_queue_decode.hpp"
#include "tests/media_codec/h264_test_util.hpp"

namespace {

using h264_test::grey_rgba;

using namespace std::chrono_literals;
using videoq::DecodeLoop;
using videoq::VideoQueue;

// Has the signature of a converter, so it can take the place of grey_rgba in DecodeOptions and
// force the path where a decoded picture cannot be converted.
bool refuse(std::span<const uint8_t>, uint32_t, uint32_t, size_t, uint32_t, std::vector<uint8_t>&) { return false; }

// Keeps what the decoder side reports. The lock matters for the threaded test, where publish runs
// on the decoder thread while the test polls. The single-threaded tests read the fields directly,
// because nothing else runs between their steps.
class RecordingSink : public videoq::VideoSink {
 public:
  // Handed out without the lock; the threaded test reads these counters through load() instead.
  videoq::VideoStats& stats() override { return stats_; }
  void send_msg(proto::Msg msg) override {
    std::lock_guard lk(mu);
    msgs.push_back(std::move(msg));
  }
  void set_status(std::string text) override {
    std::lock_guard lk(mu);
    status = std::move(text);
  }
  void set_decoder_label(std::string label) override {
    std::lock_guard lk(mu);
    this->label = std::move(label);
  }
  void publish(std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, uint64_t seq) override {
    std::lock_guard lk(mu);
    // Swapping hands the previous picture's buffer back to the caller, so after the call rgba no
    // longer holds the picture just published.
    std::swap(picture, rgba);
    width = w;
    height = h;
    this->seq = seq;
    ++published;
  }
  // Counts by message type, because other messages such as Caps land in the same list.
  size_t need_keyframes() {
    std::lock_guard lk(mu);
    return size_t(std::count_if(msgs.begin(), msgs.end(),
                                [](const proto::Msg& m) { return std::holds_alternative<proto::NeedKeyframe>(m); }));
  }
  int published_count() {
    std::lock_guard lk(mu);
    return published;
  }

  std::mutex mu;
  videoq::VideoStats stats_;
  std::vector<proto::Msg> msgs;
  std::string status, label;
  std::vector<uint8_t> picture;
  uint32_t width = 0, height = 0;
  uint64_t seq = 0;
  int published = 0;
};

struct Stream {
  uint32_t w, h;
  std::vector<h264::H264Packet> packets;
};

// Encodes n pictures and gathers their packets in order; the tests use packets[0] as the keyframe
// and the later ones as predicted pictures. A luma of 0 selects the moving pattern, so a uniform
// picture of luma 0 cannot be asked for.
Stream encode_stream(uint32_t w, uint32_t h, uint32_t n, uint8_t luma = 0) {
  auto e = h264::H264Encoder::open(w, h, 30, 400'000);
  EXPECT_TRUE(e);
  Stream s{w, h, {}};
  for (uint32_t t = 0; t < n; ++t) {
    auto pic = luma ? h264_test::uniform_nv12(w, h, luma, 128, 128) : h264_test::moving_nv12(w, h, t);
    auto r = e->encode_nv12(pic);
    EXPECT_TRUE(r);
    for (auto& p : *r) s.packets.push_back(std::move(p));
  }
  return s;
}

// The parameter sets of an access unit (x264 puts them before every keyframe).
std::vector<uint8_t> parameter_sets(const std::vector<uint8_t>& au) {
  std::vector<uint8_t> out;
  // Finds the next three-byte start code 00 00 01 at or after from. Without one it returns the
  // buffer's size, which both closes the last unit and ends the loop below.
  auto next_start = [&](size_t from) {
    for (size_t k = from; k + 3 <= au.size(); ++k)
      if (au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1) return k;
    return au.size();
  };
  for (size_t i = next_start(0); i < au.size();) {
    // Searching from i + 3 steps past the current start code; from i it would find the same one
    // again and never advance.
    size_t end = next_start(i + 3);
    // The low five bits of the byte after the start code are the H.264 unit type: 7 is a sequence
    // parameter set, 8 a picture parameter set.
    uint8_t type = au[i + 3] & 0x1f;
    if (type == 7 || type == 8) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), au.begin() + ptrdiff_t(i + 3), au.begin() + ptrdiff_t(end));
      while (out.back() == 0) out.pop_back();  // the next start code's leading zero
    }
    i = end;
  }
  return out;
}

// Members are built in the order they are declared, so sink and clock must stay above queue, whose
// initialiser uses them. The log folder comes first and is therefore removed last.
class VideoQueueTest : public ::testing::Test {
 protected:
  VideoQueueTest() : queue(std::make_shared<VideoQueue>(sink, clock)) {}

  // Each call makes a separate loop with its own decoder on the same queue, so a test can bring in
  // a second converter. The shared clock keeps queue ages and display pauses in step.
  DecodeLoop loop(h264::Nv12ToRgba convert = grey_rgba) {
    videoq::DecodeOptions o;
    o.clock = clock;
    o.convert = convert;
    return DecodeLoop(queue, o);
  }
  void push(const Stream& s, size_t k) { queue->push(s.w, s.h, s.packets[k].key, s.packets[k].data); }
  // Carries no picture data, so it suits tests that look only at the queue's bookkeeping or never
  // get as far as decoding.
  void push_dummy(bool key) { queue->push(320, 180, key, {0, 0, 0, 1, 9}); }

  h264_test::LogDir logs;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<VideoQueue> queue;
};

TEST_F(VideoQueueTest, StreamWithoutKeyframeWaitsAndRemindsAtMostEveryOneAndAHalfSeconds) {
  Stream s = encode_stream(320, 180, 4, 120);
  auto l = loop();
  push(s, 1);  // not waiting yet: accepted
  EXPECT_EQ(sink->stats_.video_received, 1u);
  EXPECT_TRUE(l.step());  // a non-key item cannot start a decoder
  EXPECT_FALSE(l.has_decoder());
  EXPECT_TRUE(queue->waiting());
  EXPECT_EQ(queue->generation(), 1u);
  EXPECT_TRUE(sink->stats_.video_keyframe_wait);
  EXPECT_EQ(sink->stats_.video_keyframe_requests, 1u);
  EXPECT_EQ(sink->need_keyframes(), 1u);

  push(s, 2);
  clock->advance(1000ms);
  push(s, 3);
  // Only 1.0 s has passed since the request, less than the 1.5 s between reminders.
  EXPECT_EQ(sink->need_keyframes(), 1u);
  clock->advance(600ms);
  push(s, 2);  // 1.6 s after the request: one reminder
  push(s, 3);
  EXPECT_EQ(sink->need_keyframes(), 2u);
  // The four pushes made while waiting are the dropped ones. The first item is not among them: it
  // was accepted and then taken by step.
  EXPECT_EQ(sink->stats_.video_dropped, 4u);
  EXPECT_EQ(queue->length(), 0u);
  EXPECT_EQ(queue->generation(), 1u);
  // A reminder sends NeedKeyframe again but is no new request, so this counter and the generation
  // stay at 1 while the message count grows.
  EXPECT_EQ(sink->stats_.video_keyframe_requests, 1u);
  EXPECT_NE(logs.capture_log().find("viewer: still waiting for a keyframe - asking again\n"), std::string::npos);
  // The idle thread reminds too, at the same rate.
  clock->advance(1600ms);
  l.idle();
  l.idle();
  EXPECT_EQ(sink->need_keyframes(), 3u);

  push(s, 0);
  EXPECT_FALSE(queue->waiting());
  EXPECT_FALSE(sink->stats_.video_keyframe_wait);
  EXPECT_TRUE(l.step());
  ASSERT_TRUE(l.has_decoder());
  EXPECT_EQ(sink->status, "Verbunden - H.264 320x180 (libavcodec h264)");
  EXPECT_EQ(sink->label, "libavcodec h264 (CPU)");
  ASSERT_EQ(sink->published, 1);
  // Five items were pushed before this keyframe and none gave a picture, so seq does not follow
  // the number of pushes.
  EXPECT_EQ(sink->seq, 1u);
  EXPECT_EQ(sink->width, 320u);
  EXPECT_EQ(sink->height, 180u);
  ASSERT_EQ(sink->picture.size(), 320u * 180 * 4);
  // The pixel in the middle of the picture. grey_rgba copies luma straight into red, so it must be
  // near the encoded 120; the margin of 3 allows for lossy coding.
  EXPECT_NEAR(sink->picture[(90 * 320 + 160) * 4], 120, 3);
  EXPECT_EQ(sink->stats_.video_shown, 1u);
  EXPECT_EQ(sink->stats_.video_decoded, 1u);
  EXPECT_EQ(sink->stats_.video_to_decoder, 1u);
}

// The ninth push comes at 160 ms, so length and not age triggers the trim. Items 0 to 5 go and the
// keyframe with its two followers stays: 9 - 6 = 3.
TEST_F(VideoQueueTest, PushTrimsToTheNewestCurrentKeyframe) {
  // Nine items within 300 ms, the seventh the only keyframe.
  for (int i = 0; i < 9; ++i) {
    push_dummy(i == 6);
    clock->advance(20ms);
    if (i == 7) {
      EXPECT_EQ(queue->length(), 8u);
    }
  }
  EXPECT_EQ(queue->length(), 3u);
  EXPECT_EQ(sink->stats_.video_dropped, 6u);
  EXPECT_EQ(sink->stats_.video_queue_max, 8u);
  EXPECT_EQ(sink->stats_.video_queue_len, 3u);
  // The surviving list starts with a keyframe, so decoding can resume from it and the host need
  // not be asked.
  EXPECT_EQ(sink->need_keyframes(), 0u);
}

TEST_F(VideoQueueTest, AgeRuleSparesAnOldestKeyframeAndEmptiesAStaleList) {
  push_dummy(true);
  clock->advance(400ms);
  for (int i = 0; i < 3; ++i) push_dummy(false);
  EXPECT_EQ(queue->length(), 4u);
  EXPECT_EQ(sink->stats_.video_dropped, 0u);

  // The second queue reports to the same sink. The first one dropped nothing and sent nothing, so
  // the counts below belong to q2 alone.
  auto q2 = std::make_shared<VideoQueue>(sink, clock);
  q2->push(320, 180, false, {1});
  clock->advance(301ms);
  q2->push(320, 180, false, {2});  // oldest non-key too old, no keyframe at all
  // The item just pushed goes too: without a keyframe in the list nothing left could be decoded,
  // hence two drops and a request.
  EXPECT_EQ(q2->length(), 0u);
  EXPECT_EQ(sink->stats_.video_dropped, 2u);
  EXPECT_TRUE(q2->waiting());
  EXPECT_EQ(sink->need_keyframes(), 1u);
}

// Items carry the generation current when they were pushed, and each request starts a new one. A
// keyframe from before the request is thus passed over even though it is still queued.
TEST_F(VideoQueueTest, KeyframeRequestRetiresQueuedKeyframes) {
  auto l = loop();
  push_dummy(true);
  push_dummy(false);
  queue->request_keyframe();
  queue->request_keyframe();  // already waiting: a new generation, no second message
  EXPECT_EQ(queue->generation(), 2u);
  EXPECT_EQ(sink->need_keyframes(), 1u);
  EXPECT_FALSE(l.step());  // nothing of generation 2: everything goes
  EXPECT_EQ(sink->stats_.video_dropped, 2u);

  push_dummy(true);  // generation 2
  queue->request_keyframe();
  queue->push(320, 180, true, {0, 0, 0, 1, 0x65});
  queue->push(320, 180, false, {0, 0, 0, 1, 0x41});
  auto item = queue->take();
  // The queue held one keyframe of generation 2 and two items of generation 3. take drops the old
  // one, bringing the total from 2 to 3, returns the keyframe marked 0x65 and leaves the 0x41 item
  // behind.
  ASSERT_TRUE(item);
  EXPECT_EQ(item->generation, 3u);
  EXPECT_TRUE(item->key);
  EXPECT_EQ(item->data[4], 0x65);
  EXPECT_EQ(sink->stats_.video_dropped, 3u);
  EXPECT_EQ(queue->length(), 1u);
}

TEST_F(VideoQueueTest, DecoderIsReplacedOnSizeChangeAndNonKeyOfNewSizeAsksForKeyframe) {
  Stream a = encode_stream(320, 180, 3);
  Stream b = encode_stream(640, 360, 3);
  auto l = loop();
  for (size_t k = 0; k < 3; ++k) {
    push(a, k);
    clock->advance(200ms);
    l.step();
  }
  EXPECT_EQ(sink->published, 3);
  push(b, 1);  // the host changed size, and this is no keyframe
  l.step();
  EXPECT_EQ(sink->need_keyframes(), 1u);
  EXPECT_EQ(l.decoder()->visible_width(), 320u);  // the old decoder stays until a keyframe
  push(b, 0);
  l.step();
  EXPECT_EQ(l.decoder()->visible_width(), 640u);
  EXPECT_EQ(sink->status, "Verbunden - H.264 640x360 (libavcodec h264)");
  clock->advance(200ms);
  push(b, 1);
  l.step();
  EXPECT_EQ(sink->width, 640u);
  EXPECT_EQ(sink->height, 360u);
  EXPECT_EQ(sink->published, 5);
  // Six items were pushed and five were shown, the refused non-key one being the difference. The
  // numbering runs on across the change of decoder.
  EXPECT_EQ(sink->seq, 5u);
}

TEST_F(VideoQueueTest, DecoderWithoutPicturesIsRestartedAfterSixtyInputs) {
  // A host that flags pictures as keyframes wrongly: predicted pictures with no
  // keyframe before them decode to nothing.
  Stream s = encode_stream(320, 180, 62);
  auto l = loop();
  auto sets = parameter_sets(s.packets[0].data);
  ASSERT_FALSE(sets.empty());
  // Puts the real parameter sets before a predicted picture and flags the unit as a keyframe. The
  // flag gets it past the queue and lets the first one open a decoder, which then has no reference
  // picture to predict from.
  auto feed = [&](size_t k) {
    auto data = sets;
    data.insert(data.end(), s.packets[k].data.begin(), s.packets[k].data.end());
    queue->push(320, 180, true, data);
    l.step();
  };
  // Packets 1 to 59 are 59 inputs, one short of the limit, so the decoder must still be there;
  // feed(60) is the sixtieth.
  for (size_t k = 1; k < 60; ++k) feed(k);
  EXPECT_TRUE(l.has_decoder()) << logs.capture_log();
  EXPECT_EQ(sink->published, 0);
  EXPECT_EQ(sink->need_keyframes(), 0u);
  feed(60);
  EXPECT_FALSE(l.has_decoder());
  EXPECT_EQ(sink->need_keyframes(), 1u);
  std::string log = logs.capture_log();
  const std::string line = "viewer: decoder gives no pictures any more - restarting it\n";
  ASSERT_NE(log.find(line), std::string::npos);
  // The first and last match being the same position proves the line was logged once.
  EXPECT_EQ(log.find(line), log.rfind(line));
  // A real keyframe starts a fresh decoder.
  push(s, 0);
  l.step();
  EXPECT_TRUE(l.has_decoder());
  EXPECT_EQ(sink->published, 1);
}

TEST_F(VideoQueueTest, DecodeErrorEndsTheDecoderAndAsksForKeyframe) {
  Stream s = encode_stream(320, 180, 2);
  auto l = loop();
  push(s, 0);
  l.step();
  std::vector<uint8_t> noise(3000);
  std::mt19937 rng(5);
  // The values run from 1 to 200. A start code needs zero bytes, so none can appear by chance.
  for (auto& b : noise) b = uint8_t(rng() % 200 + 1);  // no start code anywhere
  queue->push(320, 180, false, noise);
  l.step();
  EXPECT_FALSE(l.has_decoder());
  EXPECT_EQ(sink->need_keyframes(), 1u);
  EXPECT_NE(logs.capture_log().find("h264 decode: ProcessInput: "), std::string::npos) << logs.capture_log();
  clock->advance(200ms);
  push(s, 0);
  l.step();
  EXPECT_TRUE(l.has_decoder());
  EXPECT_EQ(sink->published, 2);
}

// Each damaged unit is put between two good keyframes. What the damaged one does is left open;
// what is fixed is that the keyframe after it adds exactly one picture.
TEST_F(VideoQueueTest, DamagedUnitsNeverFreezeThePicture) {
  Stream s = encode_stream(320, 180, 3);
  const auto& key = s.packets[0].data;
  std::mt19937 rng(9);
  auto corrupt = s.packets[1].data;
  // Starting at byte 8 leaves the beginning of the unit as it was, so the damage falls in what
  // follows. The fixed seed repeats the same damage on each run.
  for (size_t i = 8; i < corrupt.size(); i += 5) corrupt[i] = uint8_t(rng());
  std::vector<uint8_t> oversized(2 << 20);
  for (auto& b : oversized) b = uint8_t(rng());
  std::vector<std::vector<uint8_t>> bad = {
      std::vector<uint8_t>(key.begin(), key.begin() + ptrdiff_t(key.size() / 3)),  // truncated keyframe
      std::vector<uint8_t>(s.packets[1].data.begin(), s.packets[1].data.end() - 3),
      corrupt,
      oversized,
      {},
  };
  auto l = loop();
  int shown = 0;
  for (size_t i = 0; i < bad.size(); ++i) {
    clock->advance(200ms);
    push(s, 0);
    l.step();
    EXPECT_EQ(sink->published, ++shown) << i;
    clock->advance(200ms);
    queue->push(320, 180, i == 0, bad[i]);
    l.step();  // concealed, no picture, or a restart with a keyframe request
    // A concealed picture may have been published. Catching up here keeps the next check at
    // exactly one more, whichever way the decoder reacted.
    if (sink->published > shown) shown = sink->published;
    // Whatever happened, the next keyframe is shown.
    clock->advance(200ms);
    push(s, 0);
    l.step();
    EXPECT_EQ(sink->published, ++shown) << i;
    EXPECT_TRUE(l.has_decoder()) << i;
  }
}

TEST_F(VideoQueueTest, NoDecoderMeansJpeg) {
  videoq::DecodeOptions o;
  o.clock = clock;
  o.convert = grey_rgba;
  // Replaces the opening of a decoder with a failure; its text must turn up inside the status
  // line.
  o.open_decoder = [](uint32_t, uint32_t, bool) -> Result<h264::H264Decoder> {
    return base::fail("kein H.264 Decoder gefunden");
  };
  DecodeLoop l(queue, o);
  push_dummy(true);
  l.step();
  EXPECT_EQ(sink->status, "H.264 nicht verfuegbar (kein H.264 Decoder gefunden) - nutze JPEG");
  // One failed attempt sends two messages, Caps first and then NeedKeyframe. The second keyframe
  // repeats the pair, which makes four.
  ASSERT_EQ(sink->msgs.size(), 2u);
  EXPECT_EQ(sink->msgs[0], proto::Msg(proto::Caps{false, false}));
  EXPECT_EQ(sink->msgs[1], proto::Msg(proto::NeedKeyframe{}));
  push_dummy(true);  // every further keyframe tries again
  l.step();
  EXPECT_EQ(sink->msgs.size(), 4u);
}

TEST_F(VideoQueueTest, BehindDecoderSkipsConversionAndRefusedConversionIsLogged) {
  Stream s = encode_stream(320, 180, 3);
  auto l = loop();
  push(s, 0);
  push(s, 1);
  l.step();  // another item waits and nothing was shown 100 ms ago: decoded, not shown
  EXPECT_EQ(sink->stats_.video_decoded, 1u);
  EXPECT_EQ(sink->stats_.video_skipped, 1u);
  EXPECT_EQ(sink->published, 0);
  // Nothing is queued behind the second item, so it is shown although the clock has not moved.
  l.step();
  EXPECT_EQ(sink->published, 1);

  // This loop opens a decoder of its own on the shared queue, and the first loop is not stepped
  // again.
  auto bad = loop(refuse);
  push(s, 0);
  push(s, 1);
  clock->advance(200ms);
  bad.step();
  bad.step();
  // A refused conversion is logged but is not a decode error, so the decoder stays and the
  // published count remains at 1.
  EXPECT_TRUE(bad.has_decoder());
  EXPECT_EQ(sink->published, 1);
  EXPECT_NE(logs.capture_log().find("h264 convert: NV12 picture incomplete\n"), std::string::npos);
}

TEST(VideoDecodeThread, DecodesOnItsOwnThreadAndEndsWhenTheQueueIsDropped) {
  h264_test::LogDir logs;
  auto sink = std::make_shared<RecordingSink>();
  videoq::DecodeOptions o;
  o.convert = grey_rgba;
  auto t = videoq::spawn_decoder(sink, o);
  ASSERT_TRUE(t.joinable());
  Stream s = encode_stream(320, 180, 6);
  for (const auto& p : s.packets) {
    t.queue()->push(320, 180, p.key, p.data);
    std::this_thread::sleep_for(2ms);
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // A decoded picture is either shown or skipped, so the two counters together reach 6 once all
  // packets are through. How they split depends on timing, which is why only one published picture
  // is demanded below.
  auto done = [&] { return sink->stats_.video_shown.load() + sink->stats_.video_skipped.load() == 6; };
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(sink->stats_.video_decoded.load(), 6u);
  EXPECT_GE(sink->published_count(), 1);
  auto released = std::chrono::steady_clock::now();
  // The queue must be let go before the join, because its end is what makes the thread leave its
  // loop.
  t.release_queue();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - released, 1s);
}

}  // namespace
