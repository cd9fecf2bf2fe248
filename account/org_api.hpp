// The organisation page's relay calls. Each runs on a detached thread of its own
// and hands its one result back through the shared OrgSlot; the page takes it
// once per frame. The relay's objects stay generic JSON values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/json_access.hpp"
#include "app/locked.hpp"
#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace org {

using Json = nlohmann::json;

enum class OrgTab : uint8_t { Devices = 0, Groups = 1, Shares = 2, Setup = 3, Audit = 4, TeamViewer = 5 };
// "groups", "shares", "setup", "audit", "teamviewer"; any other word is the devices tab.
OrgTab tab_from_word(std::string_view word);

struct OrgData {
  std::vector<Json> devices, groups, shares, entries;
  Json me;     // null until loaded
  Json inbox;  // null when setup/inbox failed
};

struct Loaded {
  OrgData data;
  OrgTab tab = OrgTab::Devices;
};
struct Notice {
  std::string text;
};
struct SetupCreated {
  std::string code, web, message;
  bool unattended = false;
};
struct Failed {
  std::string text;
};
using OrgUpdate = std::variant<Loaded, Notice, SetupCreated, Failed>;
using OrgSlot = app_core::Locked<std::optional<OrgUpdate>>;
using OrgLoading = std::atomic<bool>;

// What every thread gets: its own copies of the address and token, and the call.
struct Link {
  std::string relay_url;
  std::string token;
  main::RelayApiCall call;  // the relay API call; tests wrap it to watch the paths
};

void load(Link link, OrgData data, bool me_known, OrgTab tab, std::shared_ptr<OrgSlot> slot,
          std::shared_ptr<OrgLoading> loading);
void run_action(Link link, std::string path, std::string success, Json body, std::shared_ptr<OrgSlot> slot);
void create_setup_code(Link link, Json body, bool unattended, std::shared_ptr<OrgSlot> slot);

// Starts one detached run_action thread and returns at once.
void start_action(Link link, std::string path, Json body, std::string success, std::shared_ptr<OrgSlot> slot);

// The body of setup/create; none with the refusal text when the password is too short.
std::variant<Json, std::string> setup_create_body(std::string_view password, std::string_view name_hint,
                                                  uint32_t max_uses, bool unattended, bool no_confirm);

// Records of the setup/inbox answer; every member optional, unknown ones skipped.
struct SetupPending {
  std::string code, name_hint;
  uint32_t max_uses = 0;  // 0 = any number of times
  uint32_t uses = 0;
  uint64_t at = 0;
};
struct SetupClaimed {
  std::string id, name, password;
  uint64_t at = 0;
};
struct SetupInboxReply {
  std::vector<SetupPending> pending;
  std::vector<SetupClaimed> claimed;
  std::string error;
};
// Strict: a repeated member, a wrong type, a negative, fractional or too large
// number, or trailing text fails.
// `missing_max_uses`: what a pending code without max_uses reads as.
Result<SetupInboxReply> parse_setup_inbox(std::string_view text, uint32_t missing_max_uses = 0);

// The device ticket: the thread sends the ticket, or none, through a one-shot channel.
using TicketSender = base::Sender<std::optional<std::string>>;
using TicketReceiver = base::Receiver<std::optional<std::string>>;
struct TicketRequest {
  std::string partner_id;
  TicketReceiver rx;
};
void device_ticket(TicketSender tx, Link link, std::string vnid);
// Starts the ticket thread; the returned request replaces (and so drops) an older one.
TicketRequest request_ticket(Link link, std::string vnid);

}  // namespace org
