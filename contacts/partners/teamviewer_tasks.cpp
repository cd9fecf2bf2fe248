/*
 * Runs the TeamViewer list's background work and brings its outcome back to the panel. A start
 * function claims `busy`, copies what the task needs out of the panel and hands the body to a
 * runner; the body ends in finish_task, which fills the shared slot. The page side later calls
 * apply_waiting_result, which empties the slot and changes the panel, so a task body never touches
 * the panel itself. Slot and flag are held by shared_ptr, so a detached task can still report
 * after the panel is gone.
 */
#include "contacts/partners/teamviewer_tasks.hpp"

#include <algorithm>
#include <thread>

#include "app/i18n.hpp"
#include "base/utf8.hpp"
#include "contacts/partners/partners.hpp"
#include "contacts/partners/teamviewer_web.hpp"

namespace teamviewer {
namespace {

void run_task(const TaskRunner& run, std::function<void()> body) {
  if (run) run(std::move(body));
  else std::thread(std::move(body)).detach();
}

TeamViewerResult exchange_outcome(const Result<account::Reply>& reply) {
  if (!reply) return Failed{reply.error().text()};
  switch (reply->status) {
    case 200: {
      auto list = parse_list(reply->body);
      if (!list) return Failed{"Relay: " + list.error().text()};
      return AccountList{std::move(list->entries)};
    }
    case 401: return NotSignedIn{};
    // 404 counts as an empty list, not as a failure: applying it keeps each local entry and shows
    // no message.
    case 404: return AccountList{};
    default: return Failed{i18n::tr_fmt("Relay meldet Fehler {}", reply->status)};
  }
}

}  // namespace

void finish_task(std::atomic<bool>& busy, TeamViewerPanel::Slot& slot, TeamViewerResult outcome) {
  {
    std::lock_guard lock(slot.mu);
    slot.value = std::move(outcome);
  }
  // Cleared after the slot is filled; the other way round, a new task could start and finish
  // first, and this older outcome would overwrite its result.
  busy.store(false);
}

std::optional<TeamViewerResult> take_result(TeamViewerPanel& panel) {
  std::lock_guard lock(panel.result->mu);
  // std::exchange leaves the slot empty, so an outcome is applied once; moving from the optional
  // alone would leave it engaged.
  return std::exchange(panel.result->value, std::nullopt);
}

bool web_import_enabled(const TeamViewerPanel& panel) {
  return !base::trim_unicode(panel.token).empty() && !panel.busy->load();
}

bool start_web_import(TeamViewerPanel& panel, const TaskRunner& run, const account::HttpOptions& opt) {
  if (panel.busy->exchange(true)) return false;
  panel.message = std::string(i18n::tr_literal("Lade Geräte von TeamViewer …"));
  run_task(run, [token = panel.token, busy = panel.busy, result = panel.result, opt]() mutable {
    web_import(std::move(token), busy, result, opt);
  });
  return true;
}

std::string exchange_body(const std::vector<Entry>& entries) { return list_text(TeamViewerList{entries}, -1); }

void account_exchange(std::string relay_url, std::string token, std::string body, std::shared_ptr<std::atomic<bool>> busy,
                      std::shared_ptr<TeamViewerPanel::Slot> result, const account::HttpOptions& opt) {
  auto reply = account::relay_api_request(account::account_url(relay_url, "teamviewer"), token, body, opt);
  std::fill(token.begin(), token.end(), '\0');
  finish_task(*busy, *result, exchange_outcome(reply));
}

void start_account_exchange(TeamViewerPanel& panel, const std::string& relay_url,
                            const std::optional<std::string>& token, const TaskRunner& run,
                            const account::HttpOptions& opt) {
  if (panel.account_synced || panel.busy->load()) return;
  if (!token) {
    panel.account_synced = true;
    return;
  }
  // The load above is only an early exit; this swap decides. Losing it leaves account_synced
  // false, so a later draw tries again.
  if (panel.busy->exchange(true)) return;
  // Set at the start and not on success, so a failed exchange is not sent again with every draw.
  panel.account_synced = true;
  // The body is built here, on the caller's thread, so the task sends a snapshot and never reads
  // the entries while the page changes them.
  run_task(run, [relay_url, token = *token, body = exchange_body(panel.entries), busy = panel.busy,
                 result = panel.result, opt]() mutable {
    account_exchange(std::move(relay_url), std::move(token), std::move(body), busy, result, opt);
  });
}

void apply_account_list(TeamViewerPanel& panel, const std::vector<Entry>& received) {
  for (const Entry& in : received) {
    if (!parse_id(in.id)) continue;
    auto it = std::find_if(panel.entries.begin(), panel.entries.end(), [&](const Entry& e) { return e.id == in.id; });
    // With a local `at` of 50, a received 50 or 51 replaces the whole entry, its tombstone flag
    // included, while 49 is ignored.
    if (it == panel.entries.end()) panel.entries.push_back(in);
    else if (it->at <= in.at) *it = in;
  }
  save_list(TeamViewerList{panel.entries});
}

void apply_result(TeamViewerPanel& panel, TeamViewerResult outcome, uint64_t now) {
  if (auto* d = std::get_if<Devices>(&outcome)) {
    // Read before the move below hands the entries away; the message needs the number delivered.
    size_t delivered = d->entries.size();
    MergeCounts counts = merge_import(panel, std::move(d->entries), now);
    panel.message =
        i18n::tr_fmt("{} Geräte von TeamViewer: {} neu, {} geändert.", delivered, counts.added, counts.changed);
  } else if (auto* a = std::get_if<AccountList>(&outcome)) {
    apply_account_list(panel, a->entries);
  } else if (std::holds_alternative<NotSignedIn>(outcome)) {
    panel.message = std::string(i18n::tr_literal("Nicht angemeldet - die Liste bleibt nur auf diesem PC."));
  } else if (auto* f = std::get_if<Failed>(&outcome)) {
    panel.message = f->text;
  }
}

bool apply_waiting_result(TeamViewerPanel& panel) {
  auto outcome = take_result(panel);
  if (!outcome) return false;
  apply_result(panel, std::move(*outcome), partners::unix_now());
  return true;
}

}  // namespace teamviewer
