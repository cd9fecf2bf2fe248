#include "viewer/session/viewer_session.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "base/channel.hpp"
#include "base/files.hpp"
#include "app/xfer.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "media/audio/voice_link.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/picture_limits.hpp"
#include "media/codec/video_queue_decode.hpp"
#include "net/codec.hpp"
#include "net/p2p_endpoint.hpp"
#include "net/p2p_start.hpp"
#include "viewer/session/p2p_video_sink.hpp"
#include "net/relay_link.hpp"
#include "net/relay_msg.hpp"
#include "net/relay_writer.hpp"
#include "viewer/session/viewer_picture.hpp"
#include "media/codec/video_sink_host.hpp"
#include "viewer/session/viewer_watch.hpp"
#include "security/handshake.hpp"
#include "security/handshake_msg.hpp"
#include "security/session_cipher.hpp"

namespace viewer {
namespace {

std::mutex clipboard_starter_mu;
ClipboardStarter clipboard_starter_slot;

ClipboardStarter clipboard_starter() {
  std::lock_guard lk(clipboard_starter_mu);
  return clipboard_starter_slot;
}

using namespace std::chrono_literals;
using K = EndReason::Kind;
using RelayTx = base::Sender<net::OutMsg>;

constexpr auto kReadSlice = 250ms;
constexpr size_t kMaxAiAnswers = 65;

bool env_set(const char* name) {
  auto v = base::env(name);
  return v && base::is_valid_utf8(*v);
}

std::string bytes_text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// The sealing state, shared by the reader (opening), the sender and the pinger.
struct Sealing {
  std::mutex mu;
  std::unique_ptr<crypto::SessionCipher> cipher;

  // False when the relay writer's queue is closed.
  bool seal_and_queue(const proto::Msg& m, const RelayTx& tx) {
    auto plain = proto::encode(m);
    base::Bytes frame;
    {
      std::lock_guard lk(mu);
      if (!cipher) return true;
      frame = cipher->seal(plain);
    }
    return tx.send(net::OutMsg::binary(bytes_text(frame)));
  }
};

// Wakes a periodic thread early when its owner stops it.
struct Stopper {
  std::mutex mu;
  std::condition_variable_any cv;
};

class Session {
 public:
  Session(std::string_view partner_id, const ViewerContext& ctx, const Credential& cred, std::stop_token stop)
      : partner_(partner_digits(partner_id)),
        ctx_(ctx),
        shared_(*ctx.shared),
        cred_(cred),
        stop_(std::move(stop)),
        clock_(ctx.options.clock ? ctx.options.clock : base::system_clock()) {}

  ~Session() { finish(); }

  SessionResult run() {
    begun_ = clock_->now();
    auto conn = open_relay();
    if (!conn) return std::unexpected(conn.error());
    if (!*conn) return {};  // stopped while opening
    conn_.emplace(std::move(**conn));

    auto [tx, rx] = base::channel<net::OutMsg>();
    relay_tx_ = tx;
    writer_.emplace(conn_->writer(), std::move(rx), nullptr, nullptr);
    started_ = true;

    std::string token = shared_.account_token.get();
    if (!relay_tx_.send(net::OutMsg::text(net::connect_text(partner_, token))))
      return std::unexpected(EndReason::network("relay queue closed"));
    shared_.compare_code.set(std::string());
    shared_.relay_sender.set(std::nullopt);  // that slot carries another queue type; ours stays private

    keys_ = crypto::new_x25519_keypair();
    start_ = clock_->now();
    stats_start_ = start_;
    return read_loop();
  }

 private:
  enum class Phase { WaitPaired, HelloSent, ProofSent, Admitted };

  uint64_t now_ms() const { return uint64_t(base::to_ms(clock_->now())); }

  std::string limit_text() const { return std::to_string(ctx_.options.connect_limit.count() / 1000) + " s"; }

  // Opens the relay connection within the connect limit. A relay that takes the
  // TCP connection but never answers would otherwise hold the session for good;
  // the opening thread then finishes on its own and drops what it got.
  std::expected<std::optional<net::Connection>, EndReason> open_relay() {
    struct Box {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Result<net::Connection>> result;
      bool abandoned = false;
    };
    auto box = std::make_shared<Box>();
    base::spawn_named("relay-connect", [box, url = ctx_.relay_url] {
      auto r = net::connect(url);
      std::lock_guard lk(box->mu);
      if (box->abandoned) return;
      box->result.emplace(std::move(r));
      box->cv.notify_all();
    }).detach();
    std::unique_lock lk(box->mu);
    for (;;) {
      if (box->cv.wait_for(lk, kReadSlice, [&] { return box->result.has_value(); })) break;
      bool late = clock_->now() - begun_ >= ctx_.options.connect_limit;
      if (late || stop_.stop_requested()) {
        box->abandoned = true;
        if (!late) return std::optional<net::Connection>();
        return std::unexpected(EndReason::network("relay did not answer within " + limit_text()));
      }
    }
    if (!*box->result) return std::unexpected(EndReason::network(box->result->error().text()));
    return std::optional<net::Connection>(std::move(**box->result));
  }

  SessionResult read_loop() {
    for (;;) {
      if (stop_.stop_requested()) return {};
      auto now = clock_->now();
      if (phase_ != Phase::Admitted && now - begun_ >= ctx_.options.connect_limit)
        return std::unexpected(EndReason::network("no admission within " + limit_text()));
      if (phase_ == Phase::Admitted && now - last_host_frame_ >= ctx_.options.silence_limit)
        return std::unexpected(EndReason::network("nothing from the host for " +
                                                  std::to_string(ctx_.options.silence_limit.count() / 1000) + " s"));
      auto f = conn_->read_for(kReadSlice);
      if (!f) return std::unexpected(EndReason::network(f.error().text()));
      if (!*f) continue;
      const net::Frame& frame = **f;
      switch (frame.kind) {
        case net::FrameKind::Close:
        case net::FrameKind::End:
          return {};
        case net::FrameKind::Ping:
        case net::FrameKind::Pong:
          continue;
        case net::FrameKind::Text: {
          auto r = on_text(frame.data);
          if (!r) return r;
          break;
        }
        case net::FrameKind::Binary: {
          auto r = on_binary(base::as_bytes(frame.data));
          if (!r) return r;
          break;
        }
      }
    }
  }

  SessionResult on_text(std::string_view text) {
    auto m = net::parse_relay_msg(text);
    if (!m) return {};
    if (auto* e = std::get_if<net::ErrorMsg>(&*m)) {
      if (e->msg == "offline") return std::unexpected(EndReason::of(K::Offline));
      if (e->msg == "busy")
        return std::unexpected(EndReason::of(e->reason && *e->reason == "max_sessions" ? K::MaxSessions : K::Busy));
      return std::unexpected(EndReason::protocol(e->msg));
    }
    if (std::holds_alternative<net::PeerGone>(*m)) return std::unexpected(EndReason::of(K::PeerEnded));
    if (std::holds_alternative<net::Paired>(*m) && phase_ == Phase::WaitPaired) {
      show_status(shared_, ctx_.options, std::string(i18n::tr_literal("Gekoppelt - Authentifizierung...")));
      std::string_view ticket = cred_.kind == Credential::Kind::Ticket ? std::string_view(cred_.text) : "";
      auto hello = crypto::auth_hello_message(keys_.public_key, ticket);
      if (!relay_tx_.send(net::OutMsg::binary(bytes_text(hello))))
        return std::unexpected(EndReason::network("relay queue closed"));
      phase_ = Phase::HelloSent;
    }
    return {};
  }

  SessionResult on_binary(base::ByteView msg) {
    if (msg.empty()) return {};
    switch (msg[0]) {
      case uint8_t(crypto::AuthType::HelloAck): return on_hello_ack(msg);
      case uint8_t(crypto::AuthType::Ok): return on_ok(msg);
      case uint8_t(crypto::AuthType::Status): {
        uint64_t secs = 0;
        if (proof_at_) secs = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - *proof_at_).count());
        return std::unexpected(status_reason(msg, secs));
      }
      case uint8_t(crypto::AuthType::Waiting):
        if (phase_ == Phase::ProofSent) {
          auto key = cred_.kind == Credential::Kind::Ticket ? "viewer.status.wait_confirm_brenvik" : "viewer.status.wait_confirm";
          std::string code = shared_.compare_code.get();
          std::string text(i18n::tr(key));
          for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, code);
          show_status(shared_, ctx_.options, std::move(text));
        }
        return {};
      case crypto::SessionCipher::kFrameType:
        if (phase_ == Phase::Admitted) on_sealed(msg);
        return {};
      default:
        return {};
    }
  }

  // Taken once, and only as the answer to our hello: a second one would let the
  // relay swap in a key of its own.
  SessionResult on_hello_ack(base::ByteView msg) {
    if (phase_ != Phase::HelloSent) return std::unexpected(EndReason::protocol("unexpected hello ack"));
    auto ack = crypto::parse_auth_hello_ack(msg);
    if (!ack) return std::unexpected(EndReason::protocol(ack.error().text()));
    auto key = crypto::session_key(keys_.secret, ack->host_public, ack->salt);
    if (!key) return std::unexpected(EndReason::protocol("weak host key"));
    session_key_ = *key;
    {
      std::lock_guard lk(sealing_->mu);
      sealing_->cipher = crypto::SessionCipher::create(*key, crypto::Side::Viewer);
    }
    std::string code = crypto::short_code(*key);
    shared_.compare_code.set(code);
    if (ctx_.options.on_code) ctx_.options.on_code(code);
    crypto::Key32 pk = crypto::password_key(cred_.text, ack->salt);
    crypto::Key32 proof = crypto::auth_proof(pk, keys_.public_key, ack->host_public, ack->salt);
    expected_ = crypto::auth_proof_bound(pk, keys_.public_key, ack->host_public, ack->salt, *key);
    pk.fill(0);
    auto m = crypto::auth_proof_message(proof);
    if (!relay_tx_.send(net::OutMsg::binary(bytes_text(m))))
      return std::unexpected(EndReason::network("relay queue closed"));
    proof_at_ = clock_->now();
    phase_ = Phase::ProofSent;
    return {};
  }

  SessionResult on_ok(base::ByteView msg) {
    if (phase_ == Phase::WaitPaired || phase_ == Phase::HelloSent)
      return std::unexpected(EndReason::protocol("ok before handshake"));
    if (phase_ == Phase::Admitted) return std::unexpected(EndReason::protocol("unexpected auth ok"));
    if (!crypto::auth_ok_matches(msg, expected_)) {
      main::capture_log("host counter-proof wrong: refusing session");
      return std::unexpected(EndReason::of(K::HostUnverified));
    }
    admit();
    return {};
  }

  void admit() {
    phase_ = Phase::Admitted;
    last_host_frame_ = clock_->now();
    shared_.live.store(1);
    if (auto start = clipboard_starter()) start(ctx_.shared);
    show_status(shared_, ctx_.options, std::string(i18n::tr_literal("Verbunden")));
    shared_.picture_kind.store(app_core::kPictureNone);
    shared_.refine_count.store(0);
    shared_.ai_version.store(0);
    shared_.ai_answers.with([](app_core::AiAnswers& a) { a.clear(); });
    shared_.indicator.store(0);
    shared_.picture_watch.set(app_core::PictureWatch::reset_at(now_ms()));
    shared_.picture_state.store(app_core::kPictureFine);
    shared_.keyframe_wait.store(0);

    auto [otx, orx] = base::channel<proto::Msg>();
    shared_.outgoing.set(std::move(otx));
    sender_ = base::spawn_named("session-sender", [rx = std::move(orx), sealing = sealing_,
                                                   tx = relay_tx_](std::stop_token st) mutable {
      while (!st.stop_requested()) {
        base::RecvStatus status;
        auto m = rx.recv_timeout(100ms, &status);
        if (status == base::RecvStatus::Closed) break;
        if (m && !sealing->seal_and_queue(*m, tx)) break;
      }
    });
    shared_.file_list.set({});
    shared_.file_transfers.set(std::make_shared<xfer::FileTransfers>(
        ctx_.shared, [hs = ctx_.shared.get()](proto::Msg m) { hs->send_msg(std::move(m)); }));
    shared_.overlay_layer.set(nullptr);
    shared_.send_msg(viewer_caps());
    if (ctx_.options.on_admitted) ctx_.options.on_admitted();

    start_voice_link();

    video_sink_ = std::make_shared<videoq::HostVideoSink>(ctx_.shared);
    start_direct_path();
    if (ctx_.options.picture_watch)
      watch_ = watch_picture(ctx_.shared, clock_, [sink = video_sink_] { return sink->stats().video_keyframe_wait.load(); },
                             ctx_.options.watch_period);
    pinger_ = base::spawn_named("session-pinger", [sealing = sealing_, tx = relay_tx_, clock = clock_, start = start_,
                                                   every = ctx_.options.ping_interval, stopper = pinger_stop_](std::stop_token st) {
      for (;;) {
        {
          std::unique_lock lk(stopper->mu);
          stopper->cv.wait_for(lk, st, every, [] { return false; });
        }
        if (st.stop_requested()) return;
        uint64_t ts = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count());
        if (!sealing->seal_and_queue(proto::Ping{ts}, tx)) return;
      }
    });
  }

  // The voice link replaces one from before; its packets queue like every other message.
  void start_voice_link() {
    voice_.reset();
    auto sender = std::make_shared<std::function<void(proto::Msg)>>(
        [shared = ctx_.shared](proto::Msg m) { shared->send_msg(std::move(m)); });
    voice_ = audio::start_voice(shared_.audio_settings, std::move(sender));
  }

  // Pictures may come over the direct path from now on; they go to the same decoder.
  void start_direct_path() {
    if (env_set("VN_NOP2P")) return;
    auto ep = p2p::P2pEndpoint::open(session_key_, crypto::Side::Viewer, p2p::make_stop_flag(), ctx_.options.direct_path);
    if (!ep) {
      main::capture_log("p2p aus: " + ep.error().text());
      return;
    }
    endpoint_ = *ep;
    if (!decoder_) decoder_.emplace(videoq::spawn_decoder(video_sink_, videoq::host_decode_options()));
    // The window shows video once a first picture comes, whichever way it came.
    auto to_decoder = p2p::video_queue_sink(decoder_->queue());
    auto pictures = std::make_shared<p2p::FunctionSink>(
        [to_decoder, shared = ctx_.shared](uint32_t w, uint32_t h, bool key, std::vector<uint8_t> data) {
          if (w == 0 || h == 0 || !picture::size_allowed(w, h)) return;
          shared->picture_kind.store(app_core::kPictureVideo);
          to_decoder->push(w, h, key, std::move(data));
        },
        [to_decoder] { to_decoder->pictures_lost(); });
    p2p::start_viewer_path(endpoint_, std::move(pictures), ctx_.shared);
    if (ctx_.options.on_direct_path) ctx_.options.on_direct_path(endpoint_);
  }

  void on_sealed(base::ByteView frame) {
    std::optional<base::Bytes> plain;
    {
      std::lock_guard lk(sealing_->mu);
      if (!sealing_->cipher) return;
      plain = sealing_->cipher->open_in_order(frame);
    }
    if (!plain) return;
    last_host_frame_ = clock_->now();
    if (auto m = proto::decode(*plain)) {
      uint64_t now = now_ms();
      shared_.picture_watch.with([&](app_core::PictureWatch& w) { w.last_message = now; });
      std::visit([&](auto& v) { apply(v); }, *m);
    }
    stats_step();
  }

  void count(PictureEffect e) {
    pictures_ += e.pictures;
    bytes_ += e.bytes;
  }

  void apply(proto::ScreenInfo& m) {
    if (picture::size_allowed(m.width, m.height)) shared_.remote_screen.set({m.width, m.height});
  }
  void apply(proto::Frame& m) { count(apply_frame(m, picture_, shared_)); }
  void apply(proto::Tiles& m) { count(apply_tiles(m, picture_, shared_)); }
  void apply(proto::Refine& m) { count(apply_refine(m, shared_)); }
  void apply(proto::Damage& m) { apply_damage(m, shared_); }
  void apply(proto::Video& m) {
    bytes_ += m.data.size();
    if (m.width == 0 || m.height == 0 || !picture::size_allowed(m.width, m.height)) return;
    shared_.picture_kind.store(app_core::kPictureVideo);
    if (!decoder_) {
      decoder_.emplace(videoq::spawn_decoder(video_sink_, videoq::host_decode_options()));
    }
    decoder_->queue()->push(m.width, m.height, m.key, std::move(m.data));
  }
  void apply(proto::Cursor& m) { shared_.remote_pointer.set({m.x, m.y, m.visible}); }
  void apply(proto::Monitors& m) {
    shared_.monitors.set(std::move(m.list));
    shared_.active_monitor.store(m.active);
  }
  void apply(proto::Clipboard& m) {
    shared_.clipboard_count.fetch_add(1);
    shared_.clipboard_inbox.set(std::move(m.text));
  }
  void apply(proto::Resolutions& m) { shared_.resolutions.set(std::move(m.list)); }
  void apply(proto::Still& m) {
    uint64_t now = now_ms();
    shared_.picture_watch.with([&](app_core::PictureWatch& w) {
      w.last_message = now;
      w.still_seen = true;
      (m.blocked ? w.blocked_at : w.running_at) = now;
      w.still = m.blocked ? 1 : 0;
    });
  }
  void apply(proto::Pong& m) {
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start_).count();
    float rtt = since > int64_t(m.ts) ? float(since - int64_t(m.ts)) : 0.0f;
    shared_.stats.with([&](app_core::SessionStats& s) { s.rtt_ms = rtt; });
  }
  void apply(proto::AiHello& m) { shared_.ai_version.store(m.version); }
  void apply(proto::AiRes& m) {
    shared_.ai_answers.with([&](app_core::AiAnswers& a) {
      if (a.size() >= kMaxAiAnswers) a.clear();
      a[m.id] = std::move(m.body);
    });
  }
  void apply(proto::Indicator& m) { shared_.indicator.store(m.on ? 1 : 0); }
  void apply(proto::P2pOffer& m) {
    if (endpoint_) endpoint_->add_peer_candidates(m.addrs);
  }
  void apply(proto::FileOffer& m) { to_files(m); }
  void apply(proto::FileChunk& m) { to_files(m); }
  void apply(proto::FileEnd& m) { to_files(m); }
  void apply(proto::FileAck& m) { to_files(m); }
  void to_files(const proto::Msg& m) {
    shared_.file_transfers.with([&](std::shared_ptr<xfer::FileTransfers>& ft) {
      if (ft) ft->handle_message(m);
    });
  }
  void apply(proto::Audio& m) {
    if (voice_) audio::play_voice_packet(*voice_, m.seq, m.data);
  }
  // The rest is the viewer's own output.
  template <class T>
  void apply(T&) {}

  void stats_step() {
    auto now = clock_->now();
    auto len = now - stats_start_;
    if (len < 1s) return;
    pictures_ += shared_.path_pictures.exchange(0);
    bytes_ += shared_.path_bytes.exchange(0);
    double s = std::chrono::duration<double>(len).count();
    float fps = float(pictures_ / s);
    float kbps = float(double(bytes_) * 8 / 1000 / s);
    shared_.stats.with([&](app_core::SessionStats& st) {
      st.fps = fps;
      st.kbps = kbps;
    });
    pictures_ = 0;
    bytes_ = 0;
    stats_start_ = now;
  }

  // The end steps, for every end after the relay connection opened.
  void finish() {
    if (!started_ || finished_) return;
    finished_ = true;
    if (pinger_.joinable()) {
      pinger_.request_stop();
      pinger_.join();
    }
    watch_.reset();
    shared_.file_transfers.with([](std::shared_ptr<xfer::FileTransfers>& ft) {
      if (ft) ft->close();
    });
    shared_.picture_state.store(app_core::kPictureFine);
    shared_.relay_sender.set(std::nullopt);
    // No task of this session outlives it: the sender drains what is queued, then ends.
    if (sender_.joinable()) {
      shared_.outgoing.set(std::nullopt);
      sender_.join();
    }
    // A viewer that gives up before the session is live tells the host it cancelled.
    bool cancelled = stop_.stop_requested() && shared_.live.load() == 0;
    (void)relay_tx_.send(net::OutMsg::text(
        cancelled ? net::build_relay_msg(net::Bye{std::string("cancelled")}) : std::string(net::kViewerByeText)));
    relay_tx_ = {};
    // The bye goes out when the writer gets to it in time; a stuck write is cut.
    if (writer_ && !writer_->join_for(1s)) {
      writer_->abort();
      if (conn_) conn_->shutdown();
    }
    writer_.reset();
    // The path's tasks end within one turn and let go of the decoder queue.
    if (endpoint_) {
      endpoint_->stop();
      endpoint_.reset();
    }
    if (decoder_) {
      decoder_->release_queue();
      decoder_.reset();
    }
    voice_.reset();
    video_sink_.reset();
    {
      std::lock_guard lk(sealing_->mu);
      sealing_->cipher.reset();
    }
    keys_.secret.fill(0);
    session_key_.fill(0);
    expected_.fill(0);
    if (conn_) conn_->shutdown();
  }

  std::string partner_;
  const ViewerContext& ctx_;
  app_core::HostState& shared_;
  const Credential& cred_;
  std::stop_token stop_;
  std::shared_ptr<base::Clock> clock_;

  std::optional<net::Connection> conn_;
  RelayTx relay_tx_;
  std::optional<net::WriterTask> writer_;
  bool started_ = false, finished_ = false;

  Phase phase_ = Phase::WaitPaired;
  crypto::X25519KeyPair keys_;
  crypto::Key32 session_key_{};
  crypto::Key32 expected_{};
  std::optional<base::Clock::time_point> proof_at_;
  std::shared_ptr<Sealing> sealing_ = std::make_shared<Sealing>();
  base::Clock::time_point begun_{}, start_{}, stats_start_{}, last_host_frame_{};
  uint64_t pictures_ = 0, bytes_ = 0;
  main::SlotValue picture_;

  std::jthread sender_, pinger_;
  std::shared_ptr<Stopper> pinger_stop_ = std::make_shared<Stopper>();
  std::unique_ptr<PictureWatchTask> watch_;
  std::shared_ptr<videoq::HostVideoSink> video_sink_;
  std::optional<videoq::DecodeThread> decoder_;
  std::shared_ptr<p2p::P2pEndpoint> endpoint_;
  std::unique_ptr<audio::VoiceLink> voice_;
};

}  // namespace

void show_status(app_core::HostState& shared, const SessionOptions& options, std::string text) {
  if (options.on_status) {
    shared.set_status(text);
    options.on_status(text);
  } else {
    shared.set_status(std::move(text));
  }
}

std::string partner_digits(std::string_view partner_id) {
  std::string out;
  for (char c : partner_id)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

proto::Caps viewer_caps() {
  bool h264 = !env_set("VN_NOH264");
  return proto::Caps{h264, h264 && !env_set("VN_NOLAYER")};
}

void set_clipboard_starter(ClipboardStarter starter) {
  std::lock_guard lk(clipboard_starter_mu);
  clipboard_starter_slot = std::move(starter);
}

SessionResult run_session(std::string_view partner_id, const ViewerContext& context, const Credential& credential,
                          std::stop_token stop) {
  Session s(partner_id, context, credential, std::move(stop));
  SessionResult r = s.run();
  return r;
}

}  // namespace viewer
