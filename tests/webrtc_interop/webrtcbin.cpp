/*
 * Runs one WebRTC endpoint as a GStreamer pipeline: a sine tone in Opus and a test picture in
 * H.264 go into webrtcbin, and what it receives is decoded into fakesinks whose pad probes keep
 * samples and count pictures and keyframes. Negotiation is synchronous, because each step waits on
 * its promise. Probes and signal handlers run on GStreamer's threads while the caller reads their
 * results, so they meet under one mutex. The constructor starts the pipeline, and the destructor
 * stops it before freeing what the callbacks point to.
 */
#include "tests/webrtc_interop/webrtcbin.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <thread>

namespace interop {

// Counts upward zero crossings after the first half second, which is skipped so that start-up does
// not disturb the pitch. Two seconds of 440 Hz are 96000 samples; the 72000 left hold 660
// crossings, and 660 * 48000 / 72000 = 440. Under one second of sound gives 0, which also keeps
// the divisor at 24000 or more.
double tone_hz(const std::vector<int16_t>& s) {
  if (s.size() < 48000) return 0;
  size_t from = 24000, up = 0;
  for (size_t i = from + 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) ++up;
  return double(up) * 48000.0 / double(s.size() - from);
}

// Callbacks hold raw pointers to this, so it must outlive the running pipeline. pipe, w and valve
// are each a reference of their own, released in the destructor.
struct Webrtcbin::Impl {
  GstElement* pipe = nullptr;
  GstElement* w = nullptr;
  GstElement* valve = nullptr;
  // Guards got, candidates and both lists while the pipeline runs.
  mutable std::mutex mu;
  Received got;
  std::vector<std::string> candidates;
  struct VideoPad {
    Impl* impl;
    std::string mid;
    GstPad* depay_sink;  // where a keyframe request starts upstream
  };
  // A list, because the probes keep pointers to its elements and a growing vector would move them.
  std::list<VideoPad> video_pads;
  struct Tag {  // what a received pad's probes count under
    Impl* impl;
    std::string mid;
  };
  std::list<Tag> tags;
  std::string pending_offer_error;
};

namespace {

// Waits for a webrtcbin promise; the reply (owned by the promise, may be empty) or nullptr.
const GstStructure* wait(GstPromise* p, bool* replied = nullptr) {
  // Blocks the calling thread. An expired or interrupted promise counts as no reply, and since the
  // reply dies with the promise, callers read it before their unref.
  bool ok = gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED;
  if (replied) *replied = ok;
  return ok ? gst_promise_get_reply(p) : nullptr;
}

// Empty when the promise was answered without an error.
std::string settle(GstPromise* p) {
  bool replied = false;
  const GstStructure* reply = wait(p, &replied);
  if (!replied) return "no reply";
  // A reply without a structure is success, which is why wait() reports separately whether there
  // was a reply at all.
  if (!reply) return {};
  GError* err = nullptr;
  if (gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "error";
    if (err) g_error_free(err);
    return text;
  }
  return {};
}

// The new description takes over the parsed message, so freeing the description frees both. Text
// that does not parse gives nullptr.
GstWebRTCSessionDescription* description(GstWebRTCSDPType type, const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK) return nullptr;
  return gst_webrtc_session_description_new(type, sdp);
}

std::string as_text(GstWebRTCSessionDescription* d) {
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string s = t;
  g_free(t);
  return s;
}

// Relies on the caps on_pad sets before the sink: 16-bit mono, so map.size / 2 is the number of
// samples. Both stores stop growing after 30 s at 48000 Hz; the size is checked before the insert,
// so the last buffer may run a little over. With several voices got.audio mixes their buffers in
// order of arrival, and only audio_by_mid keeps a pitch measurable.
GstPadProbeReturn count_audio(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* tag = static_cast<Webrtcbin::Impl::Tag*>(data);
  auto* impl = tag->impl;
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
    std::lock_guard lk(impl->mu);
    auto* s = reinterpret_cast<const int16_t*>(map.data);
    if (impl->got.audio.size() < 48000 * 30) impl->got.audio.insert(impl->got.audio.end(), s, s + map.size / 2);
    auto& mine = impl->got.audio_by_mid[tag->mid];
    if (mine.size() < 48000 * 30) mine.insert(mine.end(), s, s + map.size / 2);
    gst_buffer_unmap(b, &map);
  }
  return GST_PAD_PROBE_OK;
}

// Reads the size from the caps at the sink, after decoding, so only pictures that really decoded
// count. Without caps the width stays 0 and the picture is counted under 0. The size kept for a
// mid is that of its latest picture.
GstPadProbeReturn count_picture(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto* tag = static_cast<Webrtcbin::Impl::Tag*>(data);
  auto* impl = tag->impl;
  int width = 0, height = 0;
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &height);
    gst_caps_unref(caps);
  }
  std::lock_guard lk(impl->mu);
  ++impl->got.pictures[width];
  auto& v = impl->got.video_by_mid[tag->mid];
  ++v.pictures;
  v.width = width;
  v.height = height;
  return GST_PAD_PROBE_OK;
}

// A buffer without the delta flag starts a keyframe. The probe sits between depayloader and
// decoder, so this counts what arrived, whether or not it decodes.
GstPadProbeReturn count_keyframe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* pad = static_cast<Webrtcbin::Impl::VideoPad*>(data);
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  if (b && !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) {
    std::lock_guard lk(pad->impl->mu);
    ++pad->impl->got.keyframes[pad->mid];
  }
  return GST_PAD_PROBE_OK;
}

// Sits on the encoder's output, ahead of the valve, so keyframes count here even while
// hold_video() drops them.
GstPadProbeReturn count_sent_keyframe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* impl = static_cast<Webrtcbin::Impl*>(data);
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  if (b && !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) {
    std::lock_guard lk(impl->mu);
    ++impl->got.sent_keyframes;
  }
  return GST_PAD_PROBE_OK;
}

// Only stores the line; answer() writes the candidates into its text. The m-line index is not
// kept.
void on_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  auto* impl = static_cast<Webrtcbin::Impl*>(data);
  std::lock_guard lk(impl->mu);
  impl->candidates.push_back(candidate);
}

// The probe stays on the pad after both references are dropped, so data must live as long as the
// pipeline runs. A name the bin lacks is passed over silently.
void probe_by_name(GstElement* bin, const char* name, const char* pad, GstPadProbeCallback cb, void* data) {
  GstElement* e = gst_bin_get_by_name(GST_BIN(bin), name);
  if (!e) return;
  GstPad* p = gst_element_get_static_pad(e, pad);
  gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, cb, data, nullptr);
  gst_object_unref(p);
  gst_object_unref(e);
}

// Gives each received pad a decoding bin of its own. Probes are attached before the pad is linked,
// so the first buffer is counted too.
void on_pad(GstElement*, GstPad* pad, gpointer data) {
  auto* impl = static_cast<Webrtcbin::Impl*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  // The kind of the pad's transceiver tells voice from pictures.
  std::string media, mid;
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(pad, "transceiver", &trans, nullptr);
  if (trans) {
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    gchar* m = nullptr;
    g_object_get(trans, "kind", &kind, "mid", &m, nullptr);
    media = kind == GST_WEBRTC_KIND_AUDIO ? "audio" : kind == GST_WEBRTC_KIND_VIDEO ? "video" : "";
    if (m) mid = m;
    g_free(m);
    gst_object_unref(trans);
  }
  // A pad without a transceiver or of another kind stays unlinked.
  if (media.empty()) return;
  const char* desc =
      media == "audio"
          ? "queue ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
            "audio/x-raw,format=S16LE,channels=1,rate=48000 ! fakesink name=out sync=false"
          : "queue ! rtph264depay name=depay ! h264parse ! avdec_h264 ! videoconvert ! "
            "fakesink name=out sync=false";
  GError* err = nullptr;
  // TRUE exposes the queue's open input as the bin's own pad "sink", which is looked up below for
  // the link.
  GstElement* bin = gst_parse_bin_from_description(desc, TRUE, &err);
  if (!bin) {
    if (err) g_error_free(err);
    return;
  }
  gst_bin_add(GST_BIN(impl->pipe), bin);
  Webrtcbin::Impl::Tag* tag = nullptr;
  {
    std::lock_guard lk(impl->mu);
    tag = &impl->tags.emplace_back(Webrtcbin::Impl::Tag{impl, mid});
  }
  if (media == "audio") {
    probe_by_name(bin, "out", "sink", count_audio, tag);
  } else {
    probe_by_name(bin, "out", "sink", count_picture, tag);
    if (GstElement* depay = gst_bin_get_by_name(GST_BIN(bin), "depay")) {
      Webrtcbin::Impl::VideoPad* vp = nullptr;
      {
        std::lock_guard lk(impl->mu);
        // Keeps the pad's reference for request_keyframe(); the destructor releases it.
        vp = &impl->video_pads.emplace_back(Webrtcbin::Impl::VideoPad{impl, mid, gst_element_get_static_pad(depay, "sink")});
      }
      probe_by_name(bin, "depay", "src", count_keyframe, vp);
      gst_object_unref(depay);
    }
  }
  // An element added to a playing pipeline does not start by itself. It is brought up before the
  // link so that data does not reach a stopped bin.
  gst_element_sync_state_with_parent(bin);
  GstPad* sink = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

// Sets a remote description; empty when webrtcbin took it, else why not.
std::string set_remote(GstElement* w, GstWebRTCSDPType type, const std::string& text) {
  auto* desc = description(type, text);
  if (!desc) return "webrtcbin cannot read the description";
  // The signal leaves desc with the caller, so it is freed here once the promise has settled.
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(w, "set-remote-description", desc, p);
  std::string why = settle(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(desc);
  return why;
}

// Makes an offer or answer (`signal`, reply field `field`), sets it as local description and
// returns its text.
std::optional<std::string> make_local(GstElement* w, const char* signal, const char* field) {
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(w, signal, nullptr, p);
  const GstStructure* reply = wait(p);
  GstWebRTCSessionDescription* desc = nullptr;
  // Hands out a copy of the description, so it outlives the promise released next.
  if (reply) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  gst_promise_unref(p);
  if (!desc) return std::nullopt;
  p = gst_promise_new();
  g_signal_emit_by_name(w, "set-local-description", desc, p);
  // Waits until the local description is applied, which also sets ICE gathering going; answer()
  // relies on that.
  wait(p);
  gst_promise_unref(p);
  std::string text = as_text(desc);
  gst_webrtc_session_description_free(desc);
  return text;
}

// Keeps webrtcbin's answer to the m-lines it can use: the codec it sends is preferred as given.
void prefer(GstElement* w, const char* pad_name, const std::string& caps_text) {
  GstPad* pad = gst_element_get_static_pad(w, pad_name);
  if (!pad) return;
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(pad, "transceiver", &trans, nullptr);
  if (trans) {
    GstCaps* caps = gst_caps_from_string(caps_text.c_str());
    // Both directions on one transceiver let the same m-line carry our media and the peer's.
    g_object_set(trans, "codec-preferences", caps, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                 nullptr);
    gst_caps_unref(caps);
    gst_object_unref(trans);
  }
  gst_object_unref(pad);
}

}  // namespace

// Does not throw: a failure is left in error, and callers check it before negotiating. Codec
// preferences and the third transceiver are set up before any offer or answer, and the signals are
// connected before the pipeline plays, so no early candidate or pad is missed.
Webrtcbin::Webrtcbin(int tone_hz, int key_interval, Numbers numbers) : impl_(new Impl) {
  gst_init(nullptr, nullptr);
  // At 15 pictures a second a key_interval of 30 means a keyframe at least every 2 s.
  // config-interval=-1 repeats the parameter sets with each keyframe, so a receiver that joins
  // late can start decoding there.
  std::string launch =
      "webrtcbin name=w bundle-policy=max-bundle "
      "audiotestsrc is-live=true wave=sine volume=0.3 freq=" +
      std::to_string(tone_hz) +
      " ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! opusenc ! "
      "rtpopuspay pt=" + std::to_string(numbers.opus) + " ! queue ! w.sink_0 "
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1 ! videoconvert ! "
      "x264enc name=enc tune=zerolatency speed-preset=ultrafast bitrate=400 key-int-max=" +
      std::to_string(key_interval) +
      " ! video/x-h264,profile=constrained-baseline,level=(string)3.1 ! valve name=hold drop=false ! "
      // x264 writes constrained baseline as 42c01f; the offer names it as told (42e01f: same profile).
      "rtph264pay pt=" + std::to_string(numbers.h264) + " config-interval=-1 aggregate-mode=zero-latency ! "
      "capssetter caps=\"application/x-rtp,profile-level-id=(string)" + numbers.profile + "\" ! queue ! w.sink_1";
  GError* err = nullptr;
  impl_->pipe = gst_parse_launch(launch.c_str(), &err);
  // The parser may return a partial pipeline together with an error, so either one counts as
  // failure. The destructor still releases such a pipeline.
  if (!impl_->pipe || err) {
    error = std::string("webrtcbin pipeline: ") + (err ? err->message : "not made");
    if (err) g_error_free(err);
    return;
  }
  impl_->w = gst_bin_get_by_name(GST_BIN(impl_->pipe), "w");
  impl_->valve = gst_bin_get_by_name(GST_BIN(impl_->pipe), "hold");
  if (!impl_->w || !impl_->valve) {
    error = "webrtcbin pipeline lacks its elements";
    return;
  }
  probe_by_name(impl_->pipe, "enc", "src", count_sent_keyframe, impl_);
  prefer(impl_->w, "sink_0",
         "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=" + std::to_string(numbers.opus) +
             numbers.extmaps);
  prefer(impl_->w, "sink_1",
         "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" + std::to_string(numbers.h264) +
             numbers.extmaps);
  // The third m-line (our screen) is received with H.264 too.
  GstCaps* screen = gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=127");
  GstWebRTCRTPTransceiver* recv = nullptr;
  // Added after the two sending lines, so our own offer lists voice, camera and then this line.
  g_signal_emit_by_name(impl_->w, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, screen, &recv);
  gst_caps_unref(screen);
  if (recv) gst_object_unref(recv);
  g_signal_connect(impl_->w, "on-ice-candidate", G_CALLBACK(on_candidate), impl_);
  g_signal_connect(impl_->w, "pad-added", G_CALLBACK(on_pad), impl_);
  if (gst_element_set_state(impl_->pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    error = "webrtcbin pipeline does not play (gstreamer1.0-plugins-bad/-good/-ugly, -nice, -libav installed?)";
}

Webrtcbin::~Webrtcbin() {
  // Stopping comes first: it ends the streaming threads, after which no probe touches impl_. The
  // null checks serve a constructor that returned early.
  if (impl_->pipe) gst_element_set_state(impl_->pipe, GST_STATE_NULL);
  for (auto& p : impl_->video_pads) gst_object_unref(p.depay_sink);
  if (impl_->valve) gst_object_unref(impl_->valve);
  if (impl_->w) gst_object_unref(impl_->w);
  if (impl_->pipe) gst_object_unref(impl_->pipe);
  delete impl_;
}

// Blocks for up to 10 s for each sending pad and up to 10 s more for gathering, so it must not be
// called from a GStreamer callback. On nullopt the reason is in error.
std::optional<std::string> Webrtcbin::answer(const std::string& offer) {
  // The sending transceivers take their m-lines by kind once their pads know their caps.
  for (const char* name : {"sink_0", "sink_1"}) {
    GstPad* pad = gst_element_get_static_pad(impl_->w, name);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    GstCaps* caps = nullptr;
    while (pad && !(caps = gst_pad_get_current_caps(pad)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (caps) gst_caps_unref(caps);
    if (pad) gst_object_unref(pad);
    if (!caps) {
      error = std::string("webrtcbin's ") + name + " got no caps";
      return std::nullopt;
    }
  }
  if (auto why = set_remote(impl_->w, GST_WEBRTC_SDP_TYPE_OFFER, offer); !why.empty()) {
    error = "set-remote-description: " + why;
    return std::nullopt;
  }
  auto made = make_local(impl_->w, "create-answer", "answer");
  if (!made) {
    error = "create-answer gave no answer";
    return std::nullopt;
  }
  std::string text = std::move(*made);
  // Host candidates come quickly; the answer carries them as a non-trickling peer would.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Running out of time is no failure: the answer then carries the candidates found so far. In a
  // later answer gathering is normally complete already and the loop ends at once.
  while (std::chrono::steady_clock::now() < end) {
    GstWebRTCICEGatheringState st{};
    g_object_get(impl_->w, "ice-gathering-state", &st, nullptr);
    if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lk(impl_->mu);
  // Appended at the end, the lines belong to the last m-line; with max-bundle one transport serves
  // the whole session. The list is never cleared, so later answers repeat the candidates.
  for (const auto& c : impl_->candidates) text += "a=" + c + "\r\n";
  return text;
}

// Unlike answer(), neither waits for gathering nor appends candidates.
std::optional<std::string> Webrtcbin::offer() { return make_local(impl_->w, "create-offer", "offer"); }

// Needs an offer() before it, since webrtcbin takes an answer only while its own offer is open.
// Empty means accepted.
std::string Webrtcbin::accept_answer(const std::string& answer) {
  return set_remote(impl_->w, GST_WEBRTC_SDP_TYPE_ANSWER, answer);
}

// True while no offer is waiting for its answer.
bool Webrtcbin::stable() const {
  GstWebRTCSignalingState st{};
  g_object_get(impl_->w, "signaling-state", &st, nullptr);
  return st == GST_WEBRTC_SIGNALING_STATE_STABLE;
}

// Pushes the request from the depayloader's input up into webrtcbin, which asks the sender over
// RTCP. The pad is referenced under the lock but the event is pushed outside it, so handlers that
// take mu cannot deadlock with this call. An unknown mid does nothing.
void Webrtcbin::request_keyframe(const std::string& mid) {
  GstPad* pad = nullptr;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& p : impl_->video_pads)
      if (p.mid == mid) pad = GST_PAD(gst_object_ref(p.depay_sink));
  }
  if (!pad) return;
  gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(pad);
}

// The valve sits after the encoder, which keeps running. Once released, the pictures refer to
// dropped ones until the next keyframe.
void Webrtcbin::hold_video(bool hold) { g_object_set(impl_->valve, "drop", hold ? TRUE : FALSE, nullptr); }

// Returns a copy taken under the lock, so the caller can read it while the probes go on counting.
Webrtcbin::Received Webrtcbin::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->got;
}

}  // namespace interop
