// The account's device list: the partner list's JSON form for the relay, the
// relay's answer, and the merge of that answer back into the partner list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "contacts/partners/partners.hpp"

namespace account {

struct SyncDevice {
  std::string id, name, group, note;
  bool favorite = false;
  uint64_t last = 0;
  uint32_t count = 0;
  uint64_t seconds = 0;
  uint64_t at = 0;  // change time, Unix seconds
  bool deleted = false;
  bool operator==(const SyncDevice&) const = default;
};

struct SyncReply {
  std::string username;
  uint64_t rev = 0;
  std::vector<SyncDevice> devices;
  std::string error;
};

// "id" required, every other key optional; a wrong type or an out-of-range number fails.
Result<SyncDevice> sync_device_from_json(const nlohmann::json& j);
// Keys id, name, group, note, favorite, last, count, seconds, at, deleted.
nlohmann::ordered_json sync_device_json(const SyncDevice& d);
// {"devices":[...]} without spaces.
std::string sync_body(const std::vector<SyncDevice>& devices);
// Every member optional; a repeated key, a wrong type or trailing text fails.
Result<SyncReply> parse_sync_reply(std::string_view text);

// One record per partner, in list order, without the saved password.
std::vector<SyncDevice> to_sync_devices(const partners::Book& list);
// Drops tombstones 60 days old or older; beyond 200 entries keeps the live and newest.
void prune_tombstones(partners::Book& list, uint64_t now);
inline constexpr uint64_t kTombstoneAge = 5'184'000;
inline constexpr std::size_t kMaxPartners = 200;

// Merges the relay's devices into the list: new IDs appended, a strictly newer
// `at` wins. True when anything changed.
bool merge_devices(partners::Book& list, const std::vector<SyncDevice>& devices);

// POST {"devices":[...]} to the relay's account/data with the token.
// Errors: the transport's text, "nicht angemeldet" (401), "Konto meldet Fehler {}",
// "Antwort unverstaendlich: {}", or the relay's own error text.
Result<SyncReply> sync_devices(std::string_view relay_url, std::string_view token,
                               const std::vector<SyncDevice>& devices);

// "Antwort unverstaendlich: " and the reader's message.
Error answer_unclear(std::string_view read_error);

}  // namespace account
