/*
 * Fetches the latest release and turns the answer into a status line, an offer and, in the
 * background rounds, an installation attempt. The rounds run on a detached thread and share
 * UpdateState with the window, while the manual check fetches on its caller's thread.
 */
#include "update/version_check.hpp"

#include <thread>

#include "app/i18n.hpp"
#include "update/download.hpp"

namespace update {

void background_check_round(UpdateState& s, const CheckWorld& w) {
  // Stays true when the fetch fails, so a release offered in an earlier round is still retried.
  bool pending = true;
  auto found = w.fetch();
  if (!found) {
    s.status.set(fill_placeholders("Update-Pruefung: {}", {found.error().text()}));
  } else if (found->url.empty() || !is_newer(found->version)) {
    s.offered.set(std::nullopt);
    s.status.set(fill_placeholders("Aktuell (v{})", {kBuildVersion}));
  } else {
    s.offered.set(*found);
    pending = offer_or_install(s, *found, w.install);
  }
  for (int minute = 0; minute < 30; ++minute) {
    w.sleep(std::chrono::seconds(60));
    // With nothing left to try, the remaining minutes are only slept through, which keeps the next
    // fetch 30 x 60 s away.
    if (!pending) continue;
    auto copy = s.offered.get();
    if (!copy) {
      pending = false;
      continue;
    }
    if (w.install.service_installed() || !w.install.program_dir_writable()) continue;
    pending = offer_or_install(s, *copy, w.install);
  }
}

void background_check_loop(UpdateState& s, const CheckWorld& w) {
  for (;;) background_check_round(s, w);
}

void start_background_check(UpdateState& s, CheckWorld w) {
  remove_leftovers();
  // The thread is never joined and holds a reference, so the state must live until the process
  // ends.
  std::thread([&s, w = std::move(w)] { background_check_loop(s, w); }).detach();
}

void check_now(UpdateState& s, const std::function<Result<ReleaseInfo>()>& fetch) {
  auto found = fetch();
  if (!found) {
    s.status.set(fill_placeholders("{}: {}", {i18n::tr("upd.failed"), found.error().text()}));
  } else if (found->url.empty() || !is_newer(found->version)) {
    s.status.set(fill_placeholders("{} (v{})", {i18n::tr("upd.current"), kBuildVersion}));
  } else {
    s.status.set(fill_placeholders("{} {}", {i18n::tr("upd.found"), found->version}));
    s.offered.set(*found);
  }
}

}  // namespace update
