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
#include "contacts/partners/sync_device.hpp"

namespace account {

using partners::SyncDevice;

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
using partners::prune_tombstones;
using partners::kTombstoneAge;
using partners::kMaxPartners;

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
