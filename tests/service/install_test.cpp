// `ondara --install` as root on temporary roots: program copy, menu entries,
// uninstall entry, link handler, the service RUNNING, install.log byte for byte
// (time stamps aside); the rerun from the installed copy; the refusals; the tunnel of an
// enrolled PC started again by a reinstallation.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "platform/registry.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_table.hpp"
#include "service/logs.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/spawn_run.hpp"
#include "tests/tunnel/tunnel_processes.hpp"

namespace {

namespace svc = platform::services;
using namespace testing_relay;
using namespace std::chrono_literals;

using testsupport::Ran;
using testsupport::run;

struct Roots {
  fs::path dir = make_temp_dir("install");
  std::vector<std::unique_ptr<ScopedEnv>> env;
  Roots() {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                             fs::perms::group_read | fs::perms::group_exec);
    std::ofstream(dir / "sessions.json") << "{\"sessions\":[]}";
    for (auto [name, sub] : std::vector<std::pair<const char*, const char*>>{
             {"VN_SERVICE_ROOT", "svc"}, {"VN_REGISTRY_ROOT", "reg"}, {"ProgramData", "pd"}, {"ProgramFiles", "pf"},
             {"VN_CONFIG", "cfg"}, {"HOME", "home"}, {"PUBLIC", "public"}, {"XDG_DATA_DIRS", "share"},
             {"XDG_CONFIG_DIRS", "xdg"}, {"XDG_DATA_HOME", "home/.local/share"}, {"XDG_CONFIG_HOME", "home/.config"},
             {"OD_SYSTEMD_UNIT_DIR", "unit"}, {"OD_SESSIONS", "sessions.json"}})
      env.push_back(std::make_unique<ScopedEnv>(name, (dir / sub).c_str()));
    env.push_back(std::make_unique<ScopedEnv>("OD_SERVICE_OWNER", std::to_string(::getpid()).c_str()));
    env.push_back(std::make_unique<ScopedEnv>("VN_RELAY", "ws://127.0.0.1:9/vn/ws"));
    svc::set_root(dir / "svc");
    platform::registry::set_root(dir / "reg");
  }
  ~Roots() {
    (void)svc::stop_service("Ondara", 3s);
    svc::set_root(std::nullopt);
    platform::registry::set_root(std::nullopt);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    std::istringstream in(base::read_file(dir / "pd" / "Ondara" / "install.log").value_or(""));
    std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}Z (.*)$");
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      // The started service's tunnel job writes its own lines here, at its own pace.
      if (std::regex_match(l, m, stamp) && std::string(m[1]).starts_with("tunnel: ")) continue;
      out.push_back(std::regex_match(l, m, stamp) ? std::string(m[1]) : "BAD LINE: " + l);
    }
    return out;
  }
};

TEST(Install, WithServiceThenRerunFromTheInstalledCopy) {
  Roots r;
  std::string own = ONDARA_BUILD_DIR "/ondara";
  Ran first = run({own, "--install", "--with-service"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  fs::path installed = r.dir / "pf" / "Ondara" / "ondara";
  EXPECT_EQ(base::read_file(installed, 1u << 30).value_or("a"), base::read_file(own, 1u << 30).value_or("b"));
  auto logged = r.log_texts();
  std::string menu = (r.dir / "share" / "applications" / "Brenvik Remote.desktop").string();
  std::string desk = (r.dir / "public" / "Desktop" / "Brenvik Remote.desktop").string();
  std::vector<std::string> want = {
      "---- Ondara 0.42.60 install, args: --install --with-service",
      "OK    create folder " + (r.dir / "pf" / "Ondara").string(),
      "OK    copy program to " + installed.string(),
      "OK    start menu entry " + menu,
      "OK    desktop shortcut " + desk,
      "OK    \"Apps & Features\" entry HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ondara",
      "OK    vantora:// link registration",
      "OK    create folder " + (r.dir / "pf" / "Ondara Tunnel").string(),
      "OK    copy tunnel to " + (r.dir / "pf" / "Ondara Tunnel" / "od-tunnel").string(),
      "OK    service \"OndaraTunnel\" (NT SERVICE\\OndaraTunnel, inactive until enrolled)",
      "OK    service \"Ondara\" installed and RUNNING",
      std::string(60, '-'),
      "  ID:       (noch nicht vergeben - steht gleich im App-Fenster)",
      "  Passwort / password: im Brenvik Remote-Fenster auf diesem PC / in the Brenvik Remote window on this PC",
      std::string(60, '-'),
      // Nobody is logged in here: there is no session to open the window in.
      "window not started: no user is logged in",
      "RESULT exit code 0 (0 error(s), 0 warning(s)) - log: " + (r.dir / "pd" / "Ondara" / "install.log").string(),
  };
  EXPECT_EQ(logged, want);
  EXPECT_EQ(svc::query("Ondara")->state, svc::kRunning);
  // Set up against its own relay (VN_RELAY, no OD_TUNNEL_RELAY): both services use that relay.
  for (const char* name : {"Ondara", "OndaraTunnel"}) {
    auto d = svc::open(name);
    ASSERT_TRUE(d) << name;
    EXPECT_NE(std::find(d->env.begin(), d->env.end(), "OD_TUNNEL_RELAY=ws://127.0.0.1:9/vn/ws"), d->env.end()) << name;
  }
  using platform::registry::Hive;
  auto key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ondara";
  EXPECT_EQ(platform::registry::read_string(Hive::LocalMachine, key, "UninstallString"),
            "\"" + installed.string() + "\" --uninstall");
  EXPECT_EQ(platform::registry::read_dword(Hive::LocalMachine, key, "NoModify"), 1u);
  EXPECT_TRUE(fs::exists(r.dir / "share" / "applications" / "ondara-ondara-handler.desktop"));
  EXPECT_NE(base::read_file(r.dir / "xdg" / "mimeapps.list").value_or("").find(
                "x-scheme-handler/ondara=ondara-ondara-handler.desktop"),
            std::string::npos);

  // From the installed copy: nothing copied, the tunnel program already current, the service
  // reconfigured and running again; --no-start tries no window.
  Ran again = run({installed.string(), "--install", "--with-service", "--no-start"});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("program already runs from the install folder - no copy needed\n"), std::string::npos);
  EXPECT_NE(again.out.find((r.dir / "pf" / "Ondara Tunnel" / "od-tunnel").string() + " already current\n"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("window not started"), std::string::npos) << again.out;
  EXPECT_EQ(svc::open("Ondara")->program, installed);
}

TEST(Install, RefusalsGiveTheirExitCodes) {
  Roots r;
  std::string own = ONDARA_BUILD_DIR "/ondara";
  Ran user = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", own, "--install"});
  EXPECT_EQ(user.code, 2);
  EXPECT_NE(user.err.find("FAIL  administrator rights: "), std::string::npos) << user.err;
  EXPECT_NE(user.err.find("RESULT exit code 2 (1 error(s), 0 warning(s)) - log: "), std::string::npos) << user.err;
  Ran consent = run({own, "--install", "--consent", "maybe"});
  EXPECT_EQ(consent.code, 3);
  EXPECT_NE(consent.err.find("--consent muss ask oder unattended sein, nicht maybe"), std::string::npos);
  Ran code = run({own, "--install", "--setup", "ab.cd"});
  EXPECT_EQ(code.code, 3);
  EXPECT_NE(code.err.find("ungueltiger Setup-Code: ab.cd"), std::string::npos);
  EXPECT_FALSE(fs::exists(r.dir / "pf" / "Ondara"));
}

// A stand-in systemctl: records each call in "calls" beside it; "start" runs the unit's
// ExecStart with its Environment lines in the background, as systemd would, and notes the
// pid; "stop" ends that process.
constexpr const char* kSystemctl = R"SH(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls"
unit="$OD_SYSTEMD_UNIT_DIR/$2"
case "$1" in
  start)
    envs=$(sed -n 's/^Environment=//p' "$unit" | tr -d '"')
    exe=$(sed -n 's/^ExecStart=//p' "$unit" | tr -d '"')
    env $envs setsid "$exe" </dev/null >/dev/null 2>&1 &
    echo $! > "$dir/unit.pid" ;;
  stop)
    [ -f "$dir/unit.pid" ] && kill "$(cat "$dir/unit.pid")" 2>/dev/null; rm -f "$dir/unit.pid" ;;
esac
exit 0
)SH";

// Where systemd runs, the installation tells it of the unit, enables and starts it, and the
// service that runs is the unit's; the uninstaller stops and disables it and removes the unit.
TEST(Install, WhereSystemdRunsTheServiceIsTheUnits) {
  Roots r;
  const fs::path bin = r.dir / "bin";
  fs::create_directories(bin);
  fs::create_directories(r.dir / "run-systemd");
  std::ofstream(bin / "systemctl") << kSystemctl;
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  ScopedEnv runtime("OD_SYSTEMD_RUN_DIR", (r.dir / "run-systemd").c_str());
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ScopedEnv on_path("PATH", path.c_str());
  auto calls = [&] { return base::read_file(bin / "calls").value_or(""); };

  Ran inst = run({ONDARA_BUILD_DIR "/ondara", "--install", "--with-service", "--no-start"});
  ASSERT_EQ(inst.code, 0) << inst.out << inst.err;
  EXPECT_NE(inst.out.find("OK    service \"Ondara\" installed and RUNNING"), std::string::npos) << inst.out;
  // The tunnel's unit first (the installer's tunnel step), then the program's.
  EXPECT_EQ(calls(),
            "daemon-reload\nenable ondara-tunnel.service\ndaemon-reload\nenable ondara.service\nstart ondara.service\n");
  const fs::path unit = r.dir / "unit" / "ondara.service";
  EXPECT_TRUE(fs::exists(unit));
  EXPECT_EQ(fs::read_symlink(r.dir / "unit" / "multi-user.target.wants" / "ondara.service"), unit);
  // The running service's supervisor is the process the unit started.
  auto started = base::read_file(bin / "unit.pid");
  ASSERT_TRUE(started) << "the unit was not started";
  auto host = base::read_file(r.dir / "svc" / "Ondara.host").value_or("");
  EXPECT_EQ(host.substr(0, host.find_first_not_of("0123456789")), std::string(base::trim(*started))) << host;

  fs::remove(bin / "calls");
  Ran un = run({(r.dir / "pf" / "Ondara" / "ondara").string(), "--uninstall"});
  ASSERT_EQ(un.code, 0) << un.out << un.err;
  EXPECT_EQ(calls(),
            "stop ondara.service\ndisable ondara.service\ndaemon-reload\n"
            "stop ondara-tunnel.service\ndisable ondara-tunnel.service\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::is_symlink(r.dir / "unit" / "multi-user.target.wants" / "ondara.service"));
  EXPECT_FALSE(svc::is_installed("Ondara"));
}

// A local service that greets every connection and closes it.
struct Greeter {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  std::thread th;
  explicit Greeter(const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("the local service could not listen");
    port = ntohs(a.sin_port);
    th = std::thread([this, text] {
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ::close(c)) (void)!::write(c, text.data(), text.size());
    });
  }
  ~Greeter() {
    ::shutdown(fd, SHUT_RDWR);
    th.join();
    ::close(fd);
  }
};

// What a connection to 127.0.0.1:port reads until the far side closes (at most 5 s).
std::string read_from(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[256];
    for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  }
  ::close(s);
  return got;
}

// A PC whose tunnel is enrolled against od-relay's gateway loses its tunnel service; installing
// the program again registers the service and starts it, and the relay reaches the PC again.
TEST(Install, AnEnrolledPcsTunnelRunsAgainAfterTheInstallation) {
  Roots r;
  using tunneltest::kVnid;
  const std::string greeting = "hello from the PC\n";
  Greeter local(greeting);
  tunneltest::GatewayRelay relay(r.dir, {"127.0.0.1:0=" + kVnid + ":1"});
  auto signer = relay::Signer::load_or_create(relay.data);
  ASSERT_TRUE(signer) << signer.error().text();
  // The tunnel's account reads the relay's certificate outside the relay's private folder.
  const fs::path cert = r.dir / "relay-cert.pem";
  fs::copy_file(relay.data / "tls-cert.pem", cert);
  fs::permissions(cert, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ScopedEnv tunnel_relay("OD_TUNNEL_RELAY", ("wss://127.0.0.1:" + std::to_string(relay.api_port) + "/vn/ws").c_str());
  ScopedEnv ticket_key("VN_ORG_TICKET_KEY", signer->public_hex().c_str());
  ScopedEnv trust("SSL_CERT_FILE", cert.c_str());
  // The PC's id as the program's agent publishes it, and the deployment's gateway with its pin.
  const fs::path data = r.dir / "pd" / "Ondara Tunnel", program = r.dir / "pf" / "Ondara Tunnel" / "od-tunnel";
  fs::create_directories(r.dir / "pd" / "Ondara" / "consent");
  fs::create_directories(data);
  ASSERT_TRUE(base::write_file_atomic(r.dir / "pd" / "Ondara" / "consent" / "state.json", "{\"id\":\"" + kVnid + "\"}"));
  ASSERT_TRUE(base::write_file_atomic(data / "config.json", "{\"gateways\":[\"127.0.0.1:" + std::to_string(relay.gw_port) +
                                                               "\"],\"gateway_pins\":[\"" + relay.pin + "\"]}"));
  struct StopTunnel {
    ~StopTunnel() { (void)svc::stop_service("OndaraTunnel", 3s); }
  } stop_tunnel;
  const std::string own = ONDARA_BUILD_DIR "/ondara";
  // The lines of the tunnel step in the install log's last run.
  auto tunnel_lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : r.log_texts()) {
      if (l.starts_with("---- ")) out.clear();
      if (l.find("Ondara Tunnel") != std::string::npos || l.find("OndaraTunnel") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  const std::string folder_line = "OK    create folder " + (r.dir / "pf" / "Ondara Tunnel").string(),
                    service_line = "OK    service \"OndaraTunnel\" (NT SERVICE\\OndaraTunnel, inactive until enrolled)",
                    activated_line = "OK    service \"OndaraTunnel\" enrolled PC: automatic + start";
  auto reached = [&] { return tunneltest::poll_until([&] { return read_from(relay.exposed[0]) == greeting; }, 90s); };
  auto running = [] {
    auto st = svc::query("OndaraTunnel");
    return st && st->state == svc::kRunning;
  };
  auto audit = [&] { return base::read_file(data / "audit.log").value_or("(no audit.log)"); };

  // A fresh PC: the tunnel is written out and registered, not started.
  Ran fresh = run({own, "--install", "--no-start"});
  ASSERT_EQ(fresh.code, 0) << fresh.out << fresh.err;
  EXPECT_EQ(tunnel_lines(), (std::vector<std::string>{folder_line, "OK    copy tunnel to " + program.string(), service_line}));
  EXPECT_FALSE(running());

  // Enrolled by the administrator, switched on by the operator: the relay reaches the PC.
  tunneltest::Ran tok = tunneltest::operator_cmd(relay, {"enrol-token", "--device", kVnid, "--org", "7"}, r.dir);
  ASSERT_EQ(tok.code, 0) << tok.err;
  Ran en = run({program.string(), "enrol", std::string(base::trim(tok.out)), "--port", "1=" + std::to_string(local.port)});
  ASSERT_EQ(en.code, 0) << en.out << en.err;
  ASSERT_EQ(tunneltest::operator_cmd(relay, {"ports", "--device", kVnid, "1=" + std::to_string(local.port)}, r.dir).code, 0);
  ASSERT_EQ(tunneltest::operator_cmd(relay, {"enable", "--device", kVnid}, r.dir).code, 0);
  ASSERT_TRUE(base::write_file_atomic(data / "wake.flag", "1"));
  ASSERT_TRUE(reached()) << audit();

  // The tunnel service goes (its enrolment stays): the relay no longer reaches the PC.
  Ran gone = run({program.string(), "uninstall"});
  ASSERT_EQ(gone.code, 0) << gone.out << gone.err;
  ASSERT_TRUE(tunneltest::poll_until([&] { return read_from(relay.exposed[0]).empty(); }, 30s));

  // Installed again: the tunnel program is current, its service registered and, the PC being
  // enrolled, set to start by itself and started; the relay reaches the PC again.
  Ran again = run({own, "--install", "--no-start"});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(tunnel_lines(),
            (std::vector<std::string>{folder_line, program.string() + " already current", service_line, activated_line}));
  EXPECT_EQ(svc::open("OndaraTunnel")->start_type, svc::kStartAuto);
  EXPECT_TRUE(running());
  ASSERT_TRUE(reached()) << audit();

  // Installed once more with the tunnel running by itself: nothing to start.
  Ran third = run({own, "--install", "--no-start"});
  ASSERT_EQ(third.code, 0) << third.out << third.err;
  EXPECT_EQ(tunnel_lines(), (std::vector<std::string>{folder_line, program.string() + " already current", service_line}));
  EXPECT_TRUE(reached()) << audit();
}

TEST(InstallLog, LinesListsAndAMissingFolder) {
  setup::InstallLog log;
  log.log_path = "/nonexistent-folder-od/install.log";
  log.fail("a", "x");
  log.fail("b", "y");
  log.warn("c", "z");
  log.step("d", false, base::ok());
  EXPECT_EQ(log.errors, (std::vector<std::string>{"a: x", "b: y"}));
  EXPECT_EQ(log.warnings, (std::vector<std::string>{"c: z"}));
  EXPECT_FALSE(fs::exists("/nonexistent-folder-od"));
  for (auto [secs, want] : std::vector<std::pair<int64_t, std::string>>{{0, "1970-01-01 00:00:00Z"},
                                                                        {-5, "1970-01-01 00:00:00Z"},
                                                                        {1772348709, "2026-03-01 07:05:09Z"},
                                                                        {951782400, "2000-02-29 00:00:00Z"}})
    EXPECT_EQ(setup::utc_stamp(secs), want) << secs;
  EXPECT_EQ(setup::install_info("  ")[1], "  ID:       (noch nicht vergeben - steht gleich im App-Fenster)");
  EXPECT_EQ(setup::install_info(" 123 456 789 ")[1], "  ID:       123 456 789");
}

}  // namespace
