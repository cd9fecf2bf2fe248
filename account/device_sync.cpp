/*
 * Exchanges the partner list with the relay and merges the answer. Outgoing records are turned
 * into one JSON body by sync_body; sync_devices posts it, sorts out the failures and hands a good
 * answer to parse_sync_reply. The caller then passes the parsed devices to merge_devices, which
 * alone changes the list. Nothing here keeps state between calls.
 */
#include "account/device_sync.hpp"

#include <algorithm>

#include "account/json_members.hpp"
#include "app/json_strict.hpp"
#include "base/json.hpp"
#include "net/http_api.hpp"

namespace account {

using nlohmann::json;


Error answer_unclear(std::string_view read_error) { return Error("Antwort unverstaendlich: " + std::string(read_error)); }

Result<SyncDevice> sync_device_from_json(const json& j) {
  if (!j.is_object()) return base::fail("device is not an object");
  // Tested separately because the member readers below accept an absent key.
  if (!j.contains("id")) return base::fail("device without id");
  SyncDevice d;
  // All the readers run while the braced list is built; the loop then returns the first failure in
  // the order written.
  for (auto st : {text_member(j, "id", d.id), text_member(j, "name", d.name), text_member(j, "group", d.group),
                  text_member(j, "note", d.note), flag_member(j, "favorite", d.favorite), number_member(j, "last", d.last),
                  number_member(j, "count", d.count), number_member(j, "seconds", d.seconds), number_member(j, "at", d.at),
                  flag_member(j, "deleted", d.deleted)})
    if (!st) return std::unexpected(st.error());
  return d;
}

// The ordered JSON type keeps the keys in the order they are set here, where the plain one would
// sort them.
nlohmann::ordered_json sync_device_json(const SyncDevice& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["group"] = d.group;
  j["note"] = d.note;
  j["favorite"] = d.favorite;
  j["last"] = d.last;
  j["count"] = d.count;
  j["seconds"] = d.seconds;
  j["at"] = d.at;
  j["deleted"] = d.deleted;
  return j;
}

std::string sync_body(const std::vector<SyncDevice>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) list.push_back(sync_device_json(d));
  nlohmann::ordered_json body;
  body["devices"] = std::move(list);
  // A name that is not UTF-8 must not end the sync: it goes out with U+FFFD.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<SyncReply> parse_sync_reply(std::string_view text) {
  auto parsed = main::parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return base::fail("answer is not an object");
  SyncReply r;
  for (auto st : {text_member(j, "username", r.username), number_member(j, "rev", r.rev), text_member(j, "error", r.error)})
    if (!st) return std::unexpected(st.error());
  if (auto it = j.find("devices"); it != j.end()) {
    if (!it->is_array()) return base::fail("devices is not a list");
    for (const json& e : *it) {
      auto d = sync_device_from_json(e);
      // One bad record rejects the whole answer, so a half-read list never reaches the merge.
      if (!d) return std::unexpected(d.error());
      r.devices.push_back(std::move(*d));
    }
  }
  return r;
}

std::vector<SyncDevice> to_sync_devices(const partners::Book& list) { return partners::to_sync_devices(list.entries); }

// Each record is matched by ID and the newer side wins as a whole, apart from the usage figures.
// Records without an ID are skipped.
bool merge_devices(partners::Book& list, const std::vector<SyncDevice>& devices) {
  bool changed = false;
  for (const SyncDevice& d : devices) {
    if (d.id.empty()) continue;
    auto it = std::find_if(list.entries.begin(), list.entries.end(), [&](const auto& p) { return p.id == d.id; });
    // An unknown ID is appended even when it is marked deleted, and that counts as a change.
    if (it == list.entries.end()) {
      partners::Partner p;
      p.id = d.id;
      p.name = d.name;
      p.group = d.group;
      p.note = d.note;
      p.favorite = d.favorite;
      p.last = d.last;
      p.count = d.count;
      p.seconds = d.seconds;
      p.at = d.at;
      p.deleted = d.deleted;
      list.entries.push_back(std::move(p));
      changed = true;
      continue;
    }
    partners::Partner& p = *it;
    // An entry whose change time is 0 is dated by its last use. With at 0 and last 100, an
    // incoming at of 100 is ignored and 101 is taken. Ties keep the local entry, so merging the
    // same answer twice changes nothing the second time.
    uint64_t local_change = p.at != 0 ? p.at : p.last;
    if (d.at <= local_change) continue;
    p.name = d.name;
    p.group = d.group;
    p.note = d.note;
    p.favorite = d.favorite;
    // Usage figures never go down and are not added up: 5 here and 3 from the relay stays 5.
    p.count = std::max(p.count, d.count);
    p.last = std::max(p.last, d.last);
    p.seconds = std::max(p.seconds, d.seconds);
    p.at = d.at;
    // The secret is not part of the synced record, so a deletion arriving from the relay has to
    // clear it here.
    if (d.deleted && !p.deleted) p.secret.reset();
    p.deleted = d.deleted;
    changed = true;
  }
  return changed;
}

Result<SyncReply> sync_devices(std::string_view relay_url, std::string_view token,
                               const std::vector<SyncDevice>& devices) {
  auto reply = relay_api_call(relay_url, "account/data", token, sync_body(devices));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 401) return base::fail("nicht angemeldet");
  if (reply->status != 200) return base::fail("Konto meldet Fehler " + std::to_string(reply->status));
  auto parsed = parse_sync_reply(reply->body);
  if (!parsed) return std::unexpected(answer_unclear(parsed.error().text()));
  // A 200 can still carry an error text; its devices are then dropped.
  if (!parsed->error.empty()) return base::fail(parsed->error);
  return parsed;
}

}  // namespace account
