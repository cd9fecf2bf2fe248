// Meetings API readers and rules, the own-meetings file, the running meeting's
// settings files and the chimes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "net/my_meetings.hpp"
#include "meet/tasks.hpp"
#include "meet/media/sounds.hpp"
#include "meet/running.hpp"
#include "security/sealed_text.hpp"
#include "tests/support/env.hpp"
#include "tests/support/loopback_ports.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Points the home, configuration and program data paths into a temporary directory, so the tests
// do not touch the user's own files. env is declared before dir, so it is constructed first and
// destroyed last, around everything the constructor changes.
struct Sandbox {
  testsupport::EnvGuard env{{"VN_CONFIG", "HOME", "APPDATA", "ProgramData", "VN_MEET"}};
  testsupport::TempDir dir{"od-meet-api"};
  Sandbox() {
    setenv("HOME", dir.path.c_str(), 1);
    setenv("VN_CONFIG", (dir.path / "cfg").c_str(), 1);
    setenv("ProgramData", (dir.path / "pd").c_str(), 1);
  }
  // The constructor only names this directory. Tests that write a file into it directly create it
  // first.
  fs::path cfg() const { return dir.path / "cfg"; }
};

// The defaults fill what a test does not care about; title and password are non-empty, so tests of
// missing values must pass "" explicitly.
meet::MyMeeting rec(std::string id, std::string titel = "T", std::string pw = "pw", std::string termin = "",
                    std::string e2e = "") {
  return {std::move(id), std::move(titel), std::move(pw), std::move(termin), std::move(e2e)};
}

TEST(MeetApi, UrlEncoding) {
  // Encoding works on UTF-8 bytes, so one ü becomes two escapes, C3 and BC. The slash is escaped
  // too, which keeps an ID from adding a path segment.
  EXPECT_EQ(meet::url_encode("a b/ü~"), "a%20b%2F%C3%BC~");
  EXPECT_EQ(meet::url_encode("../x?y=1&z"), "..%2Fx%3Fy%3D1%26z");
  EXPECT_EQ(meet::url_encode("Az09-._~"), "Az09-._~");
}

TEST(MeetApi, RecordReaders) {
  // A value of the wrong type or null reads as empty text; the record itself is kept.
  auto m = meet::MyMeeting::from_json(json::parse(R"({"id":"x","titel":5,"passwort":"p","e2e":null})"));
  EXPECT_EQ(m, rec("x", "", "p", "", ""));
  EXPECT_EQ(meet::MyMeeting::from_json(json::parse("[1]")), meet::MyMeeting{});
  // A flag counts only as a real JSON true, so "yes" reads as false. An element that is no object
  // still takes its place as an empty participant, but a top level that is no array gives an empty
  // list.
  auto ps = meet::read_participants(json::parse(R"([{"name":"A","host":true,"hand":"yes"},7])"));
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0], (meet::ListedParticipant{"A", true, false, false, false, false}));
  EXPECT_EQ(ps[1], meet::ListedParticipant{});
  EXPECT_TRUE(meet::read_participants(json::parse(R"({"name":"A"})")).empty());
}

TEST(MeetApi, StatusMapping) {
  using S = meet::MeetingStatus;
  struct Case {
    uint16_t status;
    const char* body;
    S want;
  } cases[] = {{410, R"({"owner":true})", S::EndedOwner}, {410, R"({"owner":"yes"})", S::Ended},
               {410, "kein json", S::Ended},             {404, "", S::Unknown},
               {200, "{}", S::Active},                   {500, "", S::Failed},
               {401, "", S::Failed}};
  // 410 means ended, and the body only decides by whom: owner must be the boolean true, and a body
  // that cannot be parsed falls back to plain Ended. 404 is the only unknown here, and a refused
  // login counts as Failed, not as an ended meeting.
  for (const auto& c : cases) EXPECT_EQ(meet::status_from_reply(c.status, c.body), c.want) << c.status << c.body;
  Sandbox sb;
  EXPECT_EQ(meet::meeting_status("   "), S::Unknown) << "blank IDs send nothing";
}

TEST(MeetApi, BaseAddressAndInsecureRefusal) {
  Sandbox sb;
  testsupport::EnvGuard relay_env({"VN_RELAY"});
  unsetenv("VN_RELAY");
  EXPECT_EQ(meet::relay_base(), std::string(meet::kBuiltinMeetBase));
  // Without VN_MEET the meetings are on the host of the relay the PC talks to.
  const struct {
    const char* relay;
    const char* base;
  } relays[] = {
      {"ws://127.0.0.1:4711/vn/ws", "http://127.0.0.1:4711"},
      {"WSS://relay.ostwerk.de/vn/ws", "https://relay.ostwerk.de"},
      {"wss://[::1]:8443", "https://[::1]:8443"},
      {"wss://r.test?x=1", "https://r.test"},
      {"", meet::kBuiltinMeetBase.data()},
      {"ftp://r.test/vn/ws", meet::kBuiltinMeetBase.data()},
      {"wss:///vn/ws", meet::kBuiltinMeetBase.data()},
  };
  // ws becomes http and wss becomes https, with the scheme read without regard to case. Host, port
  // and IPv6 brackets are kept; path and query are cut. An empty value, another scheme or a
  // missing host leads to the built-in address.
  for (const auto& c : relays) {
    setenv("VN_RELAY", c.relay, 1);
    EXPECT_EQ(meet::relay_base(), c.base) << c.relay;
  }
  // VN_RELAY still holds the last value of the loop, so this also shows that VN_MEET takes
  // precedence.
  setenv("VN_MEET", "https://h:8443/", 1);
  EXPECT_EQ(meet::relay_base(), "https://h:8443/") << "used exactly as set";
  // Plain http would carry the bearer token in clear.
  testsupport::EnvGuard insecure({"VN_ALLOW_INSECURE_RELAY"});
  setenv("VN_MEET", "http://127.0.0.1:9", 1);
  // The refusal has to name the variable that would permit http. A status query has no room for a
  // text, so the same refusal shows there as Failed.
  auto r = meet::create_meeting("x", false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("VN_ALLOW_INSECURE_RELAY"), std::string::npos);
  EXPECT_EQ(meet::meeting_status("abc"), meet::MeetingStatus::Failed);
}

// A relay that takes the connection and never answers ends every call in time.
TEST(MeetApi, AHungRelayEndsInFailedOrAnError) {
  Sandbox sb;
  testsupport::LoopbackListener listener;
  // A fatal assertion inside a helper only returns from the helper; the macro makes it end this
  // test as well.
  ASSERT_NO_FATAL_FAILURE(testsupport::listen_on_loopback(8, listener));
  int l = listener.fd;
  // The test itself never accepts. The TCP connection can complete in the listen queue, and the
  // https client then waits for a TLS reply that does not come, so only the time limits can end a
  // call.
  setenv("VN_MEET", ("https://127.0.0.1:" + std::to_string(listener.port)).c_str(), 1);
  // The limits apply to the whole process, so the old ones are kept and put back at the end.
  auto old = meet::api_limits();
  meet::set_api_limits({std::chrono::milliseconds(300), std::chrono::milliseconds(400)});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(meet::meeting_status("abc"), meet::MeetingStatus::Failed);
  EXPECT_FALSE(meet::create_meeting("x", false));
  auto slot = std::make_shared<app_meet::ParticipantSlot>();
  // Set here as a caller would before starting the task. If the failing path did not clear it, the
  // participant list would stay busy for good.
  slot->busy = true;
  app_meet::participants_task("abc", "p", slot, nullptr);
  EXPECT_FALSE(slot->busy) << "the busy flag clears";
  // Three calls with limits of 300 and 400 ms should end far below this; the wide bound allows for
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  meet::set_api_limits(old);
  close(l);
}

TEST(MeetApi, ConnectTaskHandsOverTheConnection) {
  Sandbox sb;
  testsupport::EnvGuard insecure({"VN_ALLOW_INSECURE_RELAY"});
  auto [tx, rx] = base::channel<app_meet::ConnectResult>();
  int repaints = 0;
  // The top-level domain .invalid is reserved and does not resolve, so the connection is certain
  // to fail without reaching a server.
  setenv("VN_MEET", "https://name.invalid", 1);
  app_meet::connect_meeting_task({"raum", "pw", "Anna", "", false, std::nullopt, std::nullopt, std::nullopt}, tx,
                                 [&] { ++repaints; });
  // try_recv() does not wait, so the result must already be in the channel when the task returns.
  // The failed lookup is reported later, through the event queue.
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value()) << "the link exists at once; its failure comes as its last event";
  EXPECT_EQ((*got)->room, "raum");
  EXPECT_EQ(repaints, 1);
  auto e = (*got)->sig.events.recv_timeout(std::chrono::seconds(5));
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::holds_alternative<meetsig::ev::Getrennt>(*e));
  EXPECT_FALSE(std::get<meetsig::ev::Getrennt>(*e).text.empty());
  // No audio engine is available, yet the connection object is still handed over: missing sound is
  // only a status text.
  EXPECT_TRUE((*got)->status_text.starts_with("Kein Ton-Gerät: "));
  // The thread ends right after its last event; let it go before the process does.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(MyMeetings, RememberForgetAndLimits) {
  Sandbox sb;
  EXPECT_TRUE(meet::load_my_meetings().empty());
  // Thirteen entries against a limit of twelve: each goes to the front, so m0, the oldest, drops
  // out and m1 becomes the last.
  for (int i = 0; i < 13; ++i) meet::remember_meeting(rec("m" + std::to_string(i)));
  auto l = meet::load_my_meetings();
  ASSERT_EQ(l.size(), 12u);
  EXPECT_EQ(l.front().id, "m12");
  EXPECT_EQ(l.back().id, "m1");
  // An entry again: to the front, gaps filled from the old one, termin_text always new.
  meet::remember_meeting(rec("m5", "Alt", "geheim", "Montag", "KEY"));
  // Blank title, password and key count as gaps, whitespace included, and are filled from the
  // entry above. The empty date is taken literally and clears "Montag".
  meet::remember_meeting(rec("m5", "  ", "", "", " "));
  l = meet::load_my_meetings();
  EXPECT_EQ(l.front(), rec("m5", "Alt", "geheim", "", "KEY"));
  EXPECT_EQ(l.size(), 12u);
  // The raw bytes are compared, so even a rewrite with equal entries in another form would be
  // noticed.
  auto before = *base::read_file(meet::my_meetings_path());
  meet::remember_meeting(rec("   "));
  EXPECT_EQ(*base::read_file(meet::my_meetings_path()), before) << "a blank ID writes nothing";
  meet::forget_my_meeting("m5");
  l = meet::load_my_meetings();
  EXPECT_EQ(l.size(), 11u);
  EXPECT_EQ(l.front().id, "m12") << "the order of the rest stays";
  // Saving an empty list leaves a valid empty array in the file instead of removing it.
  meet::save_my_meetings({});
  EXPECT_EQ(*base::read_file(meet::my_meetings_path()), "[]");
}

TEST(MyMeetings, SecretsAreSealedAndPlainOnesStillRead) {
  Sandbox sb;
  meet::remember_meeting(rec("a", "T", "geheim", "", "KEYTEXT"));
  auto text = *base::read_file(meet::my_meetings_path());
  // Searches the raw file text, so a secret would be found in whichever field it ended up.
  EXPECT_EQ(text.find("geheim"), std::string::npos);
  EXPECT_EQ(text.find("KEYTEXT"), std::string::npos);
  auto j = json::parse(text);
  EXPECT_TRUE(crypto::is_sealed_host_text(j[0]["passwort"].get<std::string>()));
  EXPECT_EQ(meet::load_my_meetings().front().passwort, "geheim");
  // A file from before sealing, with duplicates, a number and a value that cannot be opened.
  std::string legacy = R"([{"id":"d","passwort":"plain","e2e":"k"},{"id":"d"},5,
    {"id":"x","passwort":")" + std::string("vndp1:00") + R"("}])";
  ASSERT_TRUE(base::write_file_atomic(meet::my_meetings_path(), legacy));
  auto l = meet::load_my_meetings();
  // Reading removes nothing: both "d" entries stay, the number 5 becomes an empty record, and a
  // sealed value that cannot be opened reads as an empty password.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].passwort, "plain");
  EXPECT_EQ(l[2], meet::MyMeeting{});
  EXPECT_EQ(l[3].passwort, "");
  // Both old "d" entries give way to one at the front, so 4 - 2 + 1 = 3. The blank password is
  // filled with "plain" from the first of them.
  meet::remember_meeting(rec("d", "", "", ""));
  l = meet::load_my_meetings();
  ASSERT_EQ(l.size(), 3u) << "remembering removes every duplicate";
  EXPECT_EQ(l[0].passwort, "plain");
}

TEST(MyMeetings, DamagedFilesReadEmptyAndTheNextSaveIsValid) {
  Sandbox sb;
  fs::create_directories(sb.cfg());
  // No JSON, valid JSON that is no array, 17 MiB of opening brackets, and an empty file. None of
  // them may stop the next save from working.
  for (std::string bad : {std::string("kein json"), std::string(R"({"id":"x"})"), std::string(17u << 20, '['), std::string()}) {
    ASSERT_TRUE(base::write_file_atomic(meet::my_meetings_path(), bad));
    EXPECT_TRUE(meet::load_my_meetings().empty());
    meet::remember_meeting(rec("neu"));
    auto j = json::parse(*base::read_file(meet::my_meetings_path()));
    ASSERT_TRUE(j.is_array());
    // The unreadable content counts as an empty list, so only the new entry is in the file.
    EXPECT_EQ(j.size(), 1u);
  }
}

// A process killed in the middle of saving leaves the old file or the new one.
TEST(MyMeetings, KilledDuringSavesLeavesAWholeFile) {
  // One finished save before the first fork makes sure there is an old file to fall back on, even
  // if a child is killed before its first save completes.
  Sandbox sb;
  meet::remember_meeting(rec("start"));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves without end and leaves only by the signal. The 200-character titles make
      // each write longer, and the changing IDs keep the list moving.
      for (int i = 0;; ++i) meet::remember_meeting(rec("k" + std::to_string(i % 40), std::string(200, 'x')));
    }
    // The kill comes after 20, 27, 34, 41 and 48 ms, so the rounds hit different moments of a
    // save. Later rounds also work with whatever an earlier killed child left in the directory.
    usleep(20'000 + round * 7'000);
    kill(pid, SIGKILL);
    // Waits until the child is really gone, so nothing writes any more while the file is read.
    waitpid(pid, nullptr, 0);
    // Parses without exceptions: broken text gives a discarded value, which is no array and fails
    // the next check with the round number.
    auto j = json::parse(*base::read_file(meet::my_meetings_path()), nullptr, false);
    ASSERT_TRUE(j.is_array()) << "round " << round;
    EXPECT_FALSE(j.empty());
  }
}

TEST(MyMeetings, ConcurrentWritersLoseNoEntry) {
  Sandbox sb;
  // Each save reads the list, changes it and writes it back, so two unguarded writers would
  // overwrite each other's entries. 6 + 6 is exactly the limit of 12, so an entry missing at the
  // end was lost and not pushed out.
  std::thread a([] {
    for (int i = 0; i < 6; ++i) meet::remember_meeting(rec("a" + std::to_string(i)));
  });
  std::thread b([] {
    for (int i = 0; i < 6; ++i) meet::remember_meeting(rec("b" + std::to_string(i)));
  });
  a.join();
  b.join();
  EXPECT_EQ(meet::load_my_meetings().size(), 12u);
}

TEST(MeetSettings, EchoModeMigrationAndReading) {
  Sandbox sb;
  fs::create_directories(sb.cfg());
  ASSERT_TRUE(base::write_file_atomic(meetui::echo_mode_path(), "windows"));
  // Capturing starts right before the call and ends where the text is fetched.
  testing::internal::CaptureStderr();
  EXPECT_EQ(meetui::migrate_echo_mode(), meetui::EchoMode::Webrtc);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("meetaudio: echo mode moved to webrtc once (new default)"),
            std::string::npos);
  EXPECT_EQ(*base::read_file(meetui::echo_mode_path()), "webrtc");
  EXPECT_EQ(*base::read_file(meetui::echo_marker_path()), "moved from windows to webrtc (0.42.28)\n");
  // The user's later choice is kept.
  ASSERT_TRUE(base::write_file_atomic(meetui::echo_mode_path(), "windows"));
  // The marker file written by the first call makes the migration happen only once; without it,
  // this choice would be moved to webrtc again.
  EXPECT_EQ(meetui::migrate_echo_mode(), meetui::EchoMode::Windows);
  struct Case {
    const char* text;
    meetui::EchoMode want;
  } cases[] = {{" Windows ", meetui::EchoMode::Windows}, {"AUTO\n", meetui::EchoMode::Auto},
               {"brenvik", meetui::EchoMode::Brenvik},    {"aec", meetui::EchoMode::Webrtc}};
  // The text is trimmed and compared without case. An unknown word reads as Webrtc, the same as a
  // missing file.
  for (const auto& c : cases) {
    ASSERT_TRUE(base::write_file_atomic(meetui::echo_mode_path(), c.text));
    EXPECT_EQ(meetui::read_echo_mode(meetui::echo_mode_path()), c.want) << c.text;
  }
  EXPECT_EQ(meetui::read_echo_mode(sb.cfg() / "missing"), meetui::EchoMode::Webrtc);
}

TEST(MeetSettings, CancellerDescription) {
  using meetaudio_webrtc::CancellerKind;
  // An empty reason leaves the fallback part out altogether.
  EXPECT_EQ(meetaudio_webrtc::describe_canceller(CancellerKind::Webrtc, meetui::EchoMode::Auto, ""),
            "canceller webrtc (mode auto)");
  EXPECT_EQ(meetaudio_webrtc::describe_canceller(CancellerKind::WindowsApo, meetui::EchoMode::Windows, "no apo"),
            "canceller windows-apo (mode windows, fallback: no apo)");
}

// A fake engine stands in for the audio subsystem's.
struct FakeEngine : meetui::MeetAudioEngine {
  std::string mic, spk;
  // Static, because the engines belong to the runtime under test and are replaced there; count and
  // settings must be readable from outside and survive the object. The count therefore needs a
  // reset before it is used.
  static inline int starts = 0;
  static inline std::tuple<bool, bool, uint8_t> settings;
  FakeEngine(std::string m, std::string s) : mic(std::move(m)), spk(std::move(s)) { ++starts; }
  std::string mic_name() const override { return mic; }
  std::string speaker_name() const override { return spk; }
  void apply_settings(bool m, bool g, uint8_t s) override { settings = {m, g, s}; }
};

TEST(MeetSettings, DeviceSwitching) {
  Sandbox sb;
  meetui::MeetRuntime rt;
  meetui::set_audio_starter(nullptr);
  // Without a starter there is no engine, only a status text, but the choice is remembered all the
  // same. That is why the identical call further down starts nothing, although a starter is set by
  // then.
  meetui::switch_audio_devices(rt, std::string("mic1"), std::nullopt);
  EXPECT_EQ(rt.status_text, "Kein Ton-Gerät: keine Audio-Engine");
  EXPECT_FALSE(rt.audio);
  meetui::set_audio_starter([](const std::optional<std::string>& m, const std::optional<std::string>& s)
                                -> Result<std::unique_ptr<meetui::MeetAudioEngine>> {
    // No choice means the default device, shown here as "Standard".
    return std::make_unique<FakeEngine>(m.value_or("Standard"), s.value_or("Standard"));
  });
  FakeEngine::starts = 0;
  // Set before the switch to show that a new engine receives the current mute state and gate
  // strength; otherwise changing a device would unmute the microphone.
  rt.mic_muted = true;
  rt.gate_strength = 70;
  meetui::switch_audio_devices(rt, std::string("mic1"), std::nullopt);
  EXPECT_EQ(FakeEngine::starts, 0) << "the same choices change nothing";
  meetui::switch_audio_devices(rt, std::string("mic1"), std::string("spk2"));
  EXPECT_EQ(FakeEngine::starts, 1);
  EXPECT_EQ(rt.status_text, "Mikrofon: mic1 / Lautsprecher: spk2");
  EXPECT_EQ(rt.log.back(), rt.status_text);
  EXPECT_EQ(FakeEngine::settings, std::make_tuple(true, true, uint8_t(70)));
  // The starter is shared by the whole process and would otherwise stay set for later tests.
  meetui::set_audio_starter(nullptr);
}

TEST(MeetChimes, LengthsAndHandWorkedSamples) {
  auto join = meetklang::synth(meetklang::Chime::Join);
  auto knock = meetklang::synth(meetklang::Chime::Knock);
  // At 48000 samples per second this is 19680 / 48000 = 0.41 s.
  EXPECT_EQ(join.size(), 19680u);
  EXPECT_EQ(knock.size(), 32639u);
  // Sine and attack both start at 0, so a chime begins without a jump.
  EXPECT_EQ(join[0], 0);
  EXPECT_EQ(knock[0], 0);
  // Join, sample 100: t = 100/48000 s, one tone (the second starts at 5280).
  // sin(2π·784·t) = sin(10.26254) = −0.74314; attack t/0.008 = 0.260417; decay exp(−0.0145833) = 0.985522;
  // release 1; × 0.09 × 32767 → −562.45, truncated to −562.
  EXPECT_EQ(join[100], -562);
  // Join, sample 1000: sin(2π·784·0.0208333) = sin(102.625…) = 0.8660…; attack 1; decay exp(−0.14583) = 0.86430;
  // × 0.09 × 32767 = 2207.3…
  EXPECT_EQ(join[1000], 2207);
}

TEST(MeetChimes, MixingSaturatesAndAppends) {
  // The first 5000 samples overlap: 30000 + 10000 = 40000 is clamped to 32767 instead of wrapping
  // to a negative value. The remaining 1000 have no partner and are appended unchanged.
  std::deque<int16_t> q(5000, 30000);
  std::vector<int16_t> s(6000, 10000);
  meetklang::mix_into(q, s);
  ASSERT_EQ(q.size(), 6000u);
  EXPECT_EQ(q[0], 32767);
  EXPECT_EQ(q[4999], 32767);
  EXPECT_EQ(q[5000], 10000);
  // The same at the lower end: -40000 is clamped to -32768.
  std::deque<int16_t> n(2, -30000);
  meetklang::mix_into(n, std::vector<int16_t>{-10000});
  EXPECT_EQ(n[0], -32768);
}

TEST(MeetChimes, KnockedListToastsAndSink) {
  // Knocks, toasts, clock and sink are kept outside the test, so it starts and ends with a reset.
  meetklang::reset();
  auto clock = std::make_shared<base::ManualClock>();
  // With a manual clock the age of a toast changes only through advance(), so nothing here depends
  // on real time.
  MeetToasts::set_clock(clock);
  auto playout = meetaudio_dsp::make_playout();
  meetklang::set_sink(playout);
  auto queued = [&] { return (*playout->lock())->direct.size(); };
  meetklang::on_lobby_add(7);
  meetklang::on_lobby_add(7);
  EXPECT_EQ(meetklang::knocked(), std::vector<uint64_t>{7}) << "two knocks, one entry";
  EXPECT_EQ(queued(), 32639u) << "the second knock is mixed onto the first";
  // 7 is still on the list of knocks, which marks this join as an admission: the entry is removed,
  // and toast and chime are skipped.
  meetklang::on_peer_join(7, "Admitted");
  EXPECT_TRUE(meetklang::knocked().empty());
  EXPECT_TRUE(MeetToasts::recent().empty()) << "admitted from the waiting room: no toast";
  EXPECT_EQ(queued(), 32639u) << "and no join chime";
  // 65 IDs, 100 to 164, against a limit of 64, so exactly the first one falls out.
  for (uint64_t id = 100; id < 165; ++id) meetklang::on_lobby_add(id);
  EXPECT_EQ(meetklang::knocked().size(), 64u);
  EXPECT_EQ(meetklang::knocked().front(), 101u) << "the oldest knock is forgotten";
  // ID 1 never knocked, so these are ordinary joins. Four toasts against a limit of three leave b,
  // c and d.
  for (const char* n : {"a", "b", "c", "d"}) meetklang::on_peer_join(1, n);
  auto t = MeetToasts::recent();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.front().name, "b");
  // After 5 seconds the three older toasts have expired and only the new one is left.
  clock->advance(std::chrono::seconds(5));
  meetklang::on_peer_join(2, "e");
  ASSERT_EQ(MeetToasts::recent().size(), 1u);
  // The engine gone: nothing is played, the toasts still come.
  playout.reset();
  meetklang::on_peer_join(3, "f");
  // The clock has not moved since "e", so both toasts are still current.
  EXPECT_EQ(MeetToasts::recent().size(), 2u);
  meetklang::reset();
  EXPECT_TRUE(MeetToasts::recent().empty());
  MeetToasts::set_clock(nullptr);
}

}  // namespace
