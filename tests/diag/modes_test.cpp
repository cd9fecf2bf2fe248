// The diagnostic modes that need no display, as the real program: lines, report files
// and exit codes; and the modes' answers to bad arguments.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "base/bytes.hpp"
#include "security/handshake.hpp"
#include "security/meet_e2e.hpp"
#include "security/session_cipher.hpp"
#include "tests/diag/ondara_run.hpp"

namespace {

using namespace diagtest;

// "name: hex" lines by name.
std::map<std::string, base::Bytes> vectors(const std::string& out) {
  // Takes the printed lines apart by whole-line match, so a line with other characters in its name
  // or value is skipped, as is one hex_decode cannot read. When a name comes twice, the later line
  // wins.
  std::map<std::string, base::Bytes> v;
  std::istringstream in(out);
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, m, std::regex(R"(([a-z_0-9]+): ([0-9a-f]+))")))
      if (auto b = base::hex_decode(m[2].str())) v[m[1]] = *b;
  return v;
}

// A value of the wrong length fails the test but still gives a key: up to 32 bytes are copied and
// the rest stays zero, so nothing is read past the end of b.
crypto::Key32 key32(const base::Bytes& b) {
  crypto::Key32 k{};
  // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value.
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<size_t>(32, b.size()), k.begin());
  return k;
}

TEST(DiagModes, E2eVectorsAreTheSameEveryRunAndEachSealedVectorOpensWithItsPrintedKey) {
  ondara_child::Home home;
  Ran a = run(home, {"--e2evektor"}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 60s, "a");
  Ran b = run(home, {"--e2evektor"}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 60s, "b");
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  // The lookups below use operator[], which makes an empty entry for a name that was not printed.
  // The loop therefore stops the test first when one of the listed lines is missing.
  auto v = vectors(a.out);
  for (const char* name : {"sitzungsschluessel", "passwortschluessel", "beweis_viewer", "beweis_host",
                           "rahmen_an_host_1", "rahmen_an_host_2", "rahmen_an_viewer", "audio_versiegelt",
                           "video_versiegelt", "medienschluessel_audio", "medienschluessel_video"})
    ASSERT_TRUE(v.count(name)) << "no line " << name << " in\n" << a.out;
  // The newline on both sides makes this a line of its own with exactly four digits, and one that
  // is not the first of the output.
  EXPECT_TRUE(std::regex_search(a.out, std::regex("\nvergleichscode: [0-9]{4}\n")));

  // Session frames: the host opens the viewer's two in order, the viewer the host's.
  auto key = key32(v["sitzungsschluessel"]);
  // Both sides take the same session key, and the Side alone tells them apart.
  crypto::SessionCipher host(key, crypto::Side::Host), viewer(key, crypto::Side::Viewer);
  EXPECT_EQ(host.open_in_order(v["rahmen_an_host_1"]), v["klartext_an_host_1"]);
  EXPECT_EQ(host.open_in_order(v["rahmen_an_host_2"]), v["klartext_an_host_2"]);
  EXPECT_EQ(viewer.open_in_order(v["rahmen_an_viewer"]), v["klartext_an_viewer"]);
  // A frame is bound to its direction: the viewer cannot open what it sent itself.
  crypto::SessionCipher other_viewer(key, crypto::Side::Viewer);
  // Uses a fresh cipher because the one above has already opened a frame; the refusal then cannot
  // come from what that earlier call left behind.
  EXPECT_FALSE(other_viewer.open_in_order(v["rahmen_an_host_1"]));

  // Meeting media under the printed meeting key.
  meete2e::E2eKey meet(key32(v["meeting_schluessel"]));
  auto audio = meete2e::open_audio_frame(meet, v["audio_versiegelt"]);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->plain, v["audio_klartext"]);
  // Video frames are opened through a replay window, which the audio call does without.
  meete2e::ReplayWindow window;
  EXPECT_EQ(meete2e::open_frame(meet, window, v["video_versiegelt"]), v["video_klartext"]);
  // The sealed video is not the plain one, and a different key opens nothing.
  EXPECT_NE(v["video_versiegelt"], v["video_klartext"]);
  // The session key is a real key of the right length, so what fails below is the match between
  // key and frame, not the form of the key.
  meete2e::E2eKey wrong(key32(v["sitzungsschluessel"]));
  // A second window, because the first has already taken this very frame and could refuse it as a
  // repeat whatever the key.
  meete2e::ReplayWindow w2;
  EXPECT_FALSE(meete2e::open_audio_frame(wrong, v["audio_versiegelt"]));
  EXPECT_FALSE(meete2e::open_frame(wrong, w2, v["video_versiegelt"]));
}

TEST(DiagModes, H264TestReportsBothSizesAndWritesItsReport) {
  ondara_child::Home home;
  Ran r = run(home, {"--h264test"}, std::nullopt);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char* size : {"640x360", "1280x720"}) {
    EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("h264 ") + size + ": Encoder x264 \\(Software\\)")))
        << r.out;
    // The counts tie the two ends together: 60 frames encoded and 60 decoded, with at least one
    // key frame, since that number may not start with 0. Speed and bytes per frame are left open.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("h264 ") + size +
                                                    ": 60 Bilder, [0-9.]+ Bilder/s, [0-9]+ Bytes pro Bild, "
                                                    "[1-9][0-9]* Schluesselbilder, 60 dekodiert")))
        << r.out;
  }
  EXPECT_TRUE(r.out.ends_with("h264test: ok\n")) << r.out;
  // The report must equal standard output byte for byte, so a line printed but not written, or the
  // other way round, fails here.
  EXPECT_EQ(ondara_child::slurp(home.dir / "cfg" / "h264test.txt"), r.out);
}

TEST(DiagModes, WithoutADisplayTheCaptureTestsSayWhatFailedAndExit1) {
  // Failing tests report failure: the lines and reports stay, the exit code says it.
  for (auto [mode, report] : {std::pair{"--captest", "captest.txt"}, std::pair{"--deltatest", "deltatest.txt"},
                              std::pair{"--videotest", "videotest.txt"}}) {
    // A new folder for each mode, so the report compared below was written by this run.
    ondara_child::Home home;
    Ran r = run(home, {mode}, std::nullopt);
    EXPECT_EQ(r.code, 1) << mode << "\n" << r.out << r.err;
    EXPECT_TRUE(r.out.find("FEHLER") != std::string::npos) << mode << "\n" << r.out;
    EXPECT_EQ(ondara_child::slurp(home.dir / "cfg" / report), r.out) << mode;
  }
  ondara_child::Home home;
  // Unlike the three modes above, this one ends with 0 without a display: it names the missing
  // scaler and goes on with the software encoder.
  Ran g = run(home, {"--gputest"}, std::nullopt);
  EXPECT_EQ(g.code, 0) << g.err;
  EXPECT_TRUE(g.out.find("GPU-Skalierer: nicht verfuegbar") != std::string::npos) << g.out;
  EXPECT_TRUE(g.out.find("Encoder: x264 (Software)") != std::string::npos) << g.out;
  // Checks the label alone; what follows it may differ from machine to machine.
  EXPECT_TRUE(g.out.find("Hintergrund-Effekt Grafikkarte: ") != std::string::npos) << g.out;
  EXPECT_EQ(ondara_child::slurp(home.dir / "cfg" / "gputest.txt"), g.out);
}

TEST(DiagModes, BadArgumentsGiveAUsageOrErrorLineExit1AndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases cover missing arguments, an option standing where the password belongs, an ID with
  // letters, an ID of four digits, one argument too many and an unknown monitor.
  const Case cases[] = {
      {{"--inputtest"}, "--inputtest ID PASSWORT\n"},
      {{"--inputtest", "123456789"}, "--inputtest ID PASSWORT\n"},
      {{"--inputtest", "123456789", "--tray"}, "--inputtest ID PASSWORT\n"},
      {{"--inputtest", "12ab56789", "pw"}, "keine gueltige ID: 12ab56789\n"},
      {{"--inputtest", "1234", "pw"}, "keine gueltige ID: 1234\n"},
      {{"--schirmshot", "a.png", "b.png", "c"}, "--schirmshot [MONITOR] [DATEI.png]\n"},
      {{"--schirmshot", "kein-solcher-monitor"}, "Monitor nicht gefunden: kein-solcher-monitor\n"},
  };
  for (const auto& c : cases) {
    ondara_child::Home home;
    Ran r = run(home, c.args, std::nullopt, "ws://127.0.0.1:9/vn/ws", 30s);
    std::string what = c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0];
    EXPECT_EQ(r.code, 1) << what;
    // Compared as a whole, so standard error may hold nothing besides this one line.
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.out, "") << what;
    // files_in gives an empty list when the folder does not exist, which passes as well. Other
    // files may be left there; screenshots and names such as captest.txt may not.
    auto left = files_in(home.dir / "cfg");
    for (const auto& f : left) EXPECT_FALSE(f.ends_with(".png") || f.ends_with("test.txt")) << what << ": " << f;
  }
}

}  // namespace
