/*
 * Hands an update to the service through a flag file and shows the service's answer as status
 * text. install_via_service reads the old result before it writes the flag, so that
 * wait_for_service_result can tell a new answer from the old one by comparing the texts. The real
 * waiter runs on a detached thread that holds the UpdateState by reference, so that object has to
 * outlive it.
 */
#include "update/service_request.hpp"

#include <thread>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "platform/service_table.hpp"
#include "update/markers.hpp"

namespace update {

std::string service_result_text(std::string_view text) {
  // The text "1700000000\nok 0.43.0" gives version 0.43.0; a first line alone gives an empty
  // status, and other answers are shown as they are.
  size_t nl = text.find('\n');
  std::string_view line = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("ok ")) {
    std::string version(line.substr(3));
    return i18n::tr_fmt("Update {} eingespielt - {} startet neu", version, "Brenvik Remote");
  }
  return std::string(line);
}

void wait_for_service_result(std::optional<std::string> previous, UpdateState& s, base::Clock& clock) {
  for (int round = 0; round < 300; ++round) {
    clock.sleep_for(std::chrono::seconds(2));
    auto path = result_file();
    if (!path) continue;
    auto text = base::read_file(*path, 64 * 1024);
    // The time on the first line sets two equal outcomes apart.
    if (!text || (previous && *text == *previous)) continue;
    s.status.set(service_result_text(*text));
    return;
  }
  s.status.set("Update: keine Rueckmeldung vom Dienst (laeuft er?)");
}

void install_via_service(const ReleaseInfo& r, UpdateState& s, const ServiceRequestWorld& w) {
  auto flag = update_now_flag();
  if (!flag) {
    s.status.set("Update fehlgeschlagen: kein Konfigurationsordner");
    return;
  }
  std::optional<std::string> previous;
  if (auto p = result_file())
    if (auto t = base::read_file(*p, 64 * 1024)) previous = *t;
  if (auto st = base::write_file_atomic(*flag, "1"); !st) {
    s.status.set(fill_placeholders("Update fehlgeschlagen: Auftrag an den Dienst nicht moeglich ({})",
                                   {st.error().text()}));
    return;
  }
  // The flag stays on disk, so service_update_turn finds the request once the service runs; no
  // waiter starts.
  if (!w.service_running()) {
    s.status.set(fill_placeholders(i18n::tr("upd.service_stopped"), {r.version}));
    return;
  }
  s.status.set(fill_placeholders("Der Dienst spielt Update {} ein ...", {r.version}));
  w.start_waiter(std::move(previous));
}

ServiceRequestWorld real_service_request_world(UpdateState& s) {
  ServiceRequestWorld w;
  w.service_running = [] { return platform::services::running_pid("Ondara").has_value(); };
  w.start_waiter = [&s](std::optional<std::string> previous) {
    std::thread([&s, previous = std::move(previous)] {
      wait_for_service_result(previous, s, *base::system_clock());
    }).detach();
  };
  return w;
}

}  // namespace update
