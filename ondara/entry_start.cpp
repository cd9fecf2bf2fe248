/*
 * Builds the state a process starts with, carries out the one-shot commands and prints the
 * headless host's lines. start_up gathers identity, password, device name and switches, then turns
 * them into the shared host state. run_leave_org takes its relay URL and identity from that
 * result, and the headless loop reads the live values from the shared state. The consent and
 * password commands work from the raw arguments instead and write to the stored settings.
 */
#include "ondara/entry_start.hpp"

#include "app/password_handoff.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include "base/text_format.hpp"
#include <thread>

#include "account/setup_claim.hpp"
#include "app/config_dir.hpp"
#include "app/device_name.hpp"
#include "app/i18n.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "host/consent.hpp"
#include "net/runtime.hpp"
#include "security/device_password.hpp"
#include "security/identity.hpp"
#include "security/library_init.hpp"
#include "security/sealed_text.hpp"
#include "service/install_service.hpp"

namespace main {

namespace {

// Unset and invalid UTF-8 both give nullopt; a variable that is set but empty comes back as an
// empty string.
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Console commands wait a moment after a failure so the message can be read.
void pause_after_error() { std::this_thread::sleep_for(std::chrono::seconds(4)); }

}  // namespace

// The crypto library is initialised before anything else, ahead of the identity and password calls
// that follow.
StartUp start_up() {
  crypto::init_library();
  StartUp s;
  app_core::HostStateInit init;
  init.relay_url = relay_url_from_env();
  (void)main::runtime();
  s.identity = crypto::machine_identity();
  // Asks only whether the variable exists. With invalid UTF-8 in it this is true, although the
  // password then comes from the store or is random.
  s.env_password_set = std::getenv("VN_PASSWORD") != nullptr;
  // The environment wins over the stored password, and a random one is the last resort. That one
  // is not stored here, so it holds for this process only.
  if (auto pw = utf8_env("VN_PASSWORD")) init.password = *pw;
  else if (auto stored = crypto::load_device_password()) init.password = *stored;
  else init.password = app_account::random_password();
  init.device_name = browser_login::device_name();
  init.download_dir = main::default_download_dir();
  std::error_code ec;
  // The error code keeps a folder that can't be created from throwing; start-up goes on without
  // it.
  std::filesystem::create_directories(init.download_dir, ec);
  init.updates_disabled = main::updates_disabled_at_start();
  init.clipboard_enabled = main::clipboard_enabled_at_start();
  s.shared = app_core::make_host_state(std::move(init));
  return s;
}

int run_set_consent(const Args& args, size_t position) {
  auto mode = hostside::parse_consent_mode(arg_at(args, position + 1));
  if (!mode) {
    std::fputs("--set-consent ask|unattended\n", stderr);
    return 0;
  }
  auto st = hostside::store_consent_mode(*mode, "settings");
  if (!st) {
    std::fprintf(stderr, "nicht gespeichert (%s): bitte als Administrator starten\n", st.error().text().c_str());
    pause_after_error();
    return 0;
  }
  std::printf("Verbindungen: %s\n", std::string(hostside::consent_mode_word(*mode)).c_str());
  return 0;
}

// Stores a random password when no file is named, otherwise the one handed over in the file. Only
// a file that exists but is refused gives exit code 1.
int run_new_password(const Args& args, size_t position) {
  std::string file = arg_at(args, position + 1);
  // A following option is not a file name: "--new-password --show-password" stores a random
  // password.
  if (file.starts_with("--")) file.clear();
  std::optional<std::string> password;
  if (file.empty()) {
    password = app_account::random_password();
  } else {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and goes through
    // the handoff checks.
    bool missing = std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found;
    auto text = missing ? Result<std::string>(base::fail("missing")) : take_password_handoff(file, invoking_uid());
    if (!text && !missing) {
      std::fprintf(stderr, "--new-password: %s\n", text.error().text().c_str());
      return 1;
    }
    if (text) password = crypto::open_host_password(base::trim(*text));
  }
  // A missing file, a text that does not open and a blank password all end here, before the stored
  // password is touched.
  if (!password || base::trim(*password).empty()) {
    std::fputs("--new-password [<Datei>]\n", stderr);
    return 0;
  }
  if (auto st = crypto::store_device_password(*password); !st) {
    std::fprintf(stderr, "Passwort nicht gespeichert: %s\n", st.error().text().c_str());
    pause_after_error();
  }
  return 0;
}

// The rights are checked before the relay is asked, so a call without them changes nothing.
int run_leave_org(const StartUp& s) {
  if (!service::token_is_elevated()) {
    std::fputs("Nur mit Administrator-Rechten auf diesem PC.\n", stderr);
    pause_after_error();
    return 0;
  }
  auto owned = account::leave_org(s.shared->relay_url, s.identity);
  if (!owned) {
    std::fprintf(stderr, "ging nicht: %s\n", owned.error().text().c_str());
    pause_after_error();
    return 0;
  }
  std::puts(*owned ? "Dieser PC gehoert keiner Organisation mehr." : "Dieser PC gehoerte keiner Organisation.");
  return 0;
}

std::string not_available_line(std::string_view option) { return base::fmt("{}: not available in this build", option); }

// The two locks are nested, so code elsewhere that holds both must take them in this same order or
// the two can deadlock.
std::optional<std::string> headless_status_line(const app_core::HostState& shared) {
  std::string id = shared.host_id.get();
  // Not registered: the line says so, so an earlier "ready" line is not the last word.
  if (id.empty()) id = "-";
  // status first, then session_status, both held while the line is built
  return shared.status.with([&](const std::string& status) {
    return shared.session_status.with(
        [&](const std::string& session) {
          return base::fmt("ID {} | {} | {}", id, std::string(i18n::tr_literal(status)),
                           std::string(i18n::tr_literal(session)));
        });
  });
}

void headless_host_loop(const app_core::HostState& shared, bool show_password) {
  std::printf("Ondara headless host, relay = %s\n", shared.relay_url.c_str());
  if (show_password) std::printf("password = %s\n", shared.password.get().c_str());
  else std::puts("password hidden (start with --show-password to print it)");
  // Output to a pipe or file is buffered in blocks; without the flush a reader would see these
  // lines much later.
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (auto line = headless_status_line(shared)) {
      std::printf("%s\n", line->c_str());
      std::fflush(stdout);
    }
  }
}

}  // namespace main
