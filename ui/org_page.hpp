// The organisation page: the actions its widgets append, the tab bar, the page
// body's devices and groups tabs, the devices table and the two dialogs. Widgets
// never start requests: they append an OrgAction that the page owner carries out
// after the frame.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/org_api.hpp"
#include "app/locked.hpp"
#include "app/appearance.hpp"
#include "base/result.hpp"
#include "contacts/partners/teamviewer_list.hpp"
#include "gui/toolkit.hpp"

namespace app_teamviewer {
struct WindowList;
}

namespace app_org {

using org::Json;
using org::OrgTab;

// A question or prompt, a path, a success text or current name, and a body.
struct Pending {
  std::string text, path, third;
  Json body = Json::object();
};
struct SwitchTab {
  OrgTab tab;
};
struct Reload {};
struct Post {
  Json body = Json::object();
  std::string path, success;
};
struct Confirm : Pending {};
struct Rename : Pending {};
struct RemoteControl {
  std::string vnid;
};
struct Copy {
  std::string text;
};
struct CreateSetupCode {};
struct TransferShares {
  std::vector<uint64_t> user_ids;
};
using OrgAction =
    std::variant<SwitchTab, Reload, Post, Confirm, Rename, RemoteControl, Copy, CreateSetupCode, TransferShares>;
using Actions = std::vector<OrgAction>;

// "is_admin" holds the JSON value true.
bool is_admin(const Json& me);
// The key holds the JSON value true; anything else (or no object) is not true.
bool flag_is_true(const Json& item, std::string_view key);
// Devices, groups, shares... split by a flag, each keeping the list's order.
std::pair<std::vector<const Json*>, std::vector<const Json*>> split_by(const std::vector<Json>& list,
                                                                      std::string_view key);

// The tabs a user sees, in order: members lose shares, setup and audit.
std::vector<OrgTab> visible_tabs(bool admin);
std::string tab_label(OrgTab tab);
// "{name} · {role} · Organisation Nr. {n}".
std::string tail_text(const Json& me);
void tab_bar(bool admin, OrgTab current, const Json& me, Actions& actions);

// The buttons of one device row and what each appends.
struct DeviceButtons {
  bool remote_enabled = true;
  bool rename = false, remove = false;
};
DeviceButtons device_buttons(std::optional<bool> online, bool own, bool admin);
OrgAction rename_device_action(std::string_view vnid, std::string_view name);
OrgAction remove_device_action(std::string_view vnid, std::string_view name);

// The sessions badge of an own PC: headline and hover lines; none without sessions.
struct SessionsBadge {
  std::string headline;
  std::string hover;
};
std::optional<SessionsBadge> sessions_badge(const Json& device, int64_t now_s);
void devices_table(Actions& actions, const std::vector<const Json*>& rows, bool own, bool admin,
                   const char* grid_id, int64_t now_s);

// The setup tab's form and the code created last.
struct SetupForm {
  std::string password, name_hint;
  uint32_t count = 0;  // 0..25, 0 = any number
  bool unattended = false, no_confirm = false;
  struct Created {
    std::string code, web;
    bool unattended = false;
  };
  std::optional<Created> created;
};

// A group's add form: the chosen candidate ("kind:id:name") or a typed ID.
struct GroupAddForm {
  std::string selected, id_text;
  bool teamviewer = false;
};
// A share form: recipient, rights, optional end date; 0 = one person, 1 = the person's organisation.
struct ShareForm {
  std::string email, until;
  std::set<std::string> rights{"view", "control"};
  uint8_t target_kind = 0;
};

// Starts the TeamViewer installed here (argv, no shell).
using TeamViewerLaunch = std::function<base::Status(std::string_view id, bool file_transfer)>;

// The page body's state: the shown tab, its data and every form, kept for the window's life.
struct PageState {
  OrgTab tab = OrgTab::Devices;
  org::OrgData data;
  std::string new_group;
  SetupForm setup;
  std::map<std::string, GroupAddForm> add_forms;   // "a{group}"
  std::map<std::string, ShareForm> share_forms;    // "g{group}", "p{share}", "m{share}"
  std::string transfer_email;
  std::optional<std::string> refusal;  // an error for the notice line, set while drawing
  std::shared_ptr<app_teamviewer::WindowList> tv;  // the window's TeamViewer list
  TeamViewerLaunch launch_teamviewer;  // empty: the real launcher
};
void devices_tab(const PageState& page, Actions& actions, int64_t now_s);
// The TeamViewer list; a page without the window's list reads teamviewer.json the first time.
app_teamviewer::WindowList& tv_list(PageState& page);
void groups_header(PageState& page, Actions& actions);
// Trimmed name: a Post of org/group/create, and the field emptied; blanks send nothing.
bool create_group(std::string& name, Actions& actions);

// Dialog bodies; `close` is set when the dialog is done.
void confirm_dialog(const Pending& pending, Actions& actions, bool& close);
void rename_dialog(const Pending& pending, std::string& name, Actions& actions, bool& close);
// The rename's Post: the pending body with "name" set to the trimmed name.
Post rename_post(const Pending& pending, std::string_view name);

// The framed area of the page's forms: control fill, outline, radius 8, margin 10.
ui::FrameStyle form_frame_style();
// A striped grid with its header row (a last empty header for the buttons); false when
// it is not drawn, else end it with end_grid.
bool begin_grid(const char* id, int columns, std::initializer_list<const char*> headers);
void end_grid();

// Small widgets of the page (the shared list widgets are in ui/org_device_rows.hpp).
void note(std::string_view text);
void column_header(std::string_view text);

}  // namespace app_org

// Texts of the page's own files (a using-declaration brings them into app_org there).
namespace app_org::texts {
// The German text in the active language.
std::string lit(std::string_view german);
// Every `what` in `text` replaced by `value`.
std::string filled(std::string text, std::string_view what, std::string_view value);
}  // namespace app_org::texts

namespace org {
// "view" -> "Ansehen" ...; any other key "?".
std::string right_label(std::string_view key);
}  // namespace org
