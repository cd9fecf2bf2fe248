/*
 * Brings a meeting up and lets its audio devices change while it runs. connect_meeting joins
 * signalling, transport and audio into a MeetConnection, which join_room moves into the
 * MeetRuntime together with the stored settings. Audio engines come from a starter kept in a
 * global behind a lock, so set_audio_starter has to run before the first start. A failed
 * signalling link or transport ends the connection attempt, whereas missing audio only changes the
 * status text.
 */
#include "meet/running.hpp"

#include <cstdio>

#include "app/config_dir.hpp"
#include "app/i18n.hpp"
#include "base/files.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/worker.hpp"
#include "media/codec/meet_video.hpp"
#include "security/meet_e2e.hpp"

namespace meetui {
namespace {

std::mutex g_audio_mu;
AudioStarter g_audio_starter;

// Independent of the locale: bytes outside A to Z, UTF-8 sequences included, stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool write_setting(const std::filesystem::path& p, std::string_view text) {
  base::WriteOptions o;
  o.create_parents = true;
  return base::write_file_atomic(p, text, o).has_value();
}

std::string status_line(const MeetAudioEngine& a) {
  return i18n::tr_fmt("Mikrofon: {} / Lautsprecher: {}", a.mic_name(), a.speaker_name());
}

}  // namespace

std::string_view echo_mode_name(EchoMode m) {
  switch (m) {
    case EchoMode::Auto: return "auto";
    case EchoMode::Windows: return "windows";
    case EchoMode::Brenvik: return "brenvik";
    // Leaves the switch to share the return below with values outside the enum, so a number cast
    // to EchoMode still gets a name.
    case EchoMode::Webrtc: break;
  }
  return "webrtc";
}

std::filesystem::path echo_mode_path() { return app_settings::config_dir() / "meet-echo-mode"; }
std::filesystem::path frame_off_path() { return app_settings::config_dir() / "meet-rahmen-aus"; }
std::filesystem::path echo_marker_path() { return app_settings::config_dir() / "meet-echo-webrtc-default"; }

// Case does not matter, so "WINDOWS" reads as Windows. An unreadable file or an unknown word means
// Webrtc.
EchoMode read_echo_mode(const std::filesystem::path& path) {
  auto text = base::read_file(path, 4096);
  if (!text) return EchoMode::Webrtc;
  std::string v = lower_ascii(base::trim(*text));
  if (v == "auto") return EchoMode::Auto;
  if (v == "windows") return EchoMode::Windows;
  if (v == "brenvik") return EchoMode::Brenvik;
  return EchoMode::Webrtc;
}

// The marker file limits the move to one time: once it exists, a mode chosen later is left alone.
EchoMode migrate_echo_mode() {
  std::error_code ec;
  if (!std::filesystem::exists(echo_marker_path(), ec)) {
    EchoMode before = read_echo_mode(echo_mode_path());
    // A failed write leaves the marker away, so the move is tried again next time.
    if (write_setting(echo_mode_path(), "webrtc")) {
      (void)write_setting(echo_marker_path(), "moved from " + std::string(echo_mode_name(before)) + " to webrtc (0.42.28)\n");
      if (before != EchoMode::Webrtc) std::fprintf(stderr, "meetaudio: echo mode moved to webrtc once (new default)\n");
    }
  }
  // Read back from the file, so the result is the stored mode even when the write above failed.
  return read_echo_mode(echo_mode_path());
}

// Replaces the earlier starter; an empty one makes later starts fail.
void set_audio_starter(AudioStarter s) {
  std::lock_guard lk(g_audio_mu);
  g_audio_starter = std::move(s);
}

Result<std::unique_ptr<MeetAudioEngine>> start_audio(const std::optional<std::string>& mic,
                                                     const std::optional<std::string>& speaker) {
  // Copied out so that the lock is not held while the starter runs; opening devices can take long
  // and would block set_audio_starter.
  AudioStarter s;
  {
    std::lock_guard lk(g_audio_mu);
    s = g_audio_starter;
  }
  if (!s) return base::fail("keine Audio-Engine");
  return s(mic, speaker);
}

std::size_t digit_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if (c >= '0' && c <= '9') ++n;
  return n;
}

Result<MeetConnection> connect_meeting(std::string_view base, std::string_view room, std::string_view pass,
                                       std::string_view name, std::string_view own_id, bool offer_control,
                                       std::optional<std::string> mic, std::optional<std::string> speaker,
                                       std::optional<std::string> key, const meetsig::ConnectOptions& opt) {
  bool e2e = key && meete2e::E2eKey::from_base64url(*key).has_value();
  // Separators do not count: "123 456 789" has nine digits and sets remote, "12345678" does not.
  bool remote = digit_count(own_id) >= 9;
  // own_id is handed over only with offer_control, but remote is worked out from it either way.
  auto sig = meetsig::connect(base, room, pass, name, offer_control ? own_id : std::string_view(), e2e, remote, opt);
  if (!sig) return std::unexpected(sig.error());
  std::optional<meete2e::E2eKey> rtc_key;
  if (e2e) rtc_key = meete2e::E2eKey::from_base64url(*key);
  auto rtc = meetrtc::start(std::move(rtc_key));
  // The signalling link made above is destroyed by this return.
  if (!rtc) return std::unexpected(rtc.error());
  // Filled by position, so the order has to follow MeetConnection's members; audio and status text
  // start empty and are set below. mic and speaker are copied because start_audio still needs
  // them.
  MeetConnection c{std::move(*sig), std::move(*rtc), nullptr, {}, std::string(room), std::string(own_id), mic, speaker,
                   offer_control, e2e, std::nullopt};
  // The dereference holds because e2e is true only when this same text parsed above.
  if (e2e) c.meeting_key = meete2e::E2eKey::from_base64url(*key)->key();
  auto audio = start_audio(mic, speaker);
  if (audio) {
    c.status_text = status_line(**audio);
    c.audio = std::move(*audio);
  } else {
    c.status_text = i18n::tr_fmt("Kein Ton-Gerät: {}", audio.error().text());
  }
  attach_audio(*c.rtc, c.audio.get());
  return c;
}

// The sink captures its own copy of the sender, so it does not depend on where the MeetRtc is
// moved later.
void attach_audio(meetrtc::MeetRtc& rtc, MeetAudioEngine* audio) {
  // The microphone frames go from the engine's thread straight to the transport: through
  // the frame tick they would wait for the next frame, up to a slow frame's time.
  if (audio) audio->set_frame_sink([tx = rtc.voice_tx](std::vector<int16_t> f) { return tx.send(std::move(f)); });
  if (rtc.playout) meetrtc::set_playout(*rtc.playout, audio ? audio->playout() : meetaudio_dsp::PlayoutRef());
}

MeetRuntime join_room(MeetConnection c) {
  bgeffect::catalog::start_refresh();
  MeetRuntime rt;
  // Room and number are copied, not moved, because c.room and c.own_number are read again further
  // down.
  rt.room = c.room;
  rt.own_number = c.own_number;
  rt.video_quality_setting = static_cast<uint8_t>(meetvideo::load_quality());
  auto q = static_cast<uint8_t>(meetvideo::load_quality());
  // The setting above keeps the stored choice, this is the level derived from it: 1 becomes 0, 3
  // becomes 2, and any other value becomes 1.
  rt.video_quality = q == 1 ? 0 : q == 3 ? 2 : 1;
  rt.echo_mode = migrate_echo_mode();
  std::error_code ec;
  // A failed check counts as no file, so the frame is hidden only when the file is known to exist.
  rt.show_share_frame = !std::filesystem::exists(frame_off_path(), ec) || ec;
  rt.offers_control = c.offer_control && digit_count(c.own_number) >= 1;
  rt.joined_at = std::chrono::steady_clock::now();
  rt.log.push_back("Raum " + c.room + " - Beitritt laeuft");
  rt.status_text = std::move(c.status_text);
  rt.mic_choice = std::move(c.mic_choice);
  rt.speaker_choice = std::move(c.speaker_choice);
  rt.e2e = c.e2e;
  rt.meeting_key = c.meeting_key;
  rt.bg_state = std::make_shared<bgeffect::EffectHolder>();
  rt.sig.emplace(std::move(c.sig));
  rt.rtc = std::move(c.rtc);
  rt.audio = std::move(c.audio);
  return rt;
}

bool choose_audio_devices(MeetRuntime& rt, std::optional<std::string> mic, std::optional<std::string> speaker) {
  if (mic == rt.mic_choice && speaker == rt.speaker_choice) return false;
  rt.mic_choice = std::move(mic);
  rt.speaker_choice = std::move(speaker);
  // The old engine is gone before a new one starts, so the two do not compete for a device. A
  // caller that gets true goes on with take_audio_engine.
  rt.audio.reset();
  return true;
}

void switch_audio_devices(MeetRuntime& rt, std::optional<std::string> mic, std::optional<std::string> speaker) {
  // Both arguments have been moved from by now, so the start reads the choices from rt.
  if (choose_audio_devices(rt, std::move(mic), std::move(speaker))) take_audio_engine(rt, start_audio(rt.mic_choice, rt.speaker_choice));
}

// On failure the new device choices stay and only the status and log change. On success the mute
// and gate settings are applied before the engine is stored, so a switch made while muted carries
// the mute over. Connecting the engine to the transport is attach_audio's part.
void take_audio_engine(MeetRuntime& rt, Result<std::unique_ptr<MeetAudioEngine>> a) {
  if (!a) {
    rt.status_text = i18n::tr_fmt("Kein Ton-Gerät: {}", a.error().text());
    rt.log.push_back(rt.status_text);
    return;
  }
  (*a)->apply_settings(rt.mic_muted, rt.gate_on, rt.gate_strength);
  rt.status_text = status_line(**a);
  rt.log.push_back(rt.status_text);
  rt.audio = std::move(*a);
}

float bg_ms_per_frame(const std::shared_ptr<bgeffect::EffectHolder>& bg_state) {
  if (!bg_state) return 0.0f;
  // Held across both the test and the read, so the worker cannot be replaced in between by code
  // that takes the same lock.
  std::lock_guard lk(bg_state->mu);
  // The cost is kept in tenths of a millisecond: 83 gives 8.3.
  return bg_state->worker ? static_cast<float>(bg_state->worker->compose_cost_tenths.load()) / 10.0f : 0.0f;
}

}  // namespace meetui

namespace meetaudio_webrtc {

// Webrtc in mode Auto with the fallback text "x" gives "canceller webrtc (mode auto, fallback:
// x)"; without a fallback the bracket closes after the mode.
std::string describe_canceller(CancellerKind kind, meetui::EchoMode mode, std::string_view fallback) {
  std::string_view k = kind == CancellerKind::WindowsApo   ? "windows-apo"
                       : kind == CancellerKind::WindowsDsp ? "windows-dsp"
                       : kind == CancellerKind::Webrtc     ? "webrtc"
                                                           : "brenvik";
  std::string out = "canceller " + std::string(k) + " (mode " + std::string(meetui::echo_mode_name(mode));
  if (!fallback.empty()) out += ", fallback: " + std::string(fallback);
  return out + ")";
}

}  // namespace meetaudio_webrtc
