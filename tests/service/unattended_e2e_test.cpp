// Unattended access set up as a new user would on an ordinary Linux PC, with real
// processes and no Windows variables. This test's mount namespace sees fresh overlays
// of /etc, /var/lib, /opt and /usr/local, an empty home for root, an empty /run/user
// and nobody logged on. od-relay with its tunnel gateway runs on loopback;
// `ondara --install --with-service --setup CODE` installs and starts the service under
// the project's supervisor, the service's agent registers the PC and the service
// redeems the code. The tunnel is then enrolled by hand (`od-tunnel enrol`) or by the
// service itself, and curl reaches a local HTTP server through the gateway. The
// uninstallers end with the machine's file lists as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_table.hpp"
#include "relay/tunnel_sign.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/loopback_ports.hpp"
#include "tests/support/readme_blocks.hpp"
#include "tests/tunnel/tunnel_processes.hpp"
#include "tests/viewer/second_display.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = platform::services;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kOndara = ONDARA_BUILD_DIR "/ondara";
const std::string kRelayProgram = ONDARA_BUILD_DIR "/relay/od-relay";
// The folders the programs may write to, as this namespace shows them. /run/user is
// private here too but not compared: a login's runtime folder (the agent's lock files)
// lives in memory and goes at logout and boot, as Windows' named objects end with their processes.
const std::vector<std::string> kWatched = {"/etc", "/var/lib", "/opt", "/usr/local", "/root"};

bool poll_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

int free_port() { return testsupport::free_loopback_port(SOCK_STREAM); }

// Every entry below the watched folders with its kind; what another process changes
// meanwhile in the machine's own lower layers is not the program's doing and rarely there.
// Root's cache folder is left out: the graphics driver (Mesa) keeps its shader cache
// there for any program that draws, and a cache may go at any time.
std::map<std::string, char> listing() {
  std::map<std::string, char> out;
  for (const auto& root : kWatched) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path() == "/root/.cache") {
        it.disable_recursion_pending();
        continue;
      }
      const auto st = it->symlink_status(ec);
      const char kind = fs::is_directory(st) ? 'd' : fs::is_symlink(st) ? 'l' : fs::is_regular_file(st) ? 'f' : 'o';
      out[it->path().string()] = kind;
    }
  }
  return out;
}

std::string differences(const std::map<std::string, char>& before, const std::map<std::string, char>& after) {
  std::string out;
  for (const auto& [p, k] : after)
    if (!before.contains(p) || before.at(p) != k) out += "  + " + p + "\n";
  for (const auto& [p, k] : before)
    if (!after.contains(p)) out += "  - " + p + "\n";
  return out;
}

std::string accounts() {
  std::string out;
  for (const char* f : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"})
    out += std::string(f) + ":\n" + base::read_file(f).value_or("(none)\n");
  return out;
}

struct Ran {
  int code = -1;
  std::string out;
};

// A program with exactly `env` as its environment (nothing of this test's own, no
// ProgramData), output into `log`; it dies with the test and is waited for up to `limit`.
Ran run_exact(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
              std::chrono::milliseconds limit = 120s) {
  pid_t pid = testsupport::fork_child();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    ::execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  Ran r;
  int status = 0;
  if (!poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    testsupport::end_child(pid);
    r.out = "did not end within the limit\n";
  } else {
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out += base::read_file(log).value_or("");
  return r;
}

// The mounts this test adds to the namespace the test main made: root's home and
// /run/user empty, /usr/local an overlay, utmp without logins.
struct FreshFolders {
  fs::path scratch;
  std::vector<std::string> mounted;
  std::string why;

  explicit FreshFolders(const fs::path& dir) : scratch(dir) { why = make(); }
  ~FreshFolders() {
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) (void)::umount2(it->c_str(), MNT_DETACH);
  }

 private:
  // Empty, or what could not be made.
  std::string make() {
    auto fail = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    if (::mount("tmpfs", "/root", "tmpfs", 0, "mode=0700") != 0) return fail("tmpfs on /root");
    mounted.push_back("/root");
    // A desktop user's home has these already (xdg-user-dirs); the uninstaller leaves them.
    for (const char* own : {"/root/Desktop", "/root/Downloads"})
      if (::mkdir(own, 0755) != 0) return fail(own);
    if (::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755") != 0) return fail("tmpfs on /run/user");
    mounted.push_back("/run/user");
    if (::mkdir("/run/user/0", 0700) != 0) return fail("/run/user/0");
    const fs::path upper = scratch / "usr-local" / "upper", work = scratch / "usr-local" / "work";
    fs::create_directories(upper);
    fs::create_directories(work);
    const std::string opts = "lowerdir=/usr/local,upperdir=" + upper.string() + ",workdir=" + work.string();
    if (::mount("overlay", "/usr/local", "overlay", 0, opts.c_str()) != 0) return fail("overlay on /usr/local");
    mounted.push_back("/usr/local");
    for (const char* utmp : {"/run/utmp", "/var/run/utmp"}) {
      struct stat sb{};
      if (::stat(utmp, &sb) != 0) continue;
      std::ofstream(scratch / "utmp").flush();
      if (::mount((scratch / "utmp").c_str(), utmp, nullptr, MS_BIND, nullptr) != 0) return fail(utmp);
      mounted.push_back(utmp);
    }
    // A fresh machine: no earlier installation shows through (only this namespace loses them).
    // --force: a tunnel of another namespace may run under the same number.
    if (::getpwnam("ondara-tunnel") && std::system("/usr/sbin/userdel --force ondara-tunnel") != 0)
      return "an earlier installation's account ondara-tunnel could not be removed";
    for (const char* old : {"/var/lib/Ondara", "/var/lib/Ondara Tunnel", "/var/lib/ondara", "/opt/Ondara",
                            "/opt/Ondara Tunnel", "/etc/systemd/system/ondara.service",
                            "/etc/systemd/system/ondara-tunnel.service"}) {
      std::error_code ec;
      fs::remove_all(old, ec);
    }
    return {};
  }
};

std::string ns_of(const char* pid) {
  std::error_code ec;
  return fs::read_symlink(std::string("/proc/") + pid + "/ns/mnt", ec).string();
}

struct UnattendedPc : ::testing::Test {
  // This process looks at the machine as the programs do: without the Windows variables.
  testsupport::EnvGuard windows_vars{"ProgramData", "ProgramFiles", "ProgramW6432"};
  testsupport::TempDir dir{"od-unattended"};
  std::optional<FreshFolders> fresh;
  std::unique_ptr<tunneltest::GatewayRelay> relay;
  std::map<std::string, char> before;
  std::string before_accounts;
  std::string api, gateway, cert, ticket_key, id;
  pid_t web = -1;
  int web_port = 0, exposed = 0;
  const std::string content = "through the gateway " + std::to_string(::getpid()) + "\n";

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "installing a service needs root";
    // The test main made this process's own mount namespace with the overlays; without it the
    // installation below would change the machine itself.
    ASSERT_NE(ns_of("self"), ns_of("1")) << "not in a private mount namespace";
    ASSERT_TRUE(std::getenv("OD_TEST_PRIVATE_MACHINE")) << "the test main did not set up the private folders";
    // The tunnel's account reads the relay's certificate from here.
    fs::permissions(dir.path, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    fresh.emplace(dir.path);
    ASSERT_TRUE(fresh->why.empty()) << fresh->why;

    const fs::path data = dir.path / "relay";
    fs::create_directories(data);
    for (const char* args : {"account add --handle ilse --email ilse@ostwerk.de --name Ilse",
                             "org add --number 7 --name Ostwerk", "member add --org 7 --handle ilse --admin",
                             "token add --handle ilse --token tok-ilse-1"}) {
      const std::string cmd = kRelayProgram + " admin --data '" + data.string() + "' " + args + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    api = "127.0.0.1:" + std::to_string(free_port());
    gateway = "127.0.0.1:" + std::to_string(free_port());
    start_relay({});
    if (HasFatalFailure()) return;
    cert = (dir.path / "relay-cert.pem").string();
    fs::copy_file(data / "tls-cert.pem", cert);
    fs::permissions(cert, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto signer = relay::Signer::load_or_create(data);
    ASSERT_TRUE(signer) << signer.error().text();
    ticket_key = signer->public_hex();
    start_web();
    before = listing();
    before_accounts = accounts();
  }
  void TearDown() override {
    if (HasFailure())
      ADD_FAILURE() << "service.log:\n" << base::read_file("/var/lib/Ondara/service.log").value_or("-")
                    << "install.log:\n" << base::read_file("/var/lib/Ondara/install.log").value_or("-")
                    << "tunnel audit.log:\n" << base::read_file("/var/lib/Ondara Tunnel/audit.log").value_or("-");
    // After a failure: the services end now (they would end with this process anyway).
    (void)svc::stop_service("Ondara", 3s);
    (void)svc::stop_service("OndaraTunnel", 3s);
    testsupport::end_child(web, 2s);
    relay.reset();
    fresh.reset();
  }

  // od-relay with its gateway on the fixed addresses; its stderr names the gateway's pin.
  void start_relay(const std::vector<std::string>& exposes) {
    relay.reset();
    relay = std::make_unique<tunneltest::GatewayRelay>(dir.path, exposes, api, gateway);
    ASSERT_EQ("127.0.0.1:" + std::to_string(relay->gw_port), gateway);
  }
  void start_web() {
    const fs::path root = dir.path / "web";
    fs::create_directories(root);
    std::ofstream(root / "hello.txt") << content;
    web_port = free_port();
    web = testsupport::exec_child({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                   std::to_string(web_port), "--directory", root.string()},
                                  tunneltest::environment(), (dir.path / "web.out").string(),
                                  (dir.path / "web.out").string());
    ASSERT_TRUE(poll_until([&] { return curl({"http://127.0.0.1:" + std::to_string(web_port) + "/hello.txt"}).out == content; },
                           20s))
        << "the local HTTP server did not start: " << base::read_file(dir.path / "web.out").value_or("");
  }

  std::string wss() const { return "wss://" + api + "/vn/ws"; }
  // A root shell of this PC as an administrator has it, pointed at the deployment's own
  // relay and its keys; nothing Windows-like.
  std::vector<std::string> shell_env() const {
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=/root",
            "USER=root",
            "LANG=C.UTF-8",
            "XDG_RUNTIME_DIR=/run/user/0",
            "VN_RELAY=" + wss(),
            "VN_UPDATE_BASE=https://" + api + "/vn",
            "OD_TUNNEL_RELAY=" + wss(),
            "VN_ORG_TICKET_KEY=" + ticket_key,
            "SSL_CERT_FILE=" + cert,
            // Everything the installation starts ends with this test.
            "OD_SERVICE_OWNER=" + std::to_string(::getpid())};
  }
  Ran curl(std::vector<std::string> args) {
    std::vector<std::string> a = {"/usr/bin/curl", "-sS", "--max-time", "20"};
    a.insert(a.end(), args.begin(), args.end());
    return run_exact(a, {"PATH=/usr/bin:/bin"}, dir.path / "curl.out", 30s);
  }
  json api_call(const std::string& path, const std::string& body = "") {
    std::vector<std::string> a = {"--cacert", cert, "-H", "Authorization: Bearer tok-ilse-1"};
    if (!body.empty()) a.insert(a.end(), {"-H", "Content-Type: application/json", "--data", body});
    a.push_back("https://" + api + "/vn/" + path);
    Ran r = curl(a);
    json j = json::parse(r.out, nullptr, false);
    return j.is_discarded() ? json{{"curl", r.out}} : j;
  }
  // The organisation's inbox once it lists a claimed code, within `limit`.
  bool wait_for_claim(json& claimed, std::chrono::milliseconds limit) {
    return poll_until(
        [&] {
          claimed = api_call("setup/inbox");
          return claimed.contains("claimed") && !claimed["claimed"].empty();
        },
        limit);
  }
  tunneltest::Ran op(std::vector<std::string> args) { return tunneltest::operator_cmd(*relay, std::move(args), dir.path); }
  std::string service_log() const { return base::read_file("/var/lib/Ondara/service.log").value_or(""); }
  // For a failure's message: every log of the two data folders and the relay's output.
  std::string all_logs() const {
    std::string out;
    for (const char* folder : {"/var/lib/Ondara", "/var/lib/Ondara Tunnel"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".log")
          out += e.path().string() + ":\n" + base::read_file(e.path()).value_or("-") + "\n";
    }
    return out + "relay:\n" + base::read_file(relay->err).value_or("-");
  }

  // Installed with the service and a code; the service's agent registers the PC and the
  // service redeems the code: the relay records the claim and the PC is the organisation's.
  void install_and_redeem() {
    json made = api_call("setup/create", R"({"password":"Kasse-1234","consent":"unattended"})");
    ASSERT_TRUE(made.contains("code")) << made.dump();
    const std::string code = made["code"];
    Ran inst = run_exact({kOndara, "--install", "--with-service", "--setup", code, "--name", "Kasse Nord"}, shell_env(),
                         dir.path / "install.out");
    ASSERT_EQ(inst.code, 0) << inst.out;
    EXPECT_NE(inst.out.find("OK    store setup job (code " + code + ")"), std::string::npos) << inst.out;
    EXPECT_NE(inst.out.find("OK    service \"Ondara\" installed and RUNNING"), std::string::npos) << inst.out;
    EXPECT_TRUE(fs::is_regular_file("/opt/Ondara/ondara"));
    struct stat sb{};
    ASSERT_EQ(::stat("/var/lib/Ondara", &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0755u);
    EXPECT_EQ(sb.st_uid, 0u);
    // What an agent's user writes (consent answers) goes to a subfolder; the agent runs as
    // root here, so the folder stays root's.
    ASSERT_EQ(::lstat("/var/lib/Ondara/consent", &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0755u);
    EXPECT_EQ(sb.st_uid, 0u);
    auto def = svc::open("Ondara");
    ASSERT_TRUE(def) << def.error().text;
    EXPECT_EQ(def->program, fs::path("/opt/Ondara/ondara"));

    // Nobody is logged on: the agent runs at the console's logon screen as root.
    ASSERT_TRUE(poll_until([&] { return service_log().find("Agent gestartet: pid ") != std::string::npos; }, 30s))
        << service_log();
    EXPECT_NE(service_log().find(" in Sitzung 1 auf Default als SYSTEM"), std::string::npos) << service_log();
    std::smatch m;
    ASSERT_TRUE(poll_until(
        [&] {
          const std::string state = base::read_file("/var/lib/Ondara/consent/state.json").value_or("");
          if (!std::regex_search(state, m, std::regex(R"re("id"\s*:\s*"([0-9]{6,12})")re"))) return false;
          id = m[1];
          return true;
        },
        60s))
        << "the agent published no PC id";

    // The service's job step runs every 5 s and redeems once the id is there: a bound, not a measurement.
    json claimed;
    ASSERT_TRUE(wait_for_claim(claimed, 20s)) << claimed.dump();
    ASSERT_EQ(claimed["claimed"].size(), 1u) << claimed.dump();
    EXPECT_EQ(claimed["claimed"][0]["id"], id);
    EXPECT_EQ(claimed["claimed"][0]["name"], "Kasse Nord");
    json devices = api_call("org/devices");
    bool listed = false;
    for (const auto& d : devices.value("devices", json::array()))
      if (d.value("vnid", "") == id && d.value("org", 0) == 7) listed = true;
    EXPECT_TRUE(listed) << devices.dump();
    ASSERT_TRUE(poll_until([&] { return !fs::exists("/var/lib/Ondara/pending-setup.json"); }, 10s));
    const std::string log = service_log();
    EXPECT_NE(log.find("setup: code redeemed as " + id + " \"Kasse Nord\" - organisation 7, consent unattended"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("redeeming the code failed"), std::string::npos) << log;
    // The service restarts the agent with the organisation's settings; what follows talks to
    // that agent, not to the one about to end.
    ASSERT_TRUE(poll_until(
        [&] {
          const std::string now = service_log();
          const size_t restarted = now.find("setup: agent restarted to load the redeemed settings");
          return restarted != std::string::npos && now.find("Agent gestartet: pid ", restarted) != std::string::npos;
        },
        20s))
        << service_log();
    EXPECT_EQ(log.find("Kasse-1234"), std::string::npos) << "the password never reaches a log";
  }

  // The deployment's gateway and the pin od-relay printed, in the setting that takes the
  // built-in value's place.
  void point_tunnel_at_gateway() {
    const fs::path config = "/var/lib/Ondara Tunnel/config.json";
    // The service's update thread writes the tunnel program out and registers its service.
    ASSERT_TRUE(poll_until([&] { return svc::is_installed("OndaraTunnel") && fs::is_directory(config.parent_path()); }, 30s))
        << "the service installed no tunnel: " << service_log();
    ASSERT_TRUE(base::write_file_atomic(config, json{{"gateways", {gateway}}, {"gateway_pins", {relay->pin}}}.dump()));
  }
  // The operator exposes port 1 of the PC on the relay: a restart with the same addresses
  // and keys, after which the PC's agent is back online.
  void expose_pc() {
    exposed = free_port();
    start_relay({"127.0.0.1:" + std::to_string(exposed) + "=" + id + ":1"});
    if (HasFatalFailure()) return;
    json devices;
    ASSERT_TRUE(poll_until(
        [&] {
          devices = api_call("org/devices");
          for (const auto& d : devices.value("devices", json::array()))
            if (d.value("vnid", "") == id && d.value("online", false)) return true;
          return false;
        },
        60s))
        << "the agent did not come back to the restarted relay: " << devices.dump();
    // The relay's switch watch looks every 2 s and tells a PC of a switch only once it has seen it.
    std::this_thread::sleep_for(3s);
  }
  // curl fetches the local server's file through the exposed listener and the gateway.
  void expect_curl_through_gateway() {
    Ran got;
    EXPECT_TRUE(poll_until(
        [&] {
          got = curl({"http://127.0.0.1:" + std::to_string(exposed) + "/hello.txt"});
          return got.code == 0 && got.out == content;
        },
        90s))
        << got.code << ": " << got.out << "\n"
        << all_logs();
  }
  // `ondara --uninstall` keeps only the data it keeps by design (ID, password, logs of
  // the machine folder, the tunnel's data folder, the user's folders); `--uninstall --all`
  // leaves the machine as it was.
  void uninstall_and_compare() {
    Ran un = run_exact({"/opt/Ondara/ondara", "--uninstall"}, shell_env(), dir.path / "uninstall.out");
    ASSERT_EQ(un.code, 0) << un.out;
    auto after = listing();
    // Kept: the machine folder, the tunnel's data, the identity's registry mirror, the
    // installing user's folder and the folder for received files.
    const std::regex kept(
        R"(/var/lib/Ondara(/.*)?|/var/lib/Ondara Tunnel(/.*)?|/var/lib/ondara(/registry(/HKLM\.json(\.lock)?)?)?|)"
        R"(/root/\.config(/vantora(/.*)?)?|/root/Downloads/Ondara)");
    std::string unexpected;
    for (const auto& [p, k] : after)
      if (!before.contains(p) && !std::regex_match(p, kept)) unexpected += "  + " + p + "\n";
    EXPECT_EQ(unexpected, "") << "left behind by --uninstall";
    EXPECT_TRUE(fs::exists("/var/lib/Ondara/identity.txt")) << "the PC's identity stays for a reinstallation";
    EXPECT_EQ(accounts(), before_accounts);
    EXPECT_FALSE(svc::is_installed("Ondara"));
    EXPECT_FALSE(svc::is_installed("OndaraTunnel"));

    Ran all = run_exact({kOndara, "--uninstall", "--all"}, shell_env(), dir.path / "uninstall-all.out");
    ASSERT_EQ(all.code, 0) << all.out;
    EXPECT_EQ(differences(before, listing()), "") << "left behind by --uninstall --all";
    EXPECT_EQ(accounts(), before_accounts);
  }

  void installed_and_exposed();
};

// Installed with the code, redeemed, exposed by the relay and pointed at its gateway: where
// both ways of enrolling start.
void UnattendedPc::installed_and_exposed() {
  install_and_redeem();
  if (HasFatalFailure()) return;
  expose_pc();
  if (HasFatalFailure()) return;
  point_tunnel_at_gateway();
}

TEST_F(UnattendedPc, InstalledWithACodeThenEnrolledByHandAndRemoved) {
  installed_and_exposed();
  if (HasFatalFailure()) return;
  tunneltest::Ran tok = op({"enrol-token", "--device", id, "--org", "7"});
  ASSERT_EQ(tok.code, 0) << tok.err;
  // The tunnel program the service wrote out, run by the administrator: enrolled, its
  // service started; the operator lets port 1 through and switches the tunnel on.
  Ran en = run_exact({"/opt/Ondara Tunnel/od-tunnel", "enrol", std::string(base::trim(tok.out)), "--port",
                      "1=" + std::to_string(web_port)},
                     shell_env(), dir.path / "enrol.out");
  ASSERT_EQ(en.code, 0) << en.out;
  EXPECT_NE(en.out.find("relay accepted: PC " + id + " organisation 7"), std::string::npos) << en.out;
  ASSERT_EQ(op({"ports", "--device", id, "1=" + std::to_string(web_port)}).code, 0);
  ASSERT_EQ(op({"enable", "--device", id}).code, 0);
  expect_curl_through_gateway();
  if (HasFatalFailure()) return;
  uninstall_and_compare();
}

TEST_F(UnattendedPc, InstalledWithACodeThenEnrolledByTheServiceAndRemoved) {
  installed_and_exposed();
  if (HasFatalFailure()) return;
  // The operator switches the tunnel on for the organisation's PC; the relay asks the PC to
  // check, and the service enrols and starts the tunnel by itself.
  ASSERT_EQ(op({"enable", "--device", id, "--org", "7"}).code, 0);
  tunneltest::Ran ports = op({"ports", "--device", id, "1=" + std::to_string(web_port)});
  ASSERT_EQ(ports.code, 0) << ports.out << ports.err;
  ASSERT_TRUE(poll_until(
      [&] { return service_log().find("OK    tunnel enrolled, OndaraTunnel automatic + running") != std::string::npos; },
      120s))
      << all_logs();
  expect_curl_through_gateway();
  if (HasFatalFailure()) return;
  uninstall_and_compare();
}

// A user is logged on at the console: the service starts the agent as that user and first
// hands the consent subfolder to it; only that user (and root) can write there, the
// machine folder itself stays root's. The uninstaller takes the folder along.
TEST_F(UnattendedPc, TheSessionUsersAgentGetsTheConsentFolder) {
  const passwd* pw = ::getpwnam("nobody");
  ASSERT_TRUE(pw) << "the machine has no user nobody";
  const uid_t user = pw->pw_uid;
  const char* display = std::getenv("DISPLAY");
  const fs::path sessions = dir.path / "sessions.json";
  std::ofstream(sessions) << R"({"console":1,"sessions":[{"id":1,"user":"nobody","active":true,"connect_time":5,)"
                          << R"("display":")" << (display ? display : ":0") << R"("}]})";
  // The user's runtime folder, as the login made it.
  const fs::path runtime = "/run/user/" + std::to_string(user);
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), user, pw->pw_gid), 0);
  std::vector<std::string> env = shell_env();
  env.push_back("OD_SESSIONS=" + sessions.string());
  Ran inst = run_exact({kOndara, "--install", "--with-service"}, env, dir.path / "install.out");
  ASSERT_EQ(inst.code, 0) << inst.out;
  ASSERT_TRUE(poll_until([&] { return service_log().find(" als Benutzer") != std::string::npos; }, 30s))
      << service_log();
  EXPECT_NE(service_log().find("Agent gestartet: pid "), std::string::npos) << service_log();
  EXPECT_EQ(service_log().find("consent folder:"), std::string::npos) << service_log();
  struct stat sb{};
  ASSERT_EQ(::lstat("/var/lib/Ondara/consent", &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_uid, user);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat("/var/lib/Ondara", &sb), 0);
  EXPECT_EQ(sb.st_uid, 0u);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  // What the user's processes may write, checked by a process of that user.
  auto writable_by_user = [&](const char* folder) {
    return run_exact({"/usr/bin/setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(pw->pw_gid),
                      "--clear-groups", "/usr/bin/test", "-w", folder},
                     {"PATH=/usr/bin:/bin"}, dir.path / "probe.out", 10s)
               .code == 0;
  };
  EXPECT_TRUE(writable_by_user("/var/lib/Ondara/consent"));
  EXPECT_FALSE(writable_by_user("/var/lib/Ondara"));

  Ran all = run_exact({"/opt/Ondara/ondara", "--uninstall", "--all"}, shell_env(), dir.path / "uninstall-all.out");
  ASSERT_EQ(all.code, 0) << all.out;
  EXPECT_EQ(differences(before, listing()), "") << "left behind by --uninstall --all";
  EXPECT_EQ(accounts(), before_accounts);
}

// A desktop user of this PC: an account with a home of its own, its runtime folder and its
// X display, as a login makes them. The account goes with the test; so does every process
// that runs as it (the service's agent among them).
struct DesktopUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::unique_ptr<testsupport::SecondDisplay> display;
  std::string why;

  DesktopUser(const std::string& n, const fs::path& homes, const char* size) : name(n) {
    const std::string add = "/usr/sbin/useradd --create-home --home-dir '" + (homes / n).string() +
                            "' --shell /bin/sh " + n + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) {
      why = "useradd " + n + " failed";
      return;
    }
    const passwd* pw = ::getpwnam(n.c_str());
    if (!pw) {
      why = "no account " + n + " after useradd";
      return;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    const std::string runtime = "/run/user/" + std::to_string(uid);
    if (::mkdir(runtime.c_str(), 0700) != 0 || ::chown(runtime.c_str(), uid, gid) != 0) {
      why = "runtime folder of " + n + ": " + std::strerror(errno);
      return;
    }
    try {
      display = std::make_unique<testsupport::SecondDisplay>(size);
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  ~DesktopUser() {
    end_processes();
    display.reset();
    if (uid) (void)!std::system(("/usr/sbin/userdel --force --remove " + name + " >/dev/null 2>&1").c_str());
  }
  std::vector<pid_t> processes() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      struct stat sb{};
      if (pid.find_first_not_of("0123456789") != std::string::npos || ::stat(e.path().c_str(), &sb) != 0) continue;
      if (uid && sb.st_uid == uid) out.push_back(pid_t(std::stol(pid)));
    }
    return out;
  }
  void end_processes() const {
    for (int round = 0; round < 20; ++round) {
      auto left = processes();
      if (left.empty()) return;
      for (pid_t p : left) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
  }
  // Whether this user's own shell could read `file` (without the service's group).
  bool can_read(const fs::path& file) const {
    const std::string cmd = "/usr/bin/setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                            " --clear-groups /usr/bin/test -r '" + file.string() + "'";
    return std::system(cmd.c_str()) == 0;
  }
};

// Every entry of the machine folder with its owner, group and mode: "path user:group 0NNN".
std::map<std::string, std::string> machine_rights_listing() {
  std::map<std::string, std::string> out;
  auto name_of = [](uid_t u) {
    const passwd* pw = ::getpwuid(u);
    return pw ? std::string(pw->pw_name) : std::to_string(u);
  };
  auto group_of = [](gid_t g) {
    const group* gr = ::getgrgid(g);
    return gr ? std::string(gr->gr_name) : std::to_string(g);
  };
  std::error_code ec;
  const fs::path root = "/var/lib/Ondara";
  struct stat sb{};
  if (::lstat(root.c_str(), &sb) != 0) return out;
  auto add = [&](const fs::path& p, const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    out[p.string()] = name_of(st.st_uid) + ":" + group_of(st.st_gid) + " " + mode;
  };
  add(root, sb);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (::lstat(it->path().c_str(), &sb) == 0) add(it->path(), sb);
  return out;
}

std::string listing_text(const std::map<std::string, std::string>& l) {
  std::string out;
  for (const auto& [p, r] : l) out += "  " + p + " " + r + "\n";
  return out;
}

// A user logged in at the console while the PC is set up, logging out and in again, and a
// second user after: the agent serves each user's screen under the PC's one ID and password,
// and reads the machine's secrets that no user can read.
TEST_F(UnattendedPc, ALoggedInUsersPcIsSetUpAndStaysOneDeviceAcrossLogins) {
  const fs::path homes = dir.path / "homes";
  fs::create_directories(homes);
  DesktopUser ilka("odilka", homes, "1000x700x24");
  ASSERT_TRUE(ilka.why.empty()) << ilka.why;
  DesktopUser jonas("odjonas", homes, "900x600x24");
  ASSERT_TRUE(jonas.why.empty()) << jonas.why;

  // The login table the service reads; each login is a new session.
  const fs::path sessions = dir.path / "sessions.json";
  auto log_in = [&](const DesktopUser* u, uint32_t session) {
    json table = {{"console", u ? session : 1}, {"sessions", json::array()}};
    if (u)
      table["sessions"].push_back({{"id", session}, {"user", u->name}, {"active", true}, {"connect_time", session},
                                   {"display", u->display->name()}});
    ASSERT_TRUE(base::write_file_atomic(sessions, table.dump()));
  };
  log_in(&ilka, 2);
  std::vector<std::string> env = shell_env();
  env.push_back("OD_SESSIONS=" + sessions.string());

  // The machine's secrets, and who may read them besides root.
  const std::set<std::string> program_secrets = {"password.txt", "protect-machine.key"};
  auto check_rights = [&](const char* stage, const std::string& program_secret = "root:ondara 0640") {
    auto l = machine_rights_listing();
    SCOPED_TRACE(std::string(stage) + ":\n" + listing_text(l));
    if (l.empty()) return;
    EXPECT_EQ(l["/var/lib/Ondara"], "root:root 0755");
    // Which PC this is, every program of every user reads (as on Windows); it is no secret.
    EXPECT_EQ(l["/var/lib/Ondara/identity.txt"], "root:root 0644");
    for (const auto& [p, rights] : l) {
      const std::string name = fs::path(p).filename().string();
      if (program_secrets.contains(name)) EXPECT_EQ(rights, program_secret) << p;
      if (name == "pending-setup.json") EXPECT_EQ(rights, "root:root 0600") << p;
      if (program_secrets.contains(name) || name == "pending-setup.json" || name == "passwords.json") {
        EXPECT_FALSE(ilka.can_read(p)) << p;
        EXPECT_FALSE(jonas.can_read(p)) << p;
      }
    }
  };

  json made = api_call("setup/create", R"({"password":"Kasse-1234","consent":"unattended"})");
  ASSERT_TRUE(made.contains("code")) << made.dump();
  const std::string code = made["code"];
  Ran inst = run_exact({kOndara, "--install", "--with-service", "--setup", code, "--name", "Kasse Nord", "--no-start"},
                       env, dir.path / "install.out");
  ASSERT_EQ(inst.code, 0) << inst.out;
  const auto installed_at = std::chrono::steady_clock::now();
  check_rights("after the installation");
  ASSERT_TRUE(fs::exists("/var/lib/Ondara/pending-setup.json"));

  // The agent runs as the logged-in user, and redeems while the user stays logged in.
  json claimed;
  ASSERT_TRUE(wait_for_claim(claimed, 10s)) << claimed.dump() << "\n" << service_log();
  EXPECT_LE(std::chrono::steady_clock::now() - installed_at, 11s);
  EXPECT_NE(service_log().find(" in Sitzung 2 auf Default als Benutzer"), std::string::npos) << service_log();
  id = claimed["claimed"][0].value("id", "");
  ASSERT_FALSE(id.empty()) << claimed.dump();
  ASSERT_TRUE(poll_until([&] { return !fs::exists("/var/lib/Ondara/pending-setup.json"); }, 10s));
  check_rights("after the redeem");

  // The organisation lists the PC online, once; a viewer with the set-up password gets the
  // screen of the user logged in now, without a prompt.
  auto one_device_online = [&] {
    json devices;
    bool ok = poll_until(
        [&] {
          devices = api_call("org/devices");
          int mine = 0, online = 0;
          for (const auto& d : devices.value("devices", json::array())) {
            mine += d.value("org", 0) == 7;
            online += d.value("vnid", "") == id && d.value("online", false);
          }
          return mine == 1 && online == 1;
        },
        60s);
    EXPECT_TRUE(ok) << devices.dump();
  };
  const fs::path viewer_cfg = dir.path / "viewer";
  fs::create_directories(viewer_cfg);
  auto sees = [&](const std::string& password, const std::string& picture) {
    std::string got;
    for (int attempt = 0; attempt < 3 && got.find(picture) == std::string::npos; ++attempt) {
      const fs::path out = dir.path / "viewer.out";
      pid_t v = testsupport::exec_child({kOndara, "--connect", id, password},
                                        {"PATH=/usr/bin:/bin", "HOME=" + viewer_cfg.string(),
                                         "VN_CONFIG=" + viewer_cfg.string(), "VN_RELAY=" + wss(), "SSL_CERT_FILE=" + cert,
                                         "LANG=C.UTF-8"},
                                        out.string(), out.string());
      poll_until([&] { return base::read_file(out).value_or("").find(picture) != std::string::npos; }, 30s);
      testsupport::end_child(v, 2s);
      got = base::read_file(out).value_or("");
    }
    EXPECT_NE(got.find(picture), std::string::npos) << got << "\n" << service_log();
  };
  one_device_online();
  sees("Kasse-1234", "Bild 1000x700");

  // The user logs out: the agent goes to the logon screen; logs in again: back as the user.
  log_in(nullptr, 0);
  ASSERT_TRUE(poll_until([&] { return service_log().find("als SYSTEM") != std::string::npos; }, 20s)) << service_log();
  // The service's agent started in that session as its user.
  auto agent_as_user_in = [&](uint32_t session) {
    const std::string line = " in Sitzung " + std::to_string(session) + " auf Default als Benutzer";
    return poll_until([&] { return service_log().find(line) != std::string::npos; }, 20s);
  };
  log_in(&ilka, 3);
  ASSERT_TRUE(agent_as_user_in(3)) << service_log();
  one_device_online();
  sees("Kasse-1234", "Bild 1000x700");

  // A second user after the first: the same PC, the same password, that user's screen.
  log_in(nullptr, 0);
  ilka.end_processes();
  log_in(&jonas, 4);
  ASSERT_TRUE(agent_as_user_in(4)) << service_log();
  one_device_online();
  sees("Kasse-1234", "Bild 900x600");
  std::smatch m;
  const std::string state = base::read_file("/var/lib/Ondara/consent/state.json").value_or("");
  ASSERT_TRUE(std::regex_search(state, m, std::regex(R"re("id"\s*:\s*"([0-9]{6,12})")re"))) << state;
  EXPECT_EQ(m[1], id);

  // The password changed from the settings page (its elevated command).
  const fs::path pw_file = dir.path / "new-password.txt";
  std::ofstream(pw_file) << "Kasse-5678";
  Ran changed = run_exact({"/opt/Ondara/ondara", "--new-password", pw_file.string()}, env, dir.path / "newpw.out");
  ASSERT_EQ(changed.code, 0) << changed.out;
  check_rights("after the password change");

  // The agent processes hold what their users may not read.
  for (pid_t p : jonas.processes())
    EXPECT_FALSE(jonas.can_read("/proc/" + std::to_string(p) + "/environ")) << "process " << p;

  log_in(nullptr, 0);
  jonas.end_processes();
  Ran un = run_exact({"/opt/Ondara/ondara", "--uninstall"}, shell_env(), dir.path / "uninstall.out");
  ASSERT_EQ(un.code, 0) << un.out;
  // The service's group goes with the service: the secrets are root's alone.
  check_rights("after --uninstall", "root:root 0600");
  EXPECT_FALSE(::getgrnam("ondara")) << "the service's group goes with the service";
  Ran all = run_exact({kOndara, "--uninstall", "--all"}, shell_env(), dir.path / "uninstall-all.out");
  ASSERT_EQ(all.code, 0) << all.out;
}

// After the installation the window opens in the logged-in user's session: the agent the
// service starts there takes the installer's marker and starts the program as that user.
TEST_F(UnattendedPc, TheWindowOpensInTheLoggedInUsersSessionAfterTheInstallation) {
  const fs::path homes = dir.path / "homes";
  fs::create_directories(homes);
  DesktopUser mia("odmia", homes, "800x600x24");
  ASSERT_TRUE(mia.why.empty()) << mia.why;
  const fs::path sessions = dir.path / "sessions.json";
  ASSERT_TRUE(base::write_file_atomic(
      sessions, json{{"console", 2},
                     {"sessions", {{{"id", 2}, {"user", mia.name}, {"active", true}, {"display", mia.display->name()}}}}}
                    .dump()));
  std::vector<std::string> env = shell_env();
  env.push_back("OD_SESSIONS=" + sessions.string());
  Ran inst = run_exact({kOndara, "--install", "--with-service"}, env, dir.path / "install.out");
  ASSERT_EQ(inst.code, 0) << inst.out;
  EXPECT_NE(inst.out.find("\nwindow opened by the service agent (user session)\n"), std::string::npos) << inst.out;
  EXPECT_FALSE(fs::exists("/var/lib/Ondara/consent/open-after-install.flag"));
  // The window on that user's display.
  Ran tree;
  EXPECT_TRUE(poll_until(
      [&] {
        tree = run_exact({"/usr/bin/xwininfo", "-root", "-tree", "-display", mia.display->name()}, {"PATH=/usr/bin:/bin"},
                         dir.path / "xwininfo.out", 10s);
        return tree.out.find("\"Brenvik Remote") != std::string::npos;
      },
      30s))
      << tree.out;
  mia.end_processes();
  Ran all = run_exact({"/opt/Ondara/ondara", "--uninstall", "--all"}, shell_env(), dir.path / "uninstall-all.out");
  ASSERT_EQ(all.code, 0) << all.out;
}

// README.md's unattended section, run as written by root on this fresh machine against
// od-relay started as scripts/run.sh starts it: the code is redeemed and the organisation
// lists the PC online under the name given. Only the relay's ports are this test's own.
TEST_F(UnattendedPc, TheReadmesUnattendedSetUpRunsAsWritten) {
  auto readme = base::read_file(ONDARA_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme);
  auto block = testsupport::readme_block(*readme, "## Unattended access on a Linux PC");
  ASSERT_FALSE(block.commands.empty()) << "no commands in the README's section";
  const fs::path home = dir.path / "admin";
  const fs::path data = home / ".local" / "share" / "ondara" / "relay";
  fs::create_directories(data);
  fs::create_symlink(ONDARA_BUILD_DIR, home / "build");
  const std::string port = std::to_string(free_port()), gw_port = std::to_string(free_port());
  pid_t readme_relay = testsupport::start_relay_as_run_sh(data, port, gw_port);
  ASSERT_GT(readme_relay, 0) << base::read_file(data / "od-relay.out").value_or("");
  const fs::path file = home / "unattended.sh";
  std::ofstream(file) << testsupport::readme_script(block.commands, home.string(), port, gw_port);
  // An administrator's root shell; the service it installs ends with this test.
  Ran ran = run_exact({"/bin/sh", file.string()},
                      {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home.string(),
                       "USER=root", "LANG=C.UTF-8", "OD_SERVICE_OWNER=" + std::to_string(::getpid())},
                      dir.path / "readme.out");
  EXPECT_EQ(testsupport::exit_lines(ran.out), std::vector<std::string>(block.commands.size(), "[exit 0]")) << ran.out;
  // The lines the README shows after the installation (up to the log's path, which is this machine's).
  for (const auto& c : block.comments)
    EXPECT_NE(ran.out.find(c.substr(0, c.find(" - log: "))), std::string::npos) << c << "\n" << ran.out;
  // "Within a few seconds the service redeems the code: the organisation lists the PC online."
  const std::string cacert = (data / "tls-cert.pem").string();
  json devices;
  const bool listed = poll_until(
      [&] {
        Ran got = curl({"--cacert", cacert, "-H", "Authorization: Bearer tok-ilse-1",
                        "https://127.0.0.1:" + port + "/vn/org/devices"});
        devices = json::parse(got.out, nullptr, false);
        if (!devices.is_object()) return false;
        for (const auto& d : devices.value("devices", json::array()))
          if (d.value("name", "") == "Kasse Nord" && d.value("online", false) && d.value("org", 0) == 7) return true;
        return false;
      },
      30s);
  EXPECT_TRUE(listed) << devices.dump() << "\n" << service_log();
  Ran all = run_exact({"/opt/Ondara/ondara", "--uninstall", "--all"}, shell_env(), dir.path / "uninstall-all.out");
  EXPECT_EQ(all.code, 0) << all.out;
  EXPECT_EQ(differences(before, listing()), "") << "left behind by --uninstall --all";
  testsupport::end_child(readme_relay, 2s);
}

}  // namespace
