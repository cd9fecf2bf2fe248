// The TeamViewer list's background tasks (web import, account exchange): how the
// pages start them, the slot they report through, and applying what they report.
// `busy` lets one task run at a time: only the caller that swaps it to true starts one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "contacts/partners/teamviewer_list.hpp"
#include "net/http_api.hpp"

namespace teamviewer {

// Stores the outcome (dropping one not yet taken), then clears `busy`: a task's last step.
void finish_task(std::atomic<bool>& busy, TeamViewerPanel::Slot& slot, TeamViewerResult outcome);
std::optional<TeamViewerResult> take_result(TeamViewerPanel& panel);

// Runs a task body; empty: a detached thread of its own.
using TaskRunner = std::function<void(std::function<void()>)>;

// The settings page's load button: enabled while the trimmed token is not empty and no task runs.
bool web_import_enabled(const TeamViewerPanel& panel);
// false when a task already runs; else "Lade Geräte von TeamViewer …" and the import starts.
bool start_web_import(TeamViewerPanel& panel, const TaskRunner& run = {}, const account::HttpOptions& opt = {});

// Every TeamViewer list entry with all eight keys, compact.
std::string exchange_body(const std::vector<Entry>& entries);
// POST of `body` to the account copy: AccountList, NotSignedIn or Failed into `result`, then busy = false.
void account_exchange(std::string relay_url, std::string token, std::string body,
                      std::shared_ptr<std::atomic<bool>> busy, std::shared_ptr<TeamViewerPanel::Slot> result,
                      const account::HttpOptions& opt = {});
// The organisation page, each time it draws its panel: sends the list when it is due.
// No token (not signed in): the list counts as synced and stays local.
void start_account_exchange(TeamViewerPanel& panel, const std::string& relay_url,
                            const std::optional<std::string>& token, const TaskRunner& run = {},
                            const account::HttpOptions& opt = {});

// The account's entries by change time: a local entry with a greater `at` stays, otherwise
// the received one replaces it (equal times: the account wins); invalid IDs dropped; saved.
void apply_account_list(TeamViewerPanel& panel, const std::vector<Entry>& received);
void apply_result(TeamViewerPanel& panel, TeamViewerResult outcome, uint64_t now);
// Takes the waiting outcome, if any, and applies it; true when there was one.
bool apply_waiting_result(TeamViewerPanel& panel);

}  // namespace teamviewer
