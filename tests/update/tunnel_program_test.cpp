/*
 * Exercises the life of the tunnel program on disk and as a service: writing it out, running its
 * commands, checking and swapping a package, healing a broken service and removing the enrolment.
 * Commands run as real shell scripts in temporary folders, while service control, clock and logs
 * are fakes that count calls. The expected texts are compared literally, so rewording a message in
 * the code breaks a test here.
 */
#include "update/blob/tunnel_blob.hpp"
#include "update/tunnel_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.hpp"
#include "tests/support/env.hpp"
#include "update/download.hpp"
#include "update/tunnel_self_heal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using setup_service::SvcState;

// The unnamed stream is closed at the end of its statement, so the script is complete on disk
// before it is made executable and run. A stream still open for writing could make the start fail
// with "text file busy".
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(TunnelProgram, TextsAndPlaces) {
  // Each line is trimmed, blank ones are dropped and the rest joined with " | "; output of nothing
  // but white space gives an empty text.
  EXPECT_EQ(setup_service::output_summary("  first \r\n\n second  \n"), "first | second");
  EXPECT_EQ(setup_service::output_summary(" \n \r\n"), "");
  EXPECT_EQ(setup_service::debug_text(SvcState{true, false}), "SvcState { auto: true, running: false }");
  EXPECT_EQ(setup_service::debug_text(std::optional<SvcState>()), "None");
  EXPECT_EQ(setup_service::debug_text(std::optional<SvcState>(SvcState{false, true})),
            "Some(SvcState { auto: false, running: true })");
  testsupport::EnvGuard env{"ProgramData"};
  // An empty variable adds no leading slash: the result is then a relative path.
  setenv("ProgramData", "", 1);
  EXPECT_EQ(setup_service::tunnel_data_dir(), fs::path("Ondara Tunnel"));
  setenv("ProgramData", "/srv/pd", 1);
  EXPECT_EQ(setup_service::tunnel_data_dir(), fs::path("/srv/pd/Ondara Tunnel"));
  EXPECT_EQ(setup_service::tunnel_exe_path().filename(), "od-tunnel");
  EXPECT_EQ(setup_service::tunnel_exe_path().parent_path().filename(), "Ondara Tunnel");
  // The carried program is an ELF file of some size.
  auto image = setup_service::tunnel_image();
  // Must stop the test when it fails, because the next check reads the first four bytes.
  ASSERT_GT(image.size(), 1000u);
  // The literal is split because E is a hex digit: "\x7fELF" in one piece would be read as the
  // escape \x7fE.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()), 4), std::string("\x7f" "ELF", 4));
}

TEST(TunnelProgram, CommandsTheirOutputExitCodesAndTheTimeLimit) {
  testsupport::TempDir dir{"od-tuncmd"};
  // A non-zero exit is still a result at this level, with both output streams in one text. The
  // callers below turn it into an error.
  auto run = setup_service::run_tunnel_command(script(dir.path, "t", "echo out-$1; echo err >&2; exit 4"), {"x"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_EQ(run->output, "out-x\nerr\n");

  // On failure the output is condensed to one line behind the exit code; on success, as with
  // script b, it comes back raw, with its line end.
  auto activate = setup_service::activate_tunnel(script(dir.path, "a", "printf '  first \\n\\n second  \\n'; exit 1"));
  ASSERT_FALSE(activate);
  EXPECT_EQ(activate.error().text(), "exit Some(1): first | second");
  auto active = setup_service::activate_tunnel(script(dir.path, "b", "echo \"activated $1\""));
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, "activated activate\n");

  // Registration reports only standard error.
  auto reg = setup_service::install_tunnel_service(script(dir.path, "i", "echo ignored; echo '  no rights ' >&2; exit 2"));
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().text(), "exit Some(2): no rights");

  auto start = std::chrono::steady_clock::now();
  // With exec the sleep takes the place of the shell, so ending the started process ends the sleep
  // too and leaves no child holding the output open. The 20 s bound is well above the 1 s limit
  // but below the 30 s sleep, so waiting for the script to end by itself would fail the test.
  auto hung = setup_service::run_tunnel_command(script(dir.path, "h", "exec sleep 30"), {"enrol"}, 1s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "od-tunnel enrol did not finish within 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // A program that cannot be started is an error that begins with its path, not an exit code.
  auto missing = setup_service::run_tunnel_command(dir.path / "none", {"activate"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with((dir.path / "none").string() + ": ")) << missing.error().text();
}

TEST(TunnelProgram, WriteOutRegistersAndNeverLeavesAHalfProgram) {
  testsupport::TempDir dir{"od-tunout"};
  const fs::path program = dir.path / "Ondara Tunnel" / "od-tunnel";
  const std::string image_text = std::string("\x7f" "ELF", 4) + "tunnel";
  std::span<const unsigned char> image(reinterpret_cast<const unsigned char*>(image_text.data()), image_text.size());
  using Kind = setup_service::TunnelInstallOutcome::Kind;
  bool registered = false;
  int registrations = 0;
  Status answer = base::ok();
  // Counts the call, then returns whatever `answer` holds at that moment. Both are captured by
  // reference, so the test switches between refusal and success without building a new callback.
  auto reg = [&](const fs::path&) { return ++registrations, answer; };
  auto is_reg = [&] { return registered; };

  // When registration is refused, the freshly written program has to go again, and so does its
  // .new file.
  answer = base::fail("exit Some(1): denied");
  auto failed = setup_service::install_tunnel_inactive(image, program, is_reg, reg);
  EXPECT_EQ(failed.kind, Kind::Failed);
  EXPECT_EQ(failed.text, "register OndaraTunnel: exit Some(1): denied");
  EXPECT_FALSE(fs::exists(program));
  EXPECT_FALSE(fs::exists(dir.path / "Ondara Tunnel" / "od-tunnel.new"));

  answer = base::ok();
  auto fresh = setup_service::install_tunnel_inactive(image, program, is_reg, reg);
  EXPECT_EQ(fresh.kind, Kind::Installed);
  EXPECT_EQ(fresh.text, "tunnel installed inactive (bundled), OndaraTunnel registered, not started");
  EXPECT_EQ(*base::read_file(program), image_text);
  struct stat st{};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);

  // A file already in place is kept as it is, even though its content differs from the image; only
  // the registration is made up for.
  std::ofstream(program) << "an older tunnel";
  auto existing = setup_service::install_tunnel_inactive(image, program, is_reg, reg);
  EXPECT_EQ(existing.text, "tunnel installed inactive (existing file), OndaraTunnel registered, not started");
  EXPECT_EQ(*base::read_file(program), "an older tunnel");

  // Once the service is registered the callback is not called again, so the count stays at 3: the
  // refused, the fresh and the existing-file run.
  registered = true;
  EXPECT_EQ(setup_service::install_tunnel_inactive(image, program, is_reg, reg).kind, Kind::AlreadyInstalled);
  EXPECT_EQ(registrations, 3);
}

TEST(TunnelProgram, PackageCheckOrder) {
  const std::string good = std::string("\x7f" "ELF", 4) + "tunnel-bytes";
  update::TunnelRelease r{"2.0.0", update::sha256_hex(good), "https://x/t", good.size(), ""};
  // The checks run in the order file type, size, checksum, and the first that fails gives the
  // text. The good package has 16 bytes: cut to 15 it has a wrong checksum too but reports the
  // size, while swapping the last byte keeps 16 and so reaches the checksum.
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {good, ""},
      {"MZ" + good, "tunnel package is not a Windows program"},  // not ELF, and the size is wrong too
      {"", "tunnel package is not a Windows program"},
      {good.substr(0, good.size() - 1),
       "tunnel size mismatch (" + std::to_string(good.size() - 1) + " instead of " + std::to_string(good.size()) + ")"},
      {good.substr(0, good.size() - 1) + "X", "tunnel checksum wrong"},
  };
  for (const auto& c : cases) {
    auto st = setup_service::check_tunnel_package(r, c.bytes);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << c.bytes;
  }
}

// Stands in for the service manager. The callbacks from control() hold a pointer to this object,
// so it has to outlive the ServiceControl and must not be moved; in return a test can change the
// fields or read the counters at any time.
struct FakeService {
  bool running = false;
  // `start_works_at` is the number of the first start call that succeeds: with 3, two calls fail
  // and the third brings the service up.
  int stops = 0, starts = 0, start_works_at = 1;  // 0: never
  int stop_takes = 0;                             // polls until it is down
  std::vector<std::chrono::milliseconds> sleeps;
  setup_service::ServiceControl control() {
    setup_service::ServiceControl sc;
    sc.running = [this] {
      // After the stop it goes down once `stop_takes` more polls have seen it running.
      if (stops > 0 && starts == 0 && running) {
        if (stop_takes > 0) --stop_takes;
        else running = false;
      }
      return running;
    };
    sc.stop = [this] { ++stops; };
    sc.start = [this]() -> Status {
      ++starts;
      if (start_works_at != 0 && starts >= start_works_at) {
        running = true;
        return base::ok();
      }
      return base::fail("1056");
    };
    sc.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    return sc;
  }
};

TEST(TunnelProgram, ReplacementRestartsOnlyARunningService) {
  testsupport::TempDir dir{"od-tunrep"};
  const fs::path program = dir.path / "od-tunnel";
  std::ofstream(program) << "old";

  FakeService stopped;
  // A service that was down is left down: the file is swapped without a stop or start, and the
  // result false says that nothing was restarted.
  auto r = setup_service::replace_tunnel_exe("new one", program, stopped.control());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(*base::read_file(program), "new one");
  EXPECT_EQ(stopped.stops + stopped.starts, 0);
  EXPECT_FALSE(fs::exists(dir.path / "od-tunnel.new"));

  FakeService live;
  live.running = true;
  live.start_works_at = 3;
  live.stop_takes = 2;
  r = setup_service::replace_tunnel_exe("newer", program, live.control());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(live.stops, 1);
  EXPECT_EQ(live.starts, 3);
  // Two polls still see it running, each followed by 500 ms; the third sees it down. Starts one
  // and two then fail, each followed by 2 s, and the third works.
  EXPECT_EQ(live.sleeps, (std::vector<std::chrono::milliseconds>{500ms, 500ms, 2s, 2s}));

  FakeService dead;
  dead.running = true;
  // No start ever works, so the code gives up after three.
  dead.start_works_at = 0;
  r = setup_service::replace_tunnel_exe("newest", program, dead.control());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "OndaraTunnel did not start again");
  EXPECT_EQ(dead.starts, 3);
  EXPECT_EQ(*base::read_file(program), "newest");  // the new file stays
}

TEST(TunnelProgram, DeletingEnrolmentFiles) {
  testsupport::TempDir dir{"od-tundel"};
  // The list comes in with device.key already on it, as from an earlier pass. Names are added to
  // it without duplicates, and files that do not exist are neither listed nor logged.
  std::vector<std::string> deleted{"device.key"}, logged;
  auto log = [&](const std::string& l) { logged.push_back(l); };
  setup_service::delete_tunnel_files(dir.path, deleted, log);
  EXPECT_EQ(deleted, std::vector<std::string>{"device.key"});
  EXPECT_TRUE(logged.empty());

  for (const char* n : {"config.json", "device.key", "gateway-auth.json.tmp", "audit.log"}) std::ofstream(dir.path / n) << "x";
  // A directory with something inside cannot be removed like a file, not even by root, so this
  // deletion fails whoever runs the test.
  fs::create_directories(dir.path / "allow.json" / "inside");
  setup_service::delete_tunnel_files(dir.path, deleted, log);
  // device.key was deleted again in this pass but keeps its single, first place. audit.log is not
  // among the names to delete.
  EXPECT_EQ(deleted, (std::vector<std::string>{"device.key", "config.json", "gateway-auth.json.tmp"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("WARN  tunnel cleanup: " + (dir.path / "allow.json").string() + " not deleted: "))
      << logged[0];
  EXPECT_TRUE(fs::exists(dir.path / "audit.log"));
}

// Time moves only through the manual clock, and `s` carries the last check, the last attempt and
// the reported texts from call to call. The steps therefore build on each other: adding or moving
// one shifts all later counts.
TEST(TunnelSelfHeal, ChecksAMinuteApartAndActivatesTenMinutesApart) {
  base::ManualClock clock;
  bool enrolled = true;
  std::optional<SvcState> state = SvcState{true, true};
  int queries = 0, activations = 0;
  Result<std::string> outcome = std::string("started\n  ok\n");
  std::vector<std::string> service_log, install_log;
  update::SelfHealWorld w;
  w.clock = &clock;
  w.enrolled = [&] { return enrolled; };
  w.service_state = [&] { return ++queries, state; };
  w.activate = [&] { return ++activations, outcome; };
  w.service_log = [&](const std::string& l) { service_log.push_back(l); };
  w.install_log = [&](const std::string& l) { install_log.push_back(l); };
  update::SelfHealState s;

  // The very first call checks at once, which makes the one query counted below.
  update::tunnel_self_heal(s, w);  // healthy from the start: nothing
  EXPECT_TRUE(service_log.empty());

  state = SvcState{false, true};
  clock.advance(59s);
  update::tunnel_self_heal(s, w);  // within the minute: not even a query
  EXPECT_EQ(queries, 1);
  clock.advance(1s);
  update::tunnel_self_heal(s, w);
  EXPECT_EQ(activations, 1);
  ASSERT_EQ(service_log.size(), 1u);
  EXPECT_EQ(service_log[0], "tunnel self-heal: PC is enrolled but OndaraTunnel was start type DEMAND - activated: started | ok");

  // Still broken, now failing: retried only after 10 minutes; the same text reaches the install log once.
  state = SvcState{false, false};
  outcome = base::fail("exit Some(1): no");
  // The activation came at 60 s. Nine more minutes lead to 600 s, only 540 s after it, so the
  // checks find the fault but do not act; the minute after the loop completes the 600 s.
  for (int i = 0; i < 9; ++i) {
    clock.advance(60s);
    update::tunnel_self_heal(s, w);
  }
  EXPECT_EQ(activations, 1);
  clock.advance(60s);
  update::tunnel_self_heal(s, w);
  clock.advance(600s);
  update::tunnel_self_heal(s, w);
  EXPECT_EQ(activations, 3);
  ASSERT_EQ(service_log.size(), 3u);
  EXPECT_TRUE(service_log[1].starts_with("WARN  tunnel self-heal: PC is enrolled but OndaraTunnel is start type DEMAND "
                                         "and stopped - activation failed: exit Some(1): no (next try in 10 min; "))
      << service_log[1];
  EXPECT_EQ(service_log[1], service_log[2]);
  // One line for the success and one for the two equal failures; the service log has all three.
  EXPECT_EQ(install_log.size(), 2u);

  // Recovery is reported once, to both logs, and the next healthy check adds nothing.
  state = SvcState{true, true};
  clock.advance(60s);
  update::tunnel_self_heal(s, w);
  EXPECT_EQ(service_log.back(), "tunnel self-heal: OndaraTunnel automatic and running again");
  clock.advance(60s);
  update::tunnel_self_heal(s, w);
  EXPECT_EQ(service_log.size(), 4u);
  EXPECT_EQ(install_log.size(), 3u);

  // Not enrolled: the service is not even asked; "automatic but stopped" is a problem too.
  enrolled = false;
  int before = queries;
  clock.advance(60s);
  update::tunnel_self_heal(s, w);
  EXPECT_EQ(queries, before);
  enrolled = true;
  // This attempt comes only 240 s after the last one, so the ten-minute wait does not outlast the
  // healthy and unenrolled spell in between. Empty output leaves nothing behind the colon.
  state = SvcState{true, false};
  outcome = std::string("");
  clock.advance(60s);
  update::tunnel_self_heal(s, w);
  EXPECT_EQ(service_log.back(), "tunnel self-heal: PC is enrolled but OndaraTunnel was automatic but stopped - activated: ");
}

}  // namespace

#include "update/tunnel_cleanup.hpp"

namespace {

// Neither a failing switch to manual start nor a service that will not stop makes the removal
// fail: the result still lists all deleted files, and the trouble appears only as a WARN line in
// both logs.
TEST(TunnelCleanup, FilesGoTheServiceGoesToDemandAndItsFailureOnlyWarns) {
  testsupport::TempDir dir{"od-tunclean"};
  std::vector<std::string> service_log, install_log;
  auto slog = [&](const std::string& l) { service_log.push_back(l); };
  auto ilog = [&](const std::string& l) { install_log.push_back(l); };
  struct Case {
    std::string name;
    bool demand_ok, stops;
    std::string warn;  // the step's text inside the WARN line, empty for none
  } cases[] = {
      {"clean", true, true, ""},
      {"not registered", false, true, "sc config OndaraTunnel start= demand: The specified service does not exist"},
      {"keeps running", true, false, "OndaraTunnel set to manual start, but still running after 15 s"},
  };
  for (const auto& c : cases) {
    // The previous case deleted these files, so each one needs them anew.
    for (const char* n : {"config.json", "device.key", "device.crt", "allow.json"}) std::ofstream(dir.path / n) << "x";
    service_log.clear();
    install_log.clear();
    FakeService svc;
    svc.running = true;
    // 1000 polls are far more than the wait allows, so this service counts as never stopping.
    svc.stop_takes = c.stops ? 1 : 1000;
    auto sc = svc.control();
    int demand_calls = 0;
    sc.set_demand_start = [&]() -> Status {
      ++demand_calls;
      if (c.demand_ok) return base::ok();
      return base::fail("sc config OndaraTunnel start= demand: The specified service does not exist");
    };
    auto r = setup_service::unenrol_tunnel(dir.path, sc, slog, ilog);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, (std::vector<std::string>{"config.json", "device.key", "device.crt", "allow.json"})) << c.name;
    // The flag has to be down again after the warning cases as well as the clean one.
    EXPECT_FALSE(update::tunnel_cleanup_active.load());
    EXPECT_EQ(demand_calls, 1);
    if (c.warn.empty()) {
      EXPECT_TRUE(service_log.empty()) << c.name;
    } else {
      const std::string line = "WARN  tunnel cleanup: OndaraTunnel: " + c.warn +
                               " - the enrolment is removed, OndaraTunnel exits at its next start";
      EXPECT_EQ(service_log, std::vector<std::string>{line}) << c.name;
      EXPECT_EQ(install_log, service_log) << c.name;
    }
    if (c.name == "keeps running") {
      // 30 sleeps of 500 ms make up the 15 s named in the warning.
      EXPECT_EQ(svc.sleeps.size(), 30u);
    }
  }
  // Run again on a clean folder: nothing deleted, nothing logged.
  FakeService idle;
  auto sc = idle.control();
  sc.set_demand_start = [] { return Status(base::ok()); };
  service_log.clear();
  auto again = setup_service::unenrol_tunnel(dir.path, sc, slog, ilog);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(service_log.empty());
}

}  // namespace
