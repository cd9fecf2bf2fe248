// The service enrols this PC's tunnel by itself: a registered headless host, the
// real `ondara --service` under its supervisor, od-relay over TLS with its tunnel
// gateway, and the od-tunnel program that the service writes out of itself. The
// operator switches the tunnel on, the relay pushes a check, the service takes a
// token from the pending query and runs od-tunnel; removing the device takes the
// enrolment back at the next check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <regex>

#include "base/files.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_table.hpp"
#include "tests/support/child_process.hpp"
#include "tests/tunnel/tunnel_processes.hpp"
#include "tests/update/supervisor.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = platform::services;
using namespace std::chrono_literals;

const std::string kOndara = ONDARA_BUILD_DIR "/ondara";

struct AutoEnrolService : ::testing::Test {
  testsupport::EnvGuard env{"VN_SERVICE_ROOT", "OD_SERVICE_OWNER", "SSL_CERT_FILE", "VN_ORG_TICKET_KEY",
                            "OD_TUNNEL_RELAY", "ProgramData", "OD_TUNNEL_DIR", "OD_TUNNEL_ONDARA_DIR"};
  testsupport::TempDir root{"od-autoenrol"};
  fs::path svc_root = root.path / "svc", pd = root.path / "pd", pf = root.path / "pf", cfg = root.path / "cfg",
           home = root.path / "home", reg = root.path / "reg";
  fs::path tunnel_data = pd / "Ondara Tunnel";
  std::unique_ptr<tunneltest::GatewayRelay> relay;
  pid_t host = -1;
  std::string id;

  void SetUp() override {
    // The installed layout: the machine folder exists.
    for (const auto& d : {svc_root, pd / "Ondara", pf, cfg, home, reg}) fs::create_directories(d);
    // The tunnel service runs as its own account: it reaches its program and data through this folder.
    fs::permissions(root.path, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    setenv("VN_SERVICE_ROOT", svc_root.c_str(), 1);
    setenv("OD_SERVICE_OWNER", std::to_string(getpid()).c_str(), 1);
    svc::set_root(svc_root);
    relay = std::make_unique<tunneltest::GatewayRelay>(root.path, std::vector<std::string>{});
  }
  void TearDown() override {
    if (HasFailure())
      ADD_FAILURE() << "service.log:\n" << service_log() << "audit.log:\n" << audit_log() << "svc:\n"
                    << base::read_file(svc_root / "OndaraTunnel.status").value_or("-");
    (void)svc::stop_service("Ondara", 5s);
    (void)svc::stop_service("OndaraTunnel", 5s);
    testsupport::end_child(host, 2s);
    svc::set_root(std::nullopt);
  }
  std::string ws_url() const { return "wss://127.0.0.1:" + std::to_string(relay->api_port) + "/vn/ws"; }
  std::string cert() const {
    // Outside the relay's private folder, so that the tunnel service's account can read it.
    const fs::path copy = root.path / "relay-cert.pem";
    if (!fs::exists(copy)) fs::copy_file(relay->data / "tls-cert.pem", copy);
    return copy.string();
  }
  std::string service_log() const { return base::read_file(cfg / "service.log").value_or(""); }
  std::string install_log() const { return base::read_file(pd / "Ondara" / "install.log").value_or(""); }
  std::string audit_log() const { return base::read_file(tunnel_data / "audit.log").value_or(""); }
  int count_log(const std::string& text) const {
    const std::string t = service_log();
    int n = 0;
    for (auto at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++n;
    return n;
  }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 90s, int times = 1) const {
    return tunneltest::poll_until([&] { return count_log(text) >= times; }, limit);
  }
  tunneltest::Ran op(std::vector<std::string> args) { return tunneltest::operator_cmd(*relay, std::move(args), root.path); }

  // The PC's host as the service's agent, on the same configuration folder: it registers and
  // publishes state.json.
  void start_host() {
    const fs::path out = root.path / "host.out";
    host = testsupport::exec_child(
        {kOndara, "--headless", "--agent"},
        {"VN_RELAY=" + ws_url(), "SSL_CERT_FILE=" + cert(), "VN_PASSWORD=geheim77", "VN_CONFIG=" + cfg.string(),
         "HOME=" + home.string(), "PATH=/usr/bin:/bin", "VN_REGISTRY_ROOT=" + reg.string(),
         "ProgramData=" + pd.string(), "ProgramFiles=" + pf.string()},
        out.string(), (root.path / "host.err").string());
    std::smatch m;
    ASSERT_TRUE(tunneltest::poll_until(
        [&] {
          const std::string text = base::read_file(out).value_or("");
          if (!std::regex_search(text, m, std::regex(R"(ID (\d+) \| )"))) return false;
          id = m[1];
          return true;
        },
        20s))
        << "the host did not register: " << base::read_file(root.path / "host.err").value_or("");
    ASSERT_TRUE(tunneltest::poll_until([&] { return fs::exists(cfg / "state.json"); }, 20s)) << "no state.json";
  }
  // The service as the installer defines it, with this test's folders, relay and trust.
  void start_service() {
    auto key = relay::Signer::load_or_create(relay->data);
    ASSERT_TRUE(key) << key.error().text();
    std::ofstream(root.path / "sessions.json") << R"({"console":null,"sessions":[]})";
    const auto def = updatetest::ondara_service(kOndara, {"VN_CONFIG=" + cfg.string(),
               "HOME=" + home.string(),
               "VN_REGISTRY_ROOT=" + reg.string(),
               "VN_SERVICE_ROOT=" + svc_root.string(),
               "VN_RELAY=" + ws_url(),
               "VN_UPDATE_BASE=https://127.0.0.1:" + std::to_string(relay->api_port) + "/vn",
               "SSL_CERT_FILE=" + cert(),
               "ProgramData=" + pd.string(),
               "ProgramFiles=" + pf.string(),
               "OD_SESSIONS=" + (root.path / "sessions.json").string(),
               "OD_SERVICE_OWNER=" + std::to_string(getpid()),
               // What od-tunnel needs here: the relay, its ticket key and where ondara publishes the PC's id.
               "OD_TUNNEL_RELAY=" + ws_url(),
               "VN_ORG_TICKET_KEY=" + key->public_hex(),
               "OD_TUNNEL_ONDARA_DIR=" + cfg.string()});
    ASSERT_TRUE(svc::create("Ondara", def));
    ASSERT_TRUE(updatetest::start_supervisor(kOndara, "Ondara"));
    auto st = svc::wait_for_state("Ondara", svc::kRunning, 20s);
    ASSERT_TRUE(st && st->state == svc::kRunning);
  }
};

TEST_F(AutoEnrolService, MarkedAtTheRelayEnrolsAndRemovedUnenrols) {
  start_host();
  if (HasFatalFailure()) return;
  // This build has no built-in gateway: the deployment's gateway and its pin stand in config.json.
  fs::create_directories(tunnel_data);
  ASSERT_TRUE(base::write_file_atomic(tunnel_data / "config.json", "{\"gateways\":[\"127.0.0.1:" +
                                                                       std::to_string(relay->gw_port) +
                                                                       "\"],\"gateway_pins\":[\"" + relay->pin + "\"]}"));
  start_service();
  if (HasFatalFailure()) return;
  // The service's first look asks the relay who owns the PC: nobody yet.
  ASSERT_TRUE(wait_log("tunnel: owner organisation of this PC: none - no periodic tunnel check")) << service_log();

  ASSERT_EQ(op({"enable", "--device", id, "--org", "18"}).code, 0);
  ASSERT_TRUE(wait_log("OK    tunnel enrolled, OndaraTunnel automatic + running", 120s)) << service_log();
  const std::string log = service_log();
  for (const std::string& line : std::vector<std::string>{"tunnel: the relay asks for a tunnel check (PC marked / unmarked / tunnel switched on / test) - checking now",
        "tunnel: PC is marked as Kelvosa tunnel - enrol token from the relay (organisations [18]), handed to the Ondara "
        "service, valid 600 s",
        "tunnel: setup key carries a tunnel enrol token (organisations [18]) - enrolling OndaraTunnel for PC " + id}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(install_log().find(line), std::string::npos) << line << "\n" << install_log();
  }
  for (const char* f : {"config.json", "device.key", "device.crt"}) EXPECT_TRUE(fs::is_regular_file(tunnel_data / f)) << f;
  EXPECT_TRUE(fs::is_regular_file(pf / "Ondara Tunnel" / "od-tunnel"));
  auto def = svc::open("OndaraTunnel");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->start_type, svc::kStartAuto);
  EXPECT_EQ(svc::query("OndaraTunnel")->state, svc::kRunning);
  const std::string audit = audit_log();
  for (const std::string& ev : std::vector<std::string>{R"("detail":{"by":"ondara service","orgs":[18],"source":"pending","trigger":"push","valid_s":600,"vnid":")" + id +
            R"("},"event":"auto_enrol_queued")",
        std::string(R"({"detail":{"attempt":1,"by":"ondara service"},"event":"auto_enrol_attempt")"),
        std::string(R"({"detail":{"attempts":1,"by":"ondara service","result":"enrolled"},"event":"auto_enrol_done")")})
    EXPECT_NE(audit.find(ev), std::string::npos) << ev << "\n" << audit;

  // Switched off and on again, the relay still knows the key: nothing changes.
  const std::string known =
      "tunnel: check requested by the relay (push) - the relay still knows this PC's tunnel key, nothing to do";
  ASSERT_EQ(op({"disable", "--device", id}).code, 0);
  ASSERT_TRUE(wait_log(known)) << service_log();
  EXPECT_TRUE(fs::exists(tunnel_data / "device.key"));
  ASSERT_EQ(op({"enable", "--device", id}).code, 0);
  ASSERT_TRUE(wait_log(known, 90s, 2)) << service_log();

  // Removed: the next check sends the pin, and the relay no longer knows it. The check is the
  // relay's push or the running tunnel's refusals at the gateway, whichever comes first. The
  // enrolment ended more than 15 minutes ago as far as its request file tells.
  const time_t old = time(nullptr) - 20 * 60;
  utimbuf times{old, old};
  ASSERT_EQ(::utime((tunnel_data / "enrol-request.json").c_str(), &times), 0);
  ASSERT_EQ(op({"remove", "--device", id}).code, 0);
  ASSERT_TRUE(wait_log("OK    tunnel: the relay confirmed this PC is no longer enrolled as Kelvosa tunnel (check "))
      << service_log();
  const std::string removed = service_log().substr(service_log().find("OK    tunnel: the relay confirmed"));
  EXPECT_NE(removed.find(" - OndaraTunnel set to manual start and stopped, local enrolment removed (config.json, "
                         "device.key, device.crt"),
            std::string::npos)
      << removed;
  for (const char* f : {"config.json", "device.key", "device.crt"}) EXPECT_FALSE(fs::exists(tunnel_data / f)) << f;
  def = svc::open("OndaraTunnel");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->start_type, svc::kStartDemand);
  auto stopped = svc::wait_for_state("OndaraTunnel", svc::kStopped, 20s);
  EXPECT_TRUE(stopped && stopped->state == svc::kStopped);
  EXPECT_NE(audit_log().find(R"("removed":["config.json","device.key","device.crt")"), std::string::npos) << audit_log();
  EXPECT_NE(audit_log().find(R"("event":"tunnel_unenrolled")"), std::string::npos) << audit_log();
}

}  // namespace
