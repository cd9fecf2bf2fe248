// `ondara --install-service`, the service under its supervisor with a
// one-session fixture on the Xvfb display, its agent against od-relay, the
// failure action after a SIGKILL, the console start and the removal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/files.hpp"
#include "host/published.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_table.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/spawn_run.hpp"

namespace {

namespace svc = platform::services;
using namespace testing_relay;
using namespace std::chrono_literals;

using testsupport::Ran;
using testsupport::run;

const std::string kOndara = ONDARA_BUILD_DIR "/ondara";

struct Roots {
  fs::path dir = make_temp_dir("svc-proc");
  std::vector<std::unique_ptr<ScopedEnv>> env;
  Roots(const std::string& relay) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                             fs::perms::group_read | fs::perms::group_exec);
    for (const char* d : {"svc", "reg", "pd", "pf", "cfg", "home"}) fs::create_directories(dir / d);
    const char* display = std::getenv("DISPLAY");
    std::ofstream(dir / "sessions.json") << "{\"console\":1,\"sessions\":[{\"id\":1,\"user\":\"root\",\"active\":true,"
                                          << "\"connect_time\":5,\"display\":\"" << (display ? display : ":0")
                                          << "\"}]}";
    set("VN_SERVICE_ROOT", dir / "svc");
    set("VN_REGISTRY_ROOT", dir / "reg");
    set("ProgramData", dir / "pd");
    // The service writes the tunnel program out beside its install folder: inside the test's folder.
    set("ProgramFiles", dir / "pf");
    set("VN_CONFIG", dir / "cfg");
    set("HOME", dir / "home");
    set("OD_SESSIONS", dir / "sessions.json");
    set("OD_SYSTEMD_UNIT_DIR", dir / "unit");
    set("OD_SERVICE_OWNER", std::to_string(::getpid()));
    env.push_back(std::make_unique<ScopedEnv>("VN_RELAY", relay.c_str()));
    env.push_back(std::make_unique<ScopedEnv>("VN_ALLOW_INSECURE_RELAY", "1"));
    env.push_back(std::make_unique<ScopedEnv>("VN_PASSWORD", "svc pw 4"));
    svc::set_root(dir / "svc");
  }
  void set(const char* name, const fs::path& p) { env.push_back(std::make_unique<ScopedEnv>(name, p.c_str())); }
  ~Roots() {
    (void)svc::stop_service("Ondara", 3s);
    for (pid_t p : agents()) ::kill(p, SIGKILL);
    svc::set_root(std::nullopt);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string log() const { return base::read_file(dir / "cfg" / "service.log").value_or(""); }
  // The messages of service.log without their time stamps, without the update thread's and the
  // tunnel job's reports.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::regex line("^[0-9]+ (.*)$");
    std::istringstream in(log());
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_match(l, m, line)) {
        const std::string text = m[1];
        // The update thread's tunnel write-out and the tunnel job log at their own pace.
        if (!text.starts_with("warning: tunnel not installed") && !text.starts_with("tunnel"))
          out.push_back(text);
      } else {
        out.push_back("BAD LINE: " + l);
      }
    }
    return out;
  }
  std::vector<pid_t> agents() const {
    std::vector<pid_t> out;
    std::regex start("Agent gestartet: pid ([0-9]+) ");
    for (const auto& m : messages()) {
      std::smatch s;
      if (std::regex_search(m, s, start)) out.push_back(std::stoi(s[1]));
    }
    return out;
  }
  bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return f();
  }
};

std::vector<std::string> cmdline(pid_t pid) {
  std::vector<std::string> out;
  std::string text = base::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  for (size_t p = 0; p < text.size();) {
    size_t z = text.find('\0', p);
    if (z == std::string::npos) z = text.size();
    out.push_back(text.substr(p, z - p));
    p = z + 1;
  }
  return out;
}

TEST(ServiceProcess, InstallRunAgentRestartAndRemove) {
  RelayProcess relay({"--insecure"});
  Roots r(relay.ws_url());
  Ran inst = run({kOndara, "--install-service"});
  ASSERT_EQ(inst.code, 0) << inst.err;
  EXPECT_EQ(inst.out, "Dienst installiert und gestartet.\n");
  auto st = svc::wait_for_state("Ondara", svc::kRunning, 20s);
  ASSERT_TRUE(st && st->state == svc::kRunning);
  auto def = svc::open("Ondara");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->args, std::vector<std::string>{"--service"});
  EXPECT_EQ(def->start_type, svc::kStartAuto);
  EXPECT_EQ(def->display_name, "Brenvik Remote Fernwartung");
  EXPECT_EQ(def->failure_actions, (svc::FailureActions{3600, {5000, 10000, 30000}}));

  // The agent: in session 1 as the session's user, with the agent command line.
  ASSERT_TRUE(r.wait_for([&] { return !r.agents().empty(); }, 10s)) << r.log();
  auto t_first = std::chrono::steady_clock::now();
  pid_t agent = r.agents()[0];
  EXPECT_EQ(cmdline(agent), (std::vector<std::string>{kOndara, "--tray", "--agent"}));
  auto m = r.messages();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[0], "Dienst startet");
  EXPECT_EQ(m[1], "Sitzungswahl: console (user logged on) -> Sitzung 1 (Konsole Some(1), aktive Benutzersitzungen [(1, "
                  "\"root\")])");
  EXPECT_EQ(m[2], "Agent gestartet: pid " + std::to_string(agent) + " in Sitzung 1 auf Default als Benutzer");
  // It registers with the relay and publishes state.json.
  EXPECT_TRUE(r.wait_for(
      [] {
        auto p = hostside::Published::load();
        return p && !p->id.empty();
      },
      15s));

  // A killed agent comes back, but not sooner than 3 s after its start.
  ::kill(agent, SIGKILL);
  ASSERT_TRUE(r.wait_for([&] { return r.agents().size() >= 2; }, 10s)) << r.log();
  EXPECT_GE(std::chrono::steady_clock::now() - t_first, 2900ms);

  // A SIGKILLed service is restarted by its first failure action (5 s).
  pid_t service_pid = svc::query("Ondara")->pid;
  ASSERT_GT(service_pid, 0);
  ::kill(service_pid, SIGKILL);
  ASSERT_TRUE(r.wait_for([&] { return svc::query("Ondara")->state == svc::kStopped; }, 3s));
  EXPECT_EQ(svc::query("Ondara")->win32_exit, svc::kErrProcessAborted);
  ASSERT_TRUE(r.wait_for(
      [&] {
        auto q = svc::query("Ondara");
        return q && q->state == svc::kRunning && q->pid != service_pid;
      },
      10s));

  // From a console --service only logs that it cannot reach the controller.
  Ran console = run({kOndara, "--service"});
  EXPECT_EQ(console.code, 1);
  EXPECT_TRUE(r.wait_for(
      [&] {
        return r.log().find(" Dienst konnte nicht starten: The service process could not connect to the service "
                            "controller. (os error 1063)\n") != std::string::npos;
      },
      1s));

  // Without root the command asks for elevation; where there is none to ask, nothing changes.
  Ran user = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "PATH=" + r.dir.string(),
                  kOndara, "--uninstall-service"});
  EXPECT_EQ(user.code, 0);
  EXPECT_EQ(user.out, "Administrator-Rechte anfordern...\nFAIL: Administrator-Rechte wurden abgelehnt\n");
  EXPECT_TRUE(svc::is_installed("Ondara"));

  // Removal: stop (the agent ends with the service), delete, autostart back.
  Ran un = run({kOndara, "--uninstall-service"});
  ASSERT_EQ(un.code, 0) << un.err;
  EXPECT_EQ(un.out, "Dienst gestoppt und entfernt.\n");
  EXPECT_FALSE(svc::is_installed("Ondara"));
  m = r.messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], "Dienst beendet");
  EXPECT_EQ(m.back(), "Autostart wieder eingeschaltet");
  for (pid_t p : r.agents()) EXPECT_TRUE(::kill(p, 0) != 0 || cmdline(p).empty()) << p;
  EXPECT_TRUE(fs::exists(r.dir / "home" / ".config" / "autostart" / "Ondara.desktop"));
  Ran again = run({kOndara, "--uninstall-service"});
  EXPECT_EQ(again.code, 1);
  const std::string fail = "FAIL: The specified service does not exist as an installed service. (os error 1060)\n";
  EXPECT_EQ(again.out, fail);
  EXPECT_EQ(again.err, fail);
}

// A service that is slow to stop is still removed by --uninstall-service (its deletion
// completes when it stops); an installation right after waits for that and then installs
// and starts it anew, rather than report a service that then goes.
TEST(ServiceProcess, AnInstallationRightAfterARemovalWaitsForTheOldServiceToGo) {
  RelayProcess relay({"--insecure"});
  Roots r(relay.ws_url());
  // Nobody is logged in: no agent, which would meet the other case's agent of the same user.
  std::ofstream(r.dir / "sessions.json") << "{\"sessions\":[]}";
  ASSERT_EQ(run({kOndara, "--install-service"}).code, 0);
  auto st = svc::wait_for_state("Ondara", svc::kRunning, 20s);
  ASSERT_TRUE(st && st->state == svc::kRunning && st->pid > 0);
  const pid_t old = st->pid;
  // The service hangs for a while: the stop it is sent waits.
  ASSERT_EQ(::kill(old, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{old};
  Ran un = run({kOndara, "--uninstall-service"});
  ASSERT_EQ(un.code, 0) << un.err;
  EXPECT_EQ(un.out, "Dienst gestoppt und entfernt.\n");
  ASSERT_TRUE(svc::is_installed("Ondara"));  // marked, not gone: it has not stopped

  std::thread later([old] {
    std::this_thread::sleep_for(2s);
    ::kill(old, SIGCONT);
  });
  Ran inst = run({kOndara, "--install-service"});
  later.join();
  ASSERT_EQ(inst.code, 0) << inst.out << inst.err;
  EXPECT_EQ(inst.out, "Dienst installiert und gestartet.\n");
  auto again = svc::wait_for_state("Ondara", svc::kRunning, 20s);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->state, svc::kRunning);
  EXPECT_NE(again->pid, old);
  // It stays: the old one's deletion did not take the new one with it.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(svc::is_installed("Ondara"));
  EXPECT_EQ(svc::query("Ondara")->state, svc::kRunning);
}

}  // namespace
