/*
 * Carries out the menu choices that a drawn frame left in the request slots. Each slot is emptied
 * before its action runs, and outcomes are written to the panel's message. Callbacks in
 * MenuActions replace the real launch and clipboard when they are set. Removal marks the entry,
 * saves the list and makes the account copy due again.
 */
#include "contacts/partners/teamviewer_actions.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "base/utf8.hpp"
#include "contacts/partners/partners.hpp"
#include "contacts/partners/teamviewer_launch.hpp"
#include "platform/x11_clipboard.hpp"

namespace teamviewer {

std::string display_id(std::string_view id) { return setup::group_id_digits(id); }

void remove_entry(TeamViewerPanel& panel, std::string_view id, uint64_t now) {
  auto it = std::find_if(panel.entries.begin(), panel.entries.end(), [&](const Entry& e) { return e.id == id; });
  if (it == panel.entries.end()) return;
  // The entry stays in the list, so a later merge finds it by ID and can revive it.
  it->deleted = true;
  it->at = now;
  if (panel.selected == id) panel.selected.reset();
  save_list(TeamViewerList{panel.entries});
  panel.account_synced = false;
}

void act_on_requests(TeamViewerPanel& panel, MenuRequests& requests, const MenuActions& how, uint64_t now) {
  // Taking the value out first means a failed launch is not repeated on the next frame.
  if (auto c = std::exchange(requests.connect, std::nullopt)) {
    auto st = how.launch ? how.launch(c->id, c->file_transfer) : launch(c->id, c->file_transfer);
    if (!st) {
      panel.message = st.error().text();
    } else {
      // The ID stands in when no live entry with this ID has a name that is more than white space.
      std::string label = c->id;
      for (const Entry& e : panel.entries)
        if (e.id == c->id && !e.deleted && !base::trim_unicode(e.name).empty()) {
          label = e.name;
          break;
        }
      panel.message = i18n::tr_fmt("TeamViewer wird mit {} verbunden …", label);
    }
  }
  if (auto id = std::exchange(requests.copy, std::nullopt)) {
    std::string text = display_id(*id);
    auto st = how.copy_text ? how.copy_text(text) : copy_to_clipboard(text);
    if (st) panel.message = std::string(i18n::tr_literal("ID kopiert."));
  }
  // Handled last, so a connect request for the same ID in this frame still finds the entry's name.
  if (auto id = std::exchange(requests.remove, std::nullopt)) remove_entry(panel, *id, now);
}

void act_on_requests(TeamViewerPanel& panel, MenuRequests& requests, const MenuActions& how) {
  act_on_requests(panel, requests, how, partners::unix_now());
}

Status copy_to_clipboard(const std::string& text) {
  // The owner must outlive the call: it serves the text to whoever pastes it.
  static std::mutex mu;
  static std::unique_ptr<platform::X11Clipboard> clip;
  std::lock_guard lock(mu);
  if (!clip) {
    auto opened = platform::X11Clipboard::open();
    // clip stays empty after a failed open, so the next call tries again.
    if (!opened) return std::unexpected(opened.error());
    clip = std::move(*opened);
  }
  return clip->write_text(text);
}

}  // namespace teamviewer
