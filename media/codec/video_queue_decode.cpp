// The "video-decode" thread: decoder choice, restarts, conversion and publishing.
#include <algorithm>

#include "app/logs.hpp"
#include "base/thread.hpp"
#include "media/codec/h264_text.hpp"
#include "media/codec/video_queue_decode.hpp"

namespace videoq {

namespace {

using h264::cat;

constexpr uint32_t kNoPictureRestart = 60;
constexpr auto kShowGap = std::chrono::milliseconds(100);
constexpr auto kIdleWake = std::chrono::milliseconds(250);

// A clock that stepped back counts as 0, and 5000 s, which is 5,000,000,000 us, is held at
// 4,294,967,295.
uint32_t micros(base::Clock::duration d) {
  if (d.count() < 0) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return uint32_t(std::min<int64_t>(us, UINT32_MAX));
}

void record(std::atomic<uint64_t>& sum, std::atomic<uint32_t>& count, std::atomic<uint32_t>& max, uint32_t us) {
  sum.fetch_add(us);
  count.fetch_add(1);
  uint32_t cur = max.load();
  while (cur < us && !max.compare_exchange_weak(cur, us)) {
  }
}

}  // namespace

DecodeLoop::DecodeLoop(std::shared_ptr<VideoQueue> queue, DecodeOptions options)
    : queue_(std::move(queue)), opt_(std::move(options)) {
  if (!opt_.clock) opt_.clock = base::system_clock();
  if (!opt_.open_decoder)
    opt_.open_decoder = [](uint32_t w, uint32_t h, bool aperture) { return h264::H264Decoder::open(w, h, aperture); };
  last_shown_ = opt_.clock->now();
}

bool DecodeLoop::step() {
  auto item = queue_->take();
  if (!item) return false;
  handle(std::move(*item));
  return true;
}

// The length check leaves the reminder out when an item has arrived since the empty take().
void DecodeLoop::idle() {
  if (queue_->length() == 0 && queue_->waiting()) queue_->ask_again();
}

// Takes one item through decoder choice, decoding, conversion and publishing, and returns early at
// the first stage that yields nothing. Later pictures build on the decoder's state, so an item is
// decoded even when its picture will not be shown.
void DecodeLoop::handle(VideoItem item) {
  VideoSink& sink = queue_->sink();
  VideoStats& st = sink.stats();
  base::Clock& clock = *opt_.clock;
  record(st.video_wait_us_sum, st.video_wait_count, st.video_wait_us_max, micros(clock.now() - item.arrival));

  bool fits = decoder_ && decoder_->visible_width() == item.width && decoder_->visible_height() == item.height;
  if (!fits) {
    // A new decoder has no earlier pictures to predict from, so a change of size can only start at
    // a keyframe.
    if (!item.key) {
      queue_->request_keyframe();
      return;
    }
    auto opened = opt_.open_decoder(item.width, item.height, false);
    if (!opened) {
      // Keeps any decoder of another size; the host is told to send JPEG.
      sink.set_status(cat("H.264 nicht verfuegbar (", opened.error().text(), ") - nutze JPEG"));
      sink.send_msg(proto::Caps{false, false});
      sink.send_msg(proto::NeedKeyframe{});
      return;
    }
    sink.set_status(cat("Verbunden - H.264 ", item.width, "x", item.height, " (", opened->name, ")"));
    sink.set_decoder_label(cat(opened->name, " (", opened->hardware ? "GPU" : "CPU", ")"));
    decoder_ = std::move(*opened);
    no_picture_ = 0;
  }

  st.video_to_decoder.fetch_add(1);
  auto t0 = clock.now();
  auto r = h264::process_input(*decoder_, item.data);
  if (!r) {
    main::capture_log(cat("h264 decode: ", r.error().text()));
    // Without a decoder nothing fits, so the keyframe asked for here opens a fresh one.
    end_decoder();
    queue_->request_keyframe();
    return;
  }
  record(st.video_decode_us_sum, st.video_decode_count, st.video_decode_us_max, micros(clock.now() - t0));
  if (!*r) {
    // Input without a picture is no error by itself; only 60 in a row end the decoder, and any
    // picture resets the count.
    if (++no_picture_ >= kNoPictureRestart) {
      main::capture_log("viewer: decoder gives no pictures any more - restarting it");
      end_decoder();
      no_picture_ = 0;
      queue_->request_keyframe();
    }
    return;
  }
  st.video_decoded.fetch_add(1);
  no_picture_ = 0;
  auto now = clock.now();
  // A picture is skipped only while more items wait and the last one shown is under 100 ms old, so
  // a lasting backlog still lets one through every 100 ms or so.
  if (queue_->length() > 0 && (now < last_shown_ || now - last_shown_ < kShowGap)) {
    // Behind: keep the decoder's state, skip conversion and drawing.
    st.video_skipped.fetch_add(1);
    return;
  }
  const h264::H264Decoder& d = *decoder_;
  uint32_t w = d.visible_width(), h = d.visible_height();
  auto c0 = clock.now();
  if (!opt_.convert || !opt_.convert(d.picture, w, h, d.stride, d.height, rgba_)) {
    main::capture_log("h264 convert: NV12 picture incomplete");
    return;
  }
  record(st.video_convert_us_sum, st.video_convert_count, st.video_convert_us_max, micros(clock.now() - c0));
  last_shown_ = clock.now();
  uint64_t seq = st.picture_seq.fetch_add(1) + 1;
  // rgba_ must not be read as this picture after the call, since publish() swaps its buffer.
  sink.publish(rgba_, w, h, seq);
  st.video_shown.fetch_add(1);
  st.video_shown_since_poll.fetch_add(1);
}

void DecodeLoop::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    // Read before looking, so that a push right after an empty take still wakes us.
    uint32_t seen = queue_->wake_count();
    if (step()) continue;
    // Empty: end once the session has let go of the queue.
    if (queue_.use_count() <= 1) break;
    // A push since the count was read makes this return at once; otherwise the 250 ms limit lets
    // the loop recheck the holders and remind the host.
    queue_->wait_for_work(seen, kIdleWake, stop);
    idle();
  }
  end_decoder();
}

DecodeThread::~DecodeThread() {
  if (!thread_.joinable()) return;
  // Stop is set before the wake so that the sleeper sees it. After release_queue() the queue is
  // reached through weak_, if it still lives.
  thread_.request_stop();
  if (queue_) queue_->wake();
  else if (auto q = weak_.lock()) q->wake();
  thread_.join();
}

void DecodeThread::release_queue() {
  if (!queue_) return;
  // The weak reference lets the destructor wake the thread without counting as a holder, which
  // would keep run() going.
  weak_ = queue_;
  auto q = std::move(queue_);
  q->wake();
}

void DecodeThread::join() {
  if (thread_.joinable()) thread_.join();
}

DecodeThread spawn_decoder(std::shared_ptr<VideoSink> sink, DecodeOptions options) {
  // options.clock is copied here before options is moved into the loop, so that queue and loop
  // measure with the same clock.
  auto queue = std::make_shared<VideoQueue>(std::move(sink), options.clock);
  std::jthread thread;
  try {
    auto loop = std::make_shared<DecodeLoop>(queue, std::move(options));
    thread = base::spawn_named("video-decode", [loop](std::stop_token st) { loop->run(st); });
  } catch (const std::exception&) {
    // Without a thread nothing decodes; the receive path still has its queue.
  }
  return DecodeThread(std::move(queue), std::move(thread));
}

}  // namespace videoq
