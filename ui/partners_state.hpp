// The Devices page's record: the saved partners, their presence and the dialogs that edit them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace partners {
struct Book;
}
namespace app_teamviewer {
struct WindowList;
}

namespace app_core {

// One saved partner as the pages show it.
struct PartnerView {
  std::string id;
  std::string name;
};

// What the relay says of one watched device; its name is already cleaned.
struct PresenceState {
  bool online = false;
  std::string name;
};

// The states the presence worker fills.
struct PresenceRecord {
  std::string relay;
  std::mutex mu;
  std::unordered_map<std::string, PresenceState> states;  // device ID -> last answer
  std::vector<std::string> lookup;
  bool started = false;
};

struct AddDeviceForm {
  std::string id, name, group, password, error;
};

// A saved partner being edited: a new password replaces the saved one, an empty one keeps it.
struct EditPartnerForm {
  std::string id, name, group, password;
  bool forget_password = false;
  bool confirm_remove = false;  // the remove button was clicked once
};

struct PartnersPageState {
  // The saved partners: loaded once when the window is built, shared with the session code.
  std::shared_ptr<partners::Book> list;
  std::shared_ptr<app_teamviewer::WindowList> teamviewer;  // app_teamviewer::window_list
  std::string search_text;
  std::optional<std::string> selected;
  std::shared_ptr<PresenceRecord> presence;
  std::optional<AddDeviceForm> add_device;
  std::optional<EditPartnerForm> edit;
  uint32_t page_field = 0;  // reset by the add-device dialog
};

}  // namespace app_core
