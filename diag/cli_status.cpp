// --status: what this PC's agent published, read from state.json (never the password),
// the service, autostart, and the organisation the relay says owns this PC.
#include <chrono>
#include <cstdio>

#include "account/setup_claim.hpp"
#include "app/config_dir.hpp"
#include "app/program_info.hpp"
#include "diag/cli_status.hpp"
#include "host/consent.hpp"
#include "host/published.hpp"
#include "service/autostart.hpp"
#include "service/install_service.hpp"

namespace cli_tools {

namespace {
// The agent rewrites the file at least every 30 s; older than this, nobody keeps it.
constexpr uint64_t kFreshSeconds = 90;
}  // namespace

// Missing information becomes a line of its own instead of a failure: without a published state
// the service, autostart and organisation lines still follow, and the result is 0 on every path.
int print_status() {
  std::printf("%s\n", std::string(main::kVersionLine).c_str());
  std::printf("Konfiguration: %s\n", app_settings::config_dir().c_str());
  auto p = hostside::Published::load();
  if (!p) {
    std::printf("ID: - (kein Agent-Stand in %s)\n", hostside::state_file_path().c_str());
  } else {
    uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
    // Both values are unsigned, so a stamp ahead of the clock counts as age 0 instead of wrapping
    // to a huge number. With at = 1000, now = 1090 gives 90, still "aktuell", and 1091 gives
    // "veraltet".
    uint64_t age = now > p->at ? now - p->at : 0;
    std::printf("ID: %s\n", p->id.c_str());
    std::printf("Stand: vor %llu s (%s)\n", (unsigned long long)age, age <= kFreshSeconds ? "aktuell" : "veraltet");
    if (p->remote) {
      std::string who;
      // Two names A and B become "A, B"; with no names the line is just "Sitzung: live".
      for (const auto& n : p->names) who += (who.empty() ? "" : ", ") + n;
      std::printf("Sitzung: live%s%s\n", who.empty() ? "" : " mit ", who.c_str());
    } else {
      std::printf("Sitzung: keine\n");
    }
  }
  std::printf("Verbindungen: %s\n", std::string(hostside::consent_mode_word(hostside::effective_consent_mode())).c_str());
  // The running state is asked only for an installed service.
  const char* service_state = !service::is_installed() ? "nicht installiert"
                              : service::is_running()  ? "installiert, laeuft"
                                                       : "installiert, gestoppt";
  std::printf("Dienst: %s\n", service_state);
  std::printf("Autostart: %s\n", autostart::is_active() ? "an" : "aus");
  // An error is kept apart from a PC without an owner: the first prints "unbekannt" with its
  // reason, the second "keine".
  auto org = account::fetch_org_status(main::relay_url_from_env());
  if (!org) std::printf("Organisation: unbekannt (%s)\n", org.error().text().c_str());
  else if (!org->owned) std::printf("Organisation: keine\n");
  else std::printf("Organisation: %llu\n", (unsigned long long)org->owner_org);
  return 0;
}

}  // namespace cli_tools
