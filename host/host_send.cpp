/*
 * Decides for each message whether it is sent, held back or dropped, driven by two events: a
 * message put on the queue and a message written to the relay. start_send_pipeline ties both to
 * one shared InlinePipeline, whose mutex guards the SendPipeline state. From three unwritten
 * messages on the line counts as busy: one picture waits in held_, further partial ones are
 * dropped, and a whole one takes its place. A false result means the relay queue is closed and
 * travels up until end() takes the pipeline down.
 */
#include "host/host_send.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include "base/text_format.hpp"

#include "app/logs.hpp"

namespace hostside {

namespace {
constexpr uint8_t kFrameTag = 0x21, kTilesTag = 0x22, kVideoTag = 0x25;
constexpr uint64_t kBusyBacklog = 3;
constexpr uint32_t kKeyframeEvery = 30;

bool is_picture(const MsgBytes& m) {
  return !m.empty() && (m[0] == kFrameTag || m[0] == kTilesTag || m[0] == kVideoTag);
}
}  // namespace

// A video message is whole only with at least 10 bytes and a 1 in byte 9; a shorter one counts as
// partial, so the index stays in bounds.
PictureKind picture_kind(const MsgBytes& m) {
  if (m.empty()) return PictureKind::Other;
  if (m[0] == kFrameTag) return PictureKind::Whole;
  if (m[0] == kVideoTag) return m.size() >= 10 && m[9] == 1 ? PictureKind::Whole : PictureKind::Partial;
  if (m[0] == kTilesTag) return PictureKind::Partial;
  return PictureKind::Other;
}

SendPipeline::SendPipeline(SendInputs in) : in_(std::move(in)) {
  // Dated back 60 s so that the first drop passes the 10 s limit between reports and is logged at
  // once.
  last_report_ = in_.clock->now() - std::chrono::seconds(60);
}

SendPipeline::~SendPipeline() {
  held_.reset();
  if (dropped_ != 0) main::capture_log(base::fmt("session end: {} stale video frames dropped (slow line)", dropped_));
}

bool SendPipeline::busy() const { return in_.backlog && in_.backlog->load() >= kBusyBacklog; }

void SendPipeline::note_picture_time() {
  if (!in_.pacing) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(in_.clock->now() - in_.pacing->start).count();
  in_.pacing->last_picture.store(static_cast<uint64_t>(ms < 0 ? 0 : ms) + 1);
}

bool SendPipeline::send_relay(const MsgBytes& m) {
  // Counted before it is queued, so the writer cannot finish the message before the count includes
  // it.
  if (in_.backlog) in_.backlog->fetch_add(1);
  if (is_picture(m)) note_picture_time();
  base::Bytes frame;
  {
    std::lock_guard lk(in_.cipher->mu);
    frame = in_.cipher->cipher->seal(m);
  }
  return in_.relay.send(net::OutMsg::binary(std::string(frame.begin(), frame.end())));
}

bool SendPipeline::drain_held() {
  if (!held_ || busy()) return true;
  MsgBytes m = std::move(*held_);
  held_.reset();
  return send_relay(m);
}

bool SendPipeline::on_written() { return drain_held(); }

bool SendPipeline::on_message(MsgBytes m) {
  // Pictures dropped by a pause are not counted in dropped_ and do not start drop mode.
  if (in_.pacing && in_.pacing->paused.load() != 0 && is_picture(m)) return true;
  if (!m.empty() && m[0] == kVideoTag && in_.direct_video && in_.direct_video(m)) {
    note_picture_time();
    return true;
  }
  if (!drain_held()) return false;
  bool ok = true;
  switch (picture_kind(m)) {
    // A whole picture needs no earlier one, so it replaces a held picture and ends drop mode, even
    // if it has to wait itself.
    case PictureKind::Whole:
      if (held_) held_.reset(), ++dropped_;
      drop_mode_ = false;
      drop_run_ = 0;
      if (!busy()) ok = send_relay(m);
      else held_ = std::move(m);
      break;
    // With P1 held on a busy line, P2 is dropped, drop mode starts and a key frame is requested.
    // Later partial pictures are dropped until a whole one comes, and every 30th of them repeats
    // the request.
    case PictureKind::Partial:
      if (drop_mode_) {
        ++dropped_;
        if (++drop_run_ >= kKeyframeEvery) drop_run_ = 0, keyframe_pending_ = true;
      } else if (!busy() && !held_) {
        ok = send_relay(m);
      } else if (!held_) {
        held_ = std::move(m);
      } else {
        ++dropped_;
        drop_mode_ = true;
        drop_run_ = 0;
        keyframe_pending_ = true;
      }
      break;
    // Sent even on a busy line, and so ahead of a picture still held.
    case PictureKind::Other:
      ok = send_relay(m);
      break;
  }
  if (!ok) return false;
  if (keyframe_pending_) {
    keyframe_pending_ = false;
    if (in_.keyframe_request) in_.keyframe_request->store(true);
    auto now = in_.clock->now();
    if (now - last_report_ > std::chrono::seconds(10)) {
      main::capture_log(base::fmt("slow line: stale video frames dropped ({} so far), keyframe requested", dropped_));
      last_report_ = now;
    }
  }
  return true;
}

namespace {

struct InlinePipeline {
  std::mutex mu;
  std::optional<SendPipeline> p;  // none once ended
  base::Receiver<MsgBytes> messages;
  std::shared_ptr<net::Notifier> notifier;
  uint64_t seen = 0;
  std::shared_ptr<std::function<void()>> on_written;  // the notifier's listener

  // All under `mu`.
  void end() {
    p.reset();  // logs the session's count
    messages.close();
  }
  // Several writes between two looks count as one, which is enough because at most one picture is
  // held.
  void check_written() {
    if (!p || !notifier || notifier->seq() == seen) return;
    seen = notifier->seq();
    if (!p->on_written()) end();
  }
  void drain() {
    std::lock_guard lk(mu);
    while (p) {
      base::RecvStatus st = base::RecvStatus::Empty;
      auto m = messages.try_recv(&st);
      if (!m) {
        if (st == base::RecvStatus::Closed) end();
        break;
      }
      if (!p->on_message(std::move(*m))) end();
    }
    check_written();
  }
};

}  // namespace

void start_send_pipeline(SendInputs in, base::Receiver<MsgBytes> messages) {
  auto s = std::make_shared<InlinePipeline>();
  s->notifier = in.notifier;
  s->seen = s->notifier ? s->notifier->seq() : 0;
  s->p.emplace(std::move(in));
  s->messages = std::move(messages);
  if (s->notifier) {
    // Weak: a listener must not keep an ended pipeline.
    s->on_written = std::make_shared<std::function<void()>>([w = std::weak_ptr<InlinePipeline>(s)] {
      if (auto s = w.lock()) {
        std::lock_guard lk(s->mu);
        s->check_written();
      }
    });
    s->notifier->listen(s->on_written);
  }
  // The queue's hook holds the pipeline until end() closes the queue.
  s->messages.on_ready([s] { s->drain(); });
  s->drain();  // what came before
}

}  // namespace hostside
