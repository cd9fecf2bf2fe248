#include "update/version_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

update::ReleaseInfo rel(std::string version, std::string url = "https://x/p") {
  update::ReleaseInfo r;
  r.version = std::move(version);
  r.url = std::move(url);
  return r;
}

// Counts installs; the session ends after `busy_minutes` sleeps.
struct Loop {
  int sleeps = 0, installs = 0, busy_minutes = 0;
  bool service = false, automatic = true, install_fails = true;
  update::UpdateState state;

  update::CheckWorld world(Result<update::ReleaseInfo> answer) {
    update::CheckWorld w;
    w.fetch = [answer] { return answer; };
    w.sleep = [this](std::chrono::seconds d) {
      EXPECT_EQ(d.count(), 60);
      ++sleeps;
    };
    auto& i = w.install;
    i.service_installed = [this] { return service; };
    i.program_dir_writable = [] { return true; };
    i.idle = [this] { return sleeps >= busy_minutes; };
    i.download = [this](const update::ReleaseInfo&) -> Result<fs::path> {
      ++installs;
      return base::fail("Download: kaputt");
    };
    return w;
  }
};

TEST(VersionCheck, BackgroundRoundOffersAndRetriesEachMinute) {
  {
    // A session for 5 minutes: installed at the first idle minute, not again after it failed.
    Loop l;
    l.busy_minutes = 5;
    update::background_check_round(l.state, l.world(rel("0.43.0")));
    EXPECT_EQ(l.sleeps, 30);
    EXPECT_EQ(l.installs, 1);
    EXPECT_EQ(l.state.status.get(), "Update fehlgeschlagen: Download: kaputt");
    ASSERT_TRUE(l.state.offered.get());
  }
  {
    // Automatic updates off: offered, never downloaded, the text kept current.
    Loop l;
    l.state.auto_update = false;
    update::background_check_round(l.state, l.world(rel("0.43.0")));
    EXPECT_EQ(l.installs, 0);
    EXPECT_EQ(l.state.status.get(), "Update 0.43.0 verfuegbar (dieser Stand: 0.42.60)");
  }
  {
    // With the service nothing is downloaded.
    Loop l;
    l.service = true;
    update::background_check_round(l.state, l.world(rel("0.43.0")));
    EXPECT_EQ(l.installs, 0);
    EXPECT_EQ(l.state.status.get(),
              "Update 0.43.0 spielt der Dienst ein – ohne Admin-Abfrage (dieser Stand: 0.42.60)");
  }
  {
    // Nothing newer, or no url: an earlier offer goes.
    for (auto r : {rel("0.42.60"), rel("0.50.0", "")}) {
      Loop l;
      l.state.offered.set(rel("0.43.0"));
      update::background_check_round(l.state, l.world(r));
      EXPECT_FALSE(l.state.offered.get());
      EXPECT_EQ(l.state.status.get(), "Aktuell (v0.42.60)");
      EXPECT_EQ(l.installs, 0);
    }
  }
  {
    // A failed check keeps the offer; a release a manual check stored meanwhile is the one tried.
    Loop l;
    l.busy_minutes = 3;
    l.state.offered.set(rel("0.44.0"));
    update::background_check_round(l.state, l.world(base::fail("https://r/ru/darerad: Verbindung abgelehnt")));
    EXPECT_EQ(l.installs, 1);
    ASSERT_TRUE(l.state.offered.get());
    EXPECT_EQ(l.state.offered.get()->version, "0.44.0");
  }
}

TEST(VersionCheck, ManualCheckReportsAndNeverInstalls) {
  update::UpdateState s;
  update::check_now(s, [] { return Result<update::ReleaseInfo>(base::fail("https://r/ru/darerad: Zeitueberschreitung")); });
  EXPECT_EQ(s.status.get(), "Suche fehlgeschlagen: https://r/ru/darerad: Zeitueberschreitung");
  update::check_now(s, [] { return Result<update::ReleaseInfo>(rel("0.43.0")); });
  EXPECT_EQ(s.status.get(), "Neue Version: 0.43.0");
  ASSERT_TRUE(s.offered.get());
  update::check_now(s, [] { return Result<update::ReleaseInfo>(rel("0.42.60")); });
  EXPECT_EQ(s.status.get(), "Aktuell (v0.42.60)");
  ASSERT_TRUE(s.offered.get());  // an offer stays
  EXPECT_EQ(s.offered.get()->version, "0.43.0");
}

}  // namespace
