// --autostart as the real program.
#include <gtest/gtest.h>

#include <regex>

#include "tests/diag/ondara_run.hpp"

namespace {

using namespace diagtest;

TEST(SystemModes, AutostartSwitchesOnAndOffAndReports) {
  ondara_child::Home home;
  fs::path entry = home.dir / ".config" / "autostart" / "Ondara.desktop";
  // The home is untouched here, so this is the report before any switch was ever set: no entry and
  // nothing switched off.
  Ran report = run(home, {"--autostart"}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 60s, "report");
  ASSERT_EQ(report.code, 0) << report.err;
  EXPECT_EQ(report.out, "Autostart: aus\nEintrag: -\nDienst: nicht installiert\nAbgeschaltet: nein\n");

  Ran on = run(home, {"--autostart", "on"}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 60s, "on");
  ASSERT_EQ(on.code, 0) << on.err;
  // regex_match has to cover the whole output, so an extra or missing line fails too.
  EXPECT_TRUE(std::regex_match(on.out, std::regex("Autostart: an\nEintrag: \"" ONDARA_BUILD_DIR "/ondara\" \"--tray\"\nDienst: nicht installiert\n"
                                                  "Abgeschaltet: nein\n")))
      << on.out;
  EXPECT_TRUE(fs::exists(entry));

  // Another word only reports.
  Ran other = run(home, {"--autostart", "vielleicht"}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 60s, "other");
  // Comparing with the text of the "on" run shows that the unknown word neither switched anything
  // nor changed the report.
  EXPECT_EQ(other.out, on.out);

  Ran off = run(home, {"--autostart", "off"}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 60s, "off");
  ASSERT_EQ(off.code, 0) << off.err;
  // Unlike the first report, this one ends in "ja": an explicit off leaves a trace that a home
  // never switched on does not have.
  EXPECT_EQ(off.out, "Autostart: aus\nEintrag: -\nDienst: nicht installiert\nAbgeschaltet: ja\n");
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
