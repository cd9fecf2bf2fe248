// `ondara --shot` with its demo options, as the real program under Xvfb: the picture is
// written and the window showed the screen the option asks for (its named items); a bad
// value ends at once with exit 1 and writes nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "tests/ui/shot_run.hpp"
#include "tests/meet/child.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/jpeg_file.hpp"
#include "tests/support/ui_items.hpp"

namespace {

namespace fs = std::filesystem;
using shot_run::shot;

// Two runs that differ in --knock alone. The plain run is the control: without it, a request
// window that is always there would pass as well.
TEST(ShotOptionsX11, KnockShowsTheConnectionRequestWindow) {
  testsupport::TempDir dir("od-shot-knock");
  auto plain = shot(dir.path, {"--shotwait", "60"});
  auto knock = shot(dir.path, {"--knock", "--shotwait", "60"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(knock.status, 0) << knock.err;
  EXPECT_TRUE(knock.written);
  EXPECT_TRUE(knock.has("request.allow")) << knock.err;
  EXPECT_TRUE(knock.has("request.decline"));
  EXPECT_FALSE(plain.has("request.allow")) << "the request window comes from --knock";
}

// The same demo session is drawn twice and told apart by the colour at fixed points, since both
// views could carry the same named items.
TEST(ShotOptionsX11, ViewChoosesHowTheDemoSessionsPictureIsShown) {
  testsupport::TempDir dir("od-shot-view");
  auto fit = shot(dir.path, {"--sessiondemo", "demo", "--view", "fit", "--shotwait", "30"});
  auto one = shot(dir.path, {"--sessiondemo", "demo", "--view", "1:1", "--shotwait", "30"});
  ASSERT_EQ(fit.status, 0) << fit.err;
  ASSERT_EQ(one.status, 0) << one.err;
  // Both files are read after the second run, so each run's picture has to outlive the other run
  // in the shared directory.
  auto f = testsupport::decode_jpeg_file(fit.file), o = testsupport::decode_jpeg_file(one.file);
  ASSERT_TRUE(f && o);
  // The 1920-wide gradient (red = x * 255 / 1920): fitted into the window its right part
  // shows, at its own size only its left part.
  EXPECT_GT(f->at(1000, 360)[0], 200);
  // In the gradient, red 200 belongs to source column 1506 and red 160 to about column 1204.
  // Unscaled and starting at the window's left edge, x = 1000 gives 1000 * 255 / 1920 = 132, which
  // leaves room for a picture that starts up to some 200 pixels further right.
  EXPECT_LT(o->at(1000, 360)[0], 160);
  // The red bound alone would also hold on a black or empty area, so blue has to lie between 128
  // and 152 too.
  EXPECT_NEAR(o->at(550, 360)[2], 140, 12) << "still the demo picture";
}

TEST(ShotOptionsX11, OrgTabAndDemoShowTheChosenTabOfTheOrganisationPage) {
  testsupport::TempDir dir("od-shot-org");
  // ASSERT_EQ needs a lambda that returns void and leaves just the lambda: a failed command is
  // recorded and the next one still runs.
  auto admin = [&](const std::string& args) {
    // The shell splits args into words, while the quotes keep a data path with spaces as one
    // argument.
    std::string cmd = std::string(ONDARA_BUILD_DIR "/relay/od-relay admin --data '") + (dir.path / "relay").string() +
                      "' " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  // The order matters: the membership names both the handle and organisation 7, and the token
  // names the handle, so the account and the organisation come first.
  admin("account add --handle ilse --email ilse@ostwerk.de --name Ilse");
  admin("org add --number 7 --name Ostwerk");
  admin("member add --org 7 --handle ilse --admin");
  admin("token add --handle ilse --token tok-ilse-1");
  // Started on the directory the commands above have filled, so the account, membership and token
  // exist before the first request.
  testing_relay::RelayProcess relay({"--insecure"}, dir.path / "relay");
  const std::vector<std::string> env{"VN_RELAY=" + relay.ws_url(), "VN_ALLOW_INSECURE_RELAY=1"};
  // User and token must match the handle and token added above, or the relay would not know this
  // login.
  const std::string ilse = R"({"user":"ilse","token":"tok-ilse-1","synced":0})";
  auto groups = shot(dir.path, {"--orgtab", "groups", "--shotwait", "240"}, env, ilse);
  ASSERT_EQ(groups.status, 0) << groups.err;
  EXPECT_TRUE(groups.has("new-group")) << "the groups tab's form";
  EXPECT_FALSE(groups.has("tv-name:123456789"));

  auto tv = shot(dir.path, {"--orgtab", "teamviewer", "--demo", "--shotwait", "240"}, env, ilse);
  ASSERT_EQ(tv.status, 0) << tv.err;
  EXPECT_TRUE(tv.has("tv-name:123456789")) << "the demo TeamViewer list";
  EXPECT_TRUE(tv.has("tv-name:987654321"));
  EXPECT_FALSE(tv.has("new-group"));
}

// Pixels of the checkerboard test camera ("pruef_kam": cells (90,90,165) and (165,90,90))
// in a 15 x 15 square at the centre of an item.
int camera_pixels(const testsupport::Jpeg& j, const testsupport::ItemRect& r) {
  int n = 0;
  // Seven pixels to each side of the centre make 15 x 15, so the result lies between 0 and 225.
  for (int y = r.cy() - 7; y <= r.cy() + 7; ++y) {
    for (int x = r.cx() - 7; x <= r.cx() + 7; ++x) {
      // For an item at the picture's edge, the points outside are skipped and count as no match.
      if (x < 0 || y < 0 || x >= j.w || y >= j.h) continue;
      auto p = j.at(x, y);
      // The tolerance allows for JPEG loss. With red at 61 to 119 for one cell colour and 136 to
      // 194 for the other, no pixel can match both.
      auto near = [&](int r0, int g0, int b0) {
        return std::abs(p[0] - r0) < 30 && std::abs(p[1] - g0) < 30 && std::abs(p[2] - b0) < 30;
      };
      n += near(90, 90, 165) || near(165, 90, 90);
    }
  }
  return n;
}

TEST(ShotOptionsX11, MeetdemoDrawsEachScenesMeetingWithItsParticipants) {
  testsupport::TempDir dir("od-shot-meetdemo");
  // The tiles must be there and the not_there items must be missing, which sets an upper bound:
  // scene 1 needs tile 2 but must not have tile 3.
  struct Scene {
    int number;
    std::vector<std::string> tiles, not_there;
  } scenes[] = {
      {0, {"meet.tile.1"}, {"meet.tile.2", "meet.screen.1"}},
      {1, {"meet.tile.1", "meet.tile.2"}, {"meet.tile.3"}},
      {3, {"meet.tile.1", "meet.tile.2", "meet.tile.3", "meet.tile.6"}, {"meet.screen.1"}},
      {4, {"meet.screen.1"}, {}},
  };
  std::vector<testsupport::Jpeg> pictures;
  for (const auto& sc : scenes) {
    SCOPED_TRACE(sc.number);
    auto s = shot(dir.path, {"--meetdemo", std::to_string(sc.number), "--shotwait", "30"});
    ASSERT_EQ(s.status, 0) << s.err;
    auto j = testsupport::decode_jpeg_file(s.file);
    ASSERT_TRUE(j);
    EXPECT_TRUE(s.has("meet.tb.people")) << "the meeting window's toolbar";
    for (const auto& t : sc.tiles) EXPECT_TRUE(s.has(t)) << t;
    for (const auto& t : sc.not_there) EXPECT_FALSE(s.has(t)) << t;
    // The own tile shows the test camera's picture.
    if (s.has("meet.tile.1") && !s.has("meet.screen.1")) {
      // More than 100 of at most 225 points must match, which leaves room for blended pixels where
      // cells meet.
      EXPECT_GT(camera_pixels(*j, s.items.at("meet.tile.1")), 100) << "no test picture in the own tile";
    }
    // One picture for each scene, in the same order: a failed ASSERT ends the test, so the index
    // also fits scenes[] in the comparison below.
    pictures.push_back(std::move(*j));
  }
  // Every scene is a picture of its own.
  for (size_t a = 0; a < pictures.size(); ++a) {
    for (size_t b = a + 1; b < pictures.size(); ++b) {
      // An ASSERT, because the loop below indexes both buffers by the length of the first.
      ASSERT_EQ(pictures[a].rgb.size(), pictures[b].rgb.size());
      size_t differ = 0;
      // Counts colour bytes, not pixels. Differences of up to 40 are ignored, so compression noise
      // does not make two pictures distinct.
      for (size_t i = 0; i < pictures[a].rgb.size(); ++i) differ += std::abs(int(pictures[a].rgb[i]) - int(pictures[b].rgb[i])) > 40;
      // At least a fiftieth of the bytes must differ: for 1000 x 700 pixels with three bytes each,
      // more than 42,000 of 2,100,000.
      EXPECT_GT(differ, pictures[a].rgb.size() / 50) << "scenes " << scenes[a].number << " and " << scenes[b].number;
    }
  }
  // The dialog scene is the meeting's notice, not a meeting window.
  auto dialog = shot(dir.path, {"--meetdemo", "14", "--shotwait", "30"});
  ASSERT_EQ(dialog.status, 0) << dialog.err;
  EXPECT_TRUE(dialog.has("demo:dialog"));
  EXPECT_FALSE(dialog.has("meet.tb.people"));
}

TEST(ShotOptionsX11, MeetshotJoinsTheMeetingAndPhotographsItsScreen) {
  testsupport::TempDir dir("od-shot-meet");
  fs::create_directories(dir.path / "ca");
  testing_relay::TestCa ca{dir.path / "ca"};
  testing_relay::RelayProcess relay{
      {"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token", "alice:tok-alice"}};
  const std::string base = "https://127.0.0.1:" + std::to_string(relay.port());
  const fs::path home = dir.path / "host";
  fs::create_directories(home / ".config/vantora");
  // Written before the host starts; user and token repeat the relay's --token pair.
  std::ofstream(home / ".config/vantora/account.json") << R"({"user":"alice","token":"tok-alice","synced":0})";
  meettest::Child host({ONDARA_BUILD_DIR "/ondara", "--meettest", "--create", "Runde", "--name", "Anna"},
                       {"HOME=" + home.string(), "VN_CONFIG=" + (home / "cfg").string(), "VN_MEET=" + base,
                        "SSL_CERT_FILE=" + ca.ca_cert.string(), "PATH=/usr/bin:/bin"});
  // The meeting's ID and password are known only from this output line, so nothing below can run
  // without it.
  auto created = host.wait_for("created ");
  ASSERT_TRUE(created) << "no meeting to photograph";
  const std::string id = meettest::field(*created, "id"), pass = meettest::field(*created, "pass");

  auto s = shot(dir.path, {"--meetshot", id, pass, "--shotwait", "900"},
                {"VN_MEET=" + base, "SSL_CERT_FILE=" + ca.ca_cert.string()});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_TRUE(s.written);
  // Seen from the host's side, because a drawn scene such as those of --meetdemo could show the
  // same toolbar without any join.
  EXPECT_TRUE(host.wait_for("peer-join ")) << "the screenshot's meeting was joined for real\n" << s.err;
  EXPECT_TRUE(s.has("meet.tb.people")) << "the running meeting's toolbar is on the picture";
  EXPECT_FALSE(s.has("meet.prejoin.join"));
  EXPECT_FALSE(s.has("nav:meet")) << "the meeting screen fills the window";

  // Without its ID and password the option is refused before any window opens.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--meetshot"}, {"--meetshot", id},
                                       {"--meetshot", id, "--shotwait", "5"}}) {
    // In the third case --shotwait stands where the password belongs and must not be taken for it.
    auto b = shot(dir.path, bad);
    EXPECT_EQ(b.status, 1) << b.err;
    EXPECT_FALSE(b.written);
    EXPECT_NE(b.err.find("--meetshot needs"), std::string::npos) << b.err;
  }
}

TEST(ShotOptionsX11, BadValuesEndAtOnceAndWriteNothing) {
  testsupport::TempDir dir("od-shot-bad");
  // Each option comes with an unknown value and with none; "--orgtab --demo" checks that a
  // following option is not read as the value.
  const std::vector<std::vector<std::string>> cases = {
      {"--orgtab", "nope"}, {"--orgtab"}, {"--orgtab", "--demo"}, {"--view", "3:4"}, {"--view", "z60"}, {"--view"},
  };
  for (const auto& c : cases) {
    auto s = shot(dir.path, c);
    EXPECT_EQ(s.status, 1) << c[0] << " " << (c.size() > 1 ? c[1] : "") << "\n" << s.err;
    EXPECT_FALSE(s.written) << c[0];
    // The message must name the option at fault, for example "--view needs", so that an exit for
    // another reason does not pass.
    EXPECT_NE(s.err.find(c[0] + " needs"), std::string::npos) << s.err;
  }
}

}  // namespace
