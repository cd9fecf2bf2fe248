/*
 * Runs the service's update check, its tunnel update and single turns of its loop against a
 * ServiceUpdateWorld whose hooks are lambdas over the fixture's own fields. A test sets the feed,
 * the error texts and the switches, makes its call, then reads back counters, log lines and the
 * files in a temporary directory. Downloads, process stops and restarts are faked, while tunnel
 * signatures are checked against a test key that the fixture installs for its lifetime. Time comes
 * from a manual clock, so ages and intervals can be checked to the second.
 */
#include "update/service_update.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "security/relay_keys.hpp"
#include "tests/security/signing.hpp"
#include "tests/support/env.hpp"
#include "update/download.hpp"
#include "update/updating_flag.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const testsign::Signer& maker() {
  static testsign::Signer s(33);
  return s;
}

// The literal is split because a hex escape takes in all hex digits that follow it: unsplit, the E
// of ELF would be read as part of the escape. The length 4 covers the escape byte and the three
// letters.
const std::string kTunnelBytes = std::string("\x7f" "ELF", 4) + "new tunnel";

// Signs the release and writes the same field values into the feed, so the two agree. The size of
// 99 does not fit the 3-byte package of the fixture, which works only because download and recheck
// are faked.
json program_entry(const std::string& version) {
  update::ReleaseInfo r{version, "https://h/p", std::string(64, 'a'), 99, "", ""};
  return {{"version", version}, {"url", r.url}, {"sha256", r.sha256}, {"size", r.size},
          {"sig", base::hex_encode(maker().sign(update::release_signed_message(r)))}};
}

// Hash and size are computed from the given bytes, so passing the text of the installed file
// yields a release that is already in place. The signature covers the values as they are here;
// editing a signed field afterwards gives a feed that no longer verifies.
void add_tunnel(json& f, const std::string& bytes = kTunnelBytes) {
  update::TunnelRelease t{"2.0.0", update::sha256_hex(bytes), "https://h/t", bytes.size(), ""};
  f["tunnel_version"] = t.version;
  f["tunnel_sha256"] = t.sha256;
  f["tunnel_url"] = t.url;
  f["tunnel_size"] = t.size;
  f["tunnel_sig"] = base::hex_encode(maker().sign(update::tunnel_signed_text(t)));
}

class ServiceUpdate : public ::testing::Test {
 protected:
  ServiceUpdate() {
    crypto::set_tunnel_release_key(maker().public_hex());
    setenv("ProgramData", dir.path.c_str(), 1);
    setenv("VN_CONFIG", (dir.path / "cfg").c_str(), 1);
    fs::create_directories(machine);
    fs::create_directories(dir.path / "cfg");
    fs::create_directories(dir.path / "bin");
    std::ofstream(tunnel) << "old tunnel";
    w.clock = &clock;
    w.fetch_feed = [this]() -> Result<std::string> {
      ++fetches;
      // The fetch itself costs time, which lets the loop test tell an interval counted from the
      // start of a check from one counted from its end.
      clock.advance(fetch_takes);
      if (!feed) return base::fail("offline");
      return feed->dump();
    };
    w.download_tunnel = [this](const std::string&) -> Result<std::string> { return tunnel_download; };
    w.install_tunnel_inactive = [this] {
      ++writeouts;
      return setup_service::TunnelInstallOutcome{setup_service::TunnelInstallOutcome::Kind::AlreadyInstalled, {}};
    };
    w.tunnel_program = [this] { return tunnel; };
    // Really writes the file, so tests can compare its content. The returned flag says whether the
    // tunnel service was running, and it selects between the two success texts of tunnel_update.
    w.replace_tunnel = [this](std::string_view b, const fs::path& p) -> Result<bool> {
      std::ofstream(p, std::ios::trunc) << b;
      return tunnel_was_running;
    };
    w.auto_update_enabled = [this] { return auto_on; };
    w.live_session = [this] { return live; };
    w.download = [this](const update::ReleaseInfo&) -> Result<fs::path> {
      if (!download_error.empty()) return base::fail(download_error);
      // The package is on disk before the recheck runs, so a failing recheck or replace leaves
      // something that has to be cleaned up.
      std::ofstream(package) << "pkg";
      return package;
    };
    w.recheck = [this](const update::ReleaseInfo&, const fs::path&) -> Status {
      if (!recheck_error.empty()) return base::fail(recheck_error);
      return base::ok();
    };
    w.program = [this] { return Result<fs::path>(dir.path / "bin" / "ondara"); };
    w.stop_folder_processes = [](const fs::path& folder) {
      return std::vector<std::string>{"12 (" + (folder / "ondara").string() + ")", "13 (x)"};
    };
    w.replace = [this](const fs::path&, const fs::path&) -> Status {
      if (!replace_error.empty()) return base::fail(replace_error);
      return base::ok();
    };
    w.remove = [](const fs::path& p) { fs::remove(p); };
    w.service_start_line = [] { return std::string("START"); };
    w.start_restart_command = [this](const std::string& c) { return restarts.push_back(c), Status(base::ok()); };
    w.end_other_processes = [this] { ++ended; };
    w.request_stop = [this] { ++stops; };
    w.log = [this](const std::string& l) { lines.push_back(l); };
    w.heal.clock = &clock;
    w.heal.enrolled = [this] { return ++heals, false; };
  }
  ~ServiceUpdate() override {
    crypto::set_tunnel_release_key(std::nullopt);
  }
  std::string result() { return base::read_file(machine / "update-result.txt").value_or(""); }

  testsupport::EnvGuard env_guard{"ProgramData", "VN_CONFIG"};
  testsupport::TempDir dir{"od-svcupd"};
  fs::path machine = dir.path / "Ondara", tunnel = dir.path / "od-tunnel", package = dir.path / "bin" / "pkg";
  base::ManualClock clock;  // wall 1'700'000'000
  update::ServiceUpdateWorld w;
  std::optional<json> feed;
  base::Clock::duration fetch_takes{};
  Result<std::string> tunnel_download = kTunnelBytes;
  bool tunnel_was_running = true, auto_on = true, live = false;
  std::string download_error, recheck_error, replace_error;
  int fetches = 0, writeouts = 0, ended = 0, stops = 0, heals = 0;
  std::vector<std::string> restarts, lines;
};

TEST_F(ServiceUpdate, TextsOfTheRestartAndTheAliveRule) {
  // The parts are joined by semicolons, so the second and third start run whatever the one before
  // returned: about 3, 8 and 18 s after the command begins, plus the time the starts take.
  EXPECT_EQ(update::restart_command("S"), "sleep 3; S >/dev/null 2>&1;" + std::string(42, ' ') +
                                              "sleep 5; S >/dev/null 2>&1;" + std::string(42, ' ') +
                                              "sleep 10; S >/dev/null 2>&1;");
  const int64_t now = 1'700'000'000;
  // The limit is 90 s and inclusive: 1699999910 lies exactly 90 s before now and is alive,
  // 1699999909 lies 91 s before and is not. A time ahead of the clock counts as alive, and a
  // leading plus and a trailing newline are accepted.
  struct Case {
    std::string text;
    bool alive;
  } cases[] = {{"1699999910", true}, {"1699999909", false}, {"+1699999999\n", true}, {"1700000500", true},
               {"", false},          {"-5", false},         {"12a", false}};
  for (const auto& c : cases) EXPECT_EQ(update::window_alive(c.text, now), c.alive) << c.text;
  EXPECT_TRUE(update::window_alive("5", -1));  // a clock before 1970
}

TEST_F(ServiceUpdate, ProgramUpdateReplacesRestartsAndReopensTheWindow) {
  feed = program_entry("0.43.0");
  // Minus binds tighter than the stream operator, so the file holds 1699999910, the oldest time
  // that still counts as an open window.
  std::ofstream(machine / "gui-laeuft.flag") << 1'700'000'000 - 90;
  EXPECT_TRUE(update::service_check(false, w));
  EXPECT_EQ(lines, (std::vector<std::string>{"Update 0.43.0 gefunden",
                                             "vor dem Update beendet: 12 (" + (dir.path / "bin" / "ondara").string() +
                                                 "), 13 (x)",
                                             "Update eingespielt - alle Teile starten neu",
                                             "Oberflaeche war offen - wird neu geoeffnet"}));
  EXPECT_EQ(result(), "1700000000\nok 0.43.0");
  EXPECT_EQ(*base::read_file(machine / "gui-neustart.flag"), "1700000000");
  EXPECT_EQ(restarts, std::vector<std::string>{update::restart_command("START")});
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(fs::exists(update::updating_flag()));  // the next service start removes it
  EXPECT_EQ(writeouts, 1);

  // A window last seen 91 s ago is not reopened.
  fs::remove(machine / "gui-neustart.flag");
  std::ofstream(machine / "gui-laeuft.flag", std::ios::trunc) << 1'700'000'000 - 91;
  lines.clear();
  // The same release installs a second time because the faked replace leaves the running version
  // as it was, and the updating flag left by the first run does not block it. Three lines mean
  // that only the one about the window is gone.
  EXPECT_TRUE(update::service_check(false, w));
  EXPECT_FALSE(fs::exists(machine / "gui-neustart.flag"));
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(ServiceUpdate, AFailedProgramUpdateReportsAndLeavesTheOldProgram) {
  feed = program_entry("0.43.0");
  struct Case {
    std::string download, recheck, replace, why;
    bool package_left;
  } cases[] = {
      {"Download: 404", "", "", "Download: 404", false},
      {"", "Pruefsumme falsch", "", "Pruefsumme falsch", false},
      {"", "", "Permission denied (os error 13)", "Permission denied (os error 13)", false},
  };
  for (const auto& c : cases) {
    download_error = c.download;
    recheck_error = c.recheck;
    replace_error = c.replace;
    lines.clear();
    EXPECT_FALSE(update::service_check(true, w)) << c.why;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Update fehlgeschlagen: " + c.why);
    EXPECT_EQ(result(), "1700000000\nUpdate fehlgeschlagen: " + c.why);
    // After a success the flag stays for the next service start; after a failure the check has to
    // take it away itself.
    EXPECT_FALSE(fs::exists(update::updating_flag())) << c.why;
    EXPECT_EQ(fs::exists(package), c.package_left) << c.why;
  }
  EXPECT_TRUE(restarts.empty());
  EXPECT_EQ(stops, 0);
}

TEST_F(ServiceUpdate, WhenAChecksUpdatesAndWhenItKeepsStill) {
  // Program and tunnel follow different rules. A live session holds back the program but not the
  // tunnel; with automatic updates off, an unasked check replaces neither. A check that was asked
  // for overrides both conditions.
  struct Case {
    std::string name;
    std::optional<json> feed;
    bool manual, auto_on, live;
    bool restarted, tunnel_replaced;
    std::string first_line;
  } cases[] = {
      {"offline", std::nullopt, true, true, false, false, false, ""},
      {"same version", program_entry("0.42.60"), false, true, false, false, true, "tunnel 2.0.0 installed, OndaraTunnel restarted"},
      {"automatic off", program_entry("0.43.0"), false, false, false, false, false, ""},
      {"automatic off, asked for", program_entry("0.43.0"), true, false, false, true, true, "tunnel 2.0.0 installed, OndaraTunnel restarted"},
      {"live session", program_entry("0.43.0"), false, true, true, false, true, "tunnel 2.0.0 installed, OndaraTunnel restarted"},
      {"live session, asked for", program_entry("0.43.0"), true, true, true, true, true, "tunnel 2.0.0 installed, OndaraTunnel restarted"},
  };
  for (auto& c : cases) {
    // The row before may have replaced the file, and an identical tunnel would be skipped as
    // unchanged.
    std::ofstream(tunnel, std::ios::trunc) << "old tunnel";
    if (c.feed) add_tunnel(*c.feed);
    feed = c.feed;
    auto_on = c.auto_on;
    live = c.live;
    lines.clear();
    restarts.clear();
    writeouts = 0;
    EXPECT_EQ(update::service_check(c.manual, w), c.restarted) << c.name;
    EXPECT_EQ(writeouts, 1) << c.name << ": the tunnel program is written out at every check";
    EXPECT_EQ(*base::read_file(tunnel) == kTunnelBytes, c.tunnel_replaced) << c.name;
    EXPECT_EQ(lines.empty() ? std::string() : lines[0], c.first_line) << c.name;
    if (c.name == "live session") {
      EXPECT_EQ(lines.back(), "Update 0.43.0 wartet - eine Fernsitzung laeuft");
    }
  }
}

TEST_F(ServiceUpdate, TunnelUpdateResultsAndWhichAreLogged) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string outcome;  // "!" marks an error
    bool logged;
  };
  auto with_tunnel = [](json& f) { add_tunnel(f); };
  // The edits run on an already signed entry: raising the version to 2.0.1 leaves the signature
  // made for 2.0.0. That row expects a bare exclamation mark, so its error text is not compared.
  std::vector<Case> cases = {
      {"no tunnel", [](json&) {}, "feed has no tunnel", false},
      {"unchanged", [](json& f) { add_tunnel(f, "old tunnel"); }, "tunnel unchanged - not touched", false},
      {"incomplete", [&](json& f) { with_tunnel(f); f["tunnel_size"] = 0; }, "!incomplete tunnel release in feed", true},
      {"foreign signature", [&](json& f) { with_tunnel(f); f["tunnel_version"] = "2.0.1"; }, "!", true},
      {"plain http", [&](json& f) { with_tunnel(f); f["tunnel_url"] = "http://h/t"; }, "!update URL must be https", true},
      {"installed", with_tunnel, "tunnel 2.0.0 installed, OndaraTunnel restarted", true},
  };
  for (const auto& c : cases) {
    std::ofstream(tunnel, std::ios::trunc) << "old tunnel";
    json f = program_entry("0.42.60");
    c.edit(f);
    auto r = update::tunnel_update(f.dump(), w);
    if (c.outcome.starts_with("!")) {
      ASSERT_FALSE(r) << c.name;
      if (c.outcome.size() > 1) {
        EXPECT_EQ(r.error().text(), c.outcome.substr(1)) << c.name;
      }
      EXPECT_EQ(*base::read_file(tunnel), "old tunnel") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.outcome) << c.name;
    }
    // What a check logs of it.
    feed = f;
    lines.clear();
    // The direct call above may have installed the release; without the old content the check
    // would find it unchanged and log nothing.
    std::ofstream(tunnel, std::ios::trunc) << "old tunnel";
    (void)update::service_check(true, w);
    EXPECT_EQ(!lines.empty(), c.logged) << c.name;
    if (c.logged && c.outcome.starts_with("!")) {
      EXPECT_TRUE(lines[0].starts_with("Tunnel-Update nicht eingespielt: ")) << lines[0];
    }
  }

  json f = program_entry("0.42.60");
  add_tunnel(f);
  tunnel_was_running = false;
  std::ofstream(tunnel, std::ios::trunc) << "old tunnel";
  EXPECT_EQ(*update::tunnel_update(f.dump(), w), "tunnel 2.0.0 installed (service was not running, not started)");
  std::ofstream(tunnel, std::ios::trunc) << "old tunnel";
  tunnel_download = base::fail("https://h/t: 404");
  EXPECT_EQ(update::tunnel_update(f.dump(), w).error().text(), "https://h/t: 404");
  tunnel_download = kTunnelBytes + "x";
  EXPECT_TRUE(update::tunnel_update(f.dump(), w).error().text().starts_with("tunnel size mismatch"));
  // The oversized download is still set, yet the answer is about the missing program, so that is
  // decided before the size is judged.
  fs::remove(tunnel);
  EXPECT_EQ(*update::tunnel_update(f.dump(), w), "tunnel not installed - nothing to do");
  EXPECT_EQ(update::tunnel_update("{\"version\":", w).error().text(), "feed is not valid JSON");
}

TEST_F(ServiceUpdate, TheLoopChecksAtOnceThenEveryHalfHourFromEachCheckStartAndTakesTheFlag) {
  feed = program_entry("0.42.60");
  // With a fetch of 100 s, an interval counted from the end of a check would put the second one at
  // 1900 s; counted from its start it comes at 1800 s.
  fetch_takes = 100s;
  auto next = clock.now();
  const auto start = clock.now();
  update::SelfHealState heal;
  std::vector<base::Clock::duration> check_times;
  auto turn = [&] {
    int before = fetches;
    auto at = clock.now();
    // The turn has to move the clock itself: the loop below adds no time of its own and would
    // otherwise never end.
    EXPECT_FALSE(update::service_update_turn(next, heal, w));
    if (fetches > before) check_times.push_back(at - start);
  };
  while (clock.now() - start < 1900s) turn();
  EXPECT_EQ(check_times, (std::vector<base::Clock::duration>{0s, 1800s}));

  // The window's request is seen within one turn, and it is taken.
  std::ofstream(machine / "update-now.flag") << "1";
  turn();
  EXPECT_EQ(check_times.size(), 3u);
  EXPECT_FALSE(fs::exists(machine / "update-now.flag"));

  // While the clean-up unenrols, the self-heal keeps still.
  int healed = heals;
  // Guards the comparison below: with a self-heal that never ran, an unchanged count would prove
  // nothing.
  EXPECT_GT(healed, 0);
  clock.advance(120s);
  update::tunnel_cleanup_active = true;
  turn();
  update::tunnel_cleanup_active = false;
  EXPECT_EQ(heals, healed);

  // A check that sets the restart going ends the loop.
  feed = program_entry("0.43.0");
  std::ofstream(machine / "update-now.flag") << "1";
  // The request flag makes the check due now instead of at the next half hour, and true tells the
  // caller to end its loop.
  EXPECT_TRUE(update::service_update_turn(next, heal, w));
}

}  // namespace
