// Starts one helper program through one of the product's spawn sites, the way the
// product does it, so a test can look at what the helper was given. The helper is
// PROBE_REPORTER (under the program names the sites look up in PATH).
// Exit 0: the site reported success; 2: it failed; 3: the set-up here failed.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/device_name.hpp"
#include "app/uninstall.hpp"
#include "contacts/partners/rdp.hpp"
#include "host/confirm_hooks.hpp"
#include "platform/child_process.hpp"
#include "platform/open_url.hpp"
#include "service/procs.hpp"
#include "service/run_as_admin.hpp"
#include "update/apply_update.hpp"
#include "update/window_install.hpp"

namespace fs = std::filesystem;

namespace {

int setup_failed(const std::string& what) {
  std::fprintf(stderr, "probe set-up: %s\n", what.c_str());
  return 3;
}

int outcome(const Status& st) {
  if (st) return 0;
  std::fprintf(stderr, "site failed: %s\n", st.error().text().c_str());
  return 2;
}

// /usr/bin/pkexec is a fixed path: the reporter stands in for it in a mount namespace of our own.
bool reporter_as_pkexec(const std::string& reporter) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(reporter.c_str(), "/usr/bin/pkexec", nullptr, MS_BIND, nullptr) == 0;
}

int run_site(const std::string& site, const std::string& reporter, const fs::path& root) {
  if (site == "rdp") return outcome(rdp::spawn_client({"xfreerdp", "/v:host.invalid", "/from-stdin"}, "secret\n"));
  if (site == "open-url") return outcome(platform::open_url("https://example.invalid/"));
  if (site == "setup-cmd") return outcome(setup::spawn_cmd({reporter, "from-setup"}));
  if (site == "update-elevated") {
    auto w = update::real_install_world([] { return true; });
    return outcome(w.run_elevated(root / "package", {"--apply-update"}));
  }
  if (site == "update-successor") return outcome(update::start_successor(reporter));  // ends this process
  if (site == "update-as-user") {
    ::setenv("PKEXEC_UID", std::to_string(::getuid()).c_str(), 1);
    return outcome(update::start_as_invoking_user(reporter));
  }
  if (site == "consent-prompt") {
    auto pid = authguard::spawn_consent_prompt("nonce", "123456");
    return pid ? 0 : outcome(std::unexpected(pid.error()));
  }
  if (site == "run-as-admin") {
    if (!reporter_as_pkexec(reporter)) return setup_failed("no mount namespace for /usr/bin/pkexec (needs root)");
    return outcome(service::run_as_admin({"--install-service"}));
  }
  if (site == "uninstall-tunnel") {
    main::UninstallTargets t;
    t.install_dir = root / "pf" / "Ondara";
    t.exe = t.install_dir / "ondara";
    t.tunnel_install_dir = root / "pf" / "Ondara Tunnel";
    t.tunnel_exe = t.tunnel_install_dir / "od-tunnel";
    t.config_dir = root / "cfg";
    t.service_grace = std::chrono::milliseconds(100);
    t.tunnel_timeout = std::chrono::seconds(20);
    std::error_code ec;
    fs::create_directories(t.tunnel_install_dir, ec);
    fs::copy_file(reporter, t.tunnel_exe, ec);
    if (ec) return setup_failed("tunnel program: " + ec.message());
    auto r = main::uninstall(false, t);
    for (const auto& f : r.failures)
      if (f.find("Tunnelprogramm") != std::string::npos) return outcome(base::fail(f));
    return 0;
  }
  if (site == "hostname") {
    // The host name must be unusable (an address) for the program to be asked.
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("10.1.2.3", 8) != 0)
      return setup_failed("no UTS namespace (needs root)");
    for (const char* v : {"VN_NAME", "COMPUTERNAME", "HOSTNAME"}) ::unsetenv(v);
    std::string name = browser_login::device_name();
    std::printf("name %s\n", name.c_str());
    std::fflush(stdout);
    return name == "probe-name" ? 0 : outcome(base::fail("device name \"" + name + "\""));
  }
  return setup_failed("unknown site " + site);
}

}  // namespace

int probe_entry(int argc, char** argv) {
  const char* reporter = std::getenv("PROBE_REPORTER");
  const char* root = std::getenv("PROBE_ROOT");
  if (!reporter || !root) return setup_failed("PROBE_REPORTER and PROBE_ROOT must be set");
  // Started again as the consent prompt: the reporter takes over with what the prompt got.
  if (argc > 1 && std::string(argv[1]) == "--consent-prompt") {
    ::execv(reporter, argv);
    return setup_failed("exec reporter");
  }
  // As the program's entry does before anything else.
  platform::withhold_env("VN_AUTOCONFIRM");
  if (argc != 2) return setup_failed("one site name expected");
  int rc = run_site(argv[1], reporter, root);
  std::fflush(stdout);
  std::_Exit(rc);
}
