// The page owner of the organisation console: loads the shown tab through the
// organisation client, shows the outcome in its notice line, and carries out
// the actions the page's widgets appended after each frame.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/org_page.hpp"

namespace app_org {

struct Console {
  PageState page;
  std::optional<OrgTab> loaded;  // the tab whose data the page holds
  std::shared_ptr<org::OrgSlot> slot = std::make_shared<org::OrgSlot>();
  std::shared_ptr<org::OrgLoading> loading = std::make_shared<org::OrgLoading>(false);
  std::string notice;
  bool notice_error = false;
  std::optional<Pending> confirm;
  std::optional<Pending> rename;
  std::string rename_name;
  std::optional<org::TicketRequest> ticket;
  main::RelayApiCall call;  // empty: the real relay call
};

// What the console needs from the main window.
struct Owner {
  std::string relay_url;
  std::string token;  // empty: nobody signed in, no request starts
  std::function<void(const std::string&)> set_clipboard;
  // Opens a PC: with the relay's ticket when one came, else the ordinary way.
  std::function<void(const std::string& id, const std::optional<std::string>& ticket)> open_pc;
  std::function<bool(const std::string& id)> is_own_id;
  std::string search;          // the window's search field (the TeamViewer tab filters by it)
  std::function<void()> to_sign_in;  // the signed-out card's button
};

// Takes a finished result, starts the load the shown tab needs, polls a ticket.
void console_update(Console& c, const Owner& o);
// Carries out one frame's actions in order.
void handle_actions(Console& c, const Owner& o, Actions actions);
}  // namespace app_org
namespace app_core {
class App;
}
namespace app_org {

// The Devices page of a signed-in user: the console with the App as its owner.
void devices_page(app_core::App& app);

// Signed out: the request to sign in and the button that leads there.
void sign_in_card(const Owner& o);
// The whole console for one frame: update, tab bar, notice line, body, dialogs, actions.
void console(Console& c, const Owner& o, int64_t now_s);

}  // namespace app_org
