// The real `ondara --service` under its supervisor keeps itself and the tunnel
// program current from od-relay's signed feed (TLS): a tunnel entry replaces
// od-tunnel only when signed with the release key; a requested program update
// waits for nothing, a periodic one for a live session, a bad package leaves a
// failure, and a good one replaces the program file and restarts every part.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "host/published.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_table.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/security/signing.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/update/supervisor.hpp"
#include "update/download.hpp"
#include "update/service_request.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace svc = platform::services;
using namespace std::chrono_literals;

const std::string kOndara = ONDARA_BUILD_DIR "/ondara";
const std::string kTunnel = ONDARA_BUILD_DIR "/tunnel/service/od-tunnel";

std::string seed_hex() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "2a";
  return s + "\n";
}

std::string bytes_of(const fs::path& p) { return base::read_file(p, 256u << 20).value_or(""); }

std::string unix_now_text() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

struct ServiceUpdateProcess : ::testing::Test {
  testsupport::EnvGuard env{"VN_SERVICE_ROOT", "OD_SERVICE_OWNER", "VN_CONFIG", "ProgramData", "ProgramFiles",
                            "VN_REGISTRY_ROOT", "HOME"};
  testsupport::TempDir root{"od-svcupd"}, certs{"od-svcupd-ca"};
  testing_relay::TestCa ca{certs.path};
  fs::path svc_root = root.path / "svc", pd = root.path / "pd", pf = root.path / "pf", cfg = root.path / "cfg",
           home = root.path / "home", reg = root.path / "reg", offered = root.path / "offered",
           relay_data = root.path / "relay";
  fs::path machine = pd / "Ondara", program = pf / "Ondara" / "ondara", tunnel = pf / "Ondara Tunnel" / "od-tunnel";
  std::unique_ptr<testing_relay::RelayProcess> relay;
  bool stop_in_teardown = true;  // not for a service in a PID namespace: its pids mean nothing here

  void SetUp() override {
    for (const auto& d : {svc_root, machine, pf / "Ondara", cfg, home, reg, offered, relay_data}) fs::create_directories(d);
    base::WriteOptions owner_only;
    owner_only.mode = fs::perms::owner_read | fs::perms::owner_write;
    ASSERT_TRUE(base::write_file_atomic(relay_data / "release.key", seed_hex(), owner_only));
    relay = std::make_unique<testing_relay::RelayProcess>(
        std::vector<std::string>{"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--releases",
                                 offered.string()},
        relay_data);
    setenv("VN_SERVICE_ROOT", svc_root.c_str(), 1);
    setenv("VN_CONFIG", cfg.c_str(), 1);
    setenv("ProgramData", pd.c_str(), 1);
    setenv("ProgramFiles", pf.c_str(), 1);
    setenv("VN_REGISTRY_ROOT", reg.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    svc::set_root(svc_root);
    fs::copy_file(kOndara, program);
    fs::permissions(program, fs::perms::owner_all);
  }
  void TearDown() override {
    if (stop_in_teardown) (void)svc::stop_service("Ondara", 5s);
    svc::set_root(std::nullopt);
  }
  void offer(const std::string& manifest) { std::ofstream(offered / "manifest.json") << manifest; }
  std::string log() const { return base::read_file(cfg / "service.log").value_or(""); }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    return testsupport::wait_for([&] { return log().find(text) != std::string::npos; }, limit);
  }
  std::vector<std::string> definition_env(const std::string& release_key, bool owned) const {
    std::vector<std::string> e = {"VN_CONFIG=" + cfg.string(),
                                  "HOME=" + home.string(),
                                  "VN_REGISTRY_ROOT=" + reg.string(),
                                  "VN_SERVICE_ROOT=" + svc_root.string(),
                                  "VN_RELAY=" + relay->ws_url(),
                                  "VN_UPDATE_BASE=" + relay->http_base(),
                                  "SSL_CERT_FILE=" + ca.ca_cert.string(),
                                  "VN_TUNNEL_RELEASE_KEY=" + release_key,
                                  "ProgramData=" + pd.string(),
                                  "ProgramFiles=" + pf.string(),
                                  "OD_SESSIONS=" + (root.path / "sessions.json").string(),
                                  "VN_RECORD_FILE=" + (root.path / "record.txt").string()};
    if (owned) e.push_back("OD_SERVICE_OWNER=" + std::to_string(getpid()));
    return e;
  }
  void define(const std::vector<std::string>& env_lines) {
    std::ofstream(root.path / "sessions.json") << R"({"console":null,"sessions":[]})";
    const auto def = updatetest::ondara_service(program, env_lines);
    if (svc::is_installed("Ondara")) ASSERT_TRUE(svc::change_config("Ondara", def));
    else ASSERT_TRUE(svc::create("Ondara", def));
  }
};

TEST_F(ServiceUpdateProcess, ATunnelEntryReplacesTheTunnelProgramOnlyWhenSigned) {
  const std::string package = bytes_of("/bin/true");
  ASSERT_FALSE(package.empty());
  { std::ofstream(offered / "tunnel-pkg", std::ios::binary) << package; }
  offer(R"({"tunnel_version":"2.0.0","tunnel_file":"tunnel-pkg"})");
  setenv("OD_SERVICE_OWNER", std::to_string(getpid()).c_str(), 1);

  // Signed with another key: the service writes its own tunnel program out and leaves it.
  define(definition_env(testsign::Signer(0x33).public_hex(), true));
  ASSERT_TRUE(updatetest::start_supervisor(program, "Ondara"));
  ASSERT_TRUE(wait_log("Tunnel-Update nicht eingespielt: ")) << log();
  EXPECT_EQ(bytes_of(tunnel), bytes_of(kTunnel)) << "the carried tunnel program stays";
  ASSERT_TRUE(svc::stop_service("Ondara", 10s));

  // Signed with the release key: replaced at the service's first check.
  define(definition_env(testsign::Signer(0x2a).public_hex(), true));
  ASSERT_TRUE(updatetest::start_supervisor(program, "Ondara"));
  ASSERT_TRUE(wait_log("tunnel 2.0.0 installed (service was not running, not started)")) << log();
  EXPECT_EQ(bytes_of(tunnel), package);
}

TEST_F(ServiceUpdateProcess, ARequestedUpdateReplacesTheProgramAndRestartsEveryPart) {
  // The service ends every ondara process on the machine after an update: it runs in a
  // PID namespace of its own, with its supervisor from the program folder as installed.
  stop_in_teardown = false;
  const std::string package = bytes_of(RECORD_ARGS_PROGRAM);
  ASSERT_FALSE(package.empty());
  { std::ofstream(offered / "ondara-pkg", std::ios::binary) << package; }
  { std::ofstream(offered / "not-a-program") << "just text, no program"; }
  offer(R"({"version":"99.0.0","file":"not-a-program"})");
  define(definition_env(testsign::Signer(0x2a).public_hex(), false));
  // Another program of the folder, which the update ends.
  fs::copy_file("/bin/sleep", pf / "Ondara" / "helper");
  // A live remote session: the periodic check at the service's start waits.
  hostside::Published live;
  live.id = "123456789";
  live.password = "pw";
  live.at = uint64_t(std::stoull(unix_now_text()));
  live.remote = true;
  ASSERT_TRUE(hostside::write_published(live));

  const std::string script = "'" + (pf / "Ondara" / "helper").string() + "' 600 & h=$!; OD_SERVICE_SUPERVISOR=Ondara '" +
                             program.string() + "'; wait $h; echo $? > '" + (root.path / "helper-ended").string() +
                             "'; sleep 120";
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  pid_t ns = testsupport::exec_child({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh",
                                      "-c", script},
                                     environment, (root.path / "ns.out").string(), (root.path / "ns.err").string());
  struct EndNamespace {
    pid_t& pid;
    ~EndNamespace() { testsupport::end_child(pid, 2s); }
  } end_ns{ns};

  ASSERT_TRUE(wait_log("Update 99.0.0 wartet - eine Fernsitzung laeuft")) << log() << bytes_of(root.path / "ns.err");
  EXPECT_EQ(log().find("Update 99.0.0 gefunden"), std::string::npos);

  // Asked for from the window: applied despite the session, but the package is refused.
  ASSERT_TRUE(base::write_file_atomic(machine / "update-now.flag", "1"));
  ASSERT_TRUE(wait_log("Update fehlgeschlagen: ", 30s)) << log();
  EXPECT_NE(log().find("Update 99.0.0 gefunden"), std::string::npos) << log();
  EXPECT_TRUE(testsupport::wait_for([&] { return !fs::exists(cfg / "updating.flag"); }, 10s));
  EXPECT_NE(bytes_of(machine / "update-result.txt").find("Update fehlgeschlagen: "), std::string::npos);
  EXPECT_EQ(bytes_of(program), bytes_of(kOndara)) << "the program file stays";
  EXPECT_FALSE(fs::exists(root.path / "helper-ended"));

  // A good package, the window open: replaced, every part restarted, the window's waiter told.
  offer(R"({"version":"99.0.0","file":"ondara-pkg"})");
  ASSERT_TRUE(base::write_file_atomic(machine / "gui-laeuft.flag", unix_now_text()));
  const std::string previous = bytes_of(machine / "update-result.txt");
  ASSERT_TRUE(base::write_file_atomic(machine / "update-now.flag", "1"));
  update::UpdateState waiter;
  std::thread wait([&] { update::wait_for_service_result(previous, waiter, *base::system_clock()); });
  ASSERT_TRUE(wait_log("Update eingespielt - alle Teile starten neu", 60s)) << log();
  wait.join();
  EXPECT_EQ(waiter.status.get(), "Update 99.0.0 eingespielt - Brenvik Remote startet neu");
  EXPECT_NE(bytes_of(machine / "update-result.txt").find("ok 99.0.0"), std::string::npos);
  EXPECT_EQ(bytes_of(program), package);
  EXPECT_TRUE(fs::exists(machine / "gui-neustart.flag"));
  EXPECT_TRUE(wait_log("Oberflaeche war offen - wird neu geoeffnet", 5s)) << log();
  EXPECT_NE(log().find("vor dem Update beendet: "), std::string::npos) << log();
  EXPECT_NE(log().find("/Ondara/helper)"), std::string::npos) << log();
  EXPECT_TRUE(testsupport::wait_for([&] { return fs::exists(root.path / "helper-ended"); }, 10s));
  // The service starts again from the new program file, as its own supervisor.
  ASSERT_TRUE(testsupport::wait_for([&] { return fs::exists(root.path / "record.txt"); }, 30s)) << log();
  const std::string seen = bytes_of(root.path / "record.txt");
  EXPECT_NE(seen.find("arg " + program.string() + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("env OD_SERVICE_SUPERVISOR=Ondara\n"), std::string::npos) << seen;
}

}  // namespace
