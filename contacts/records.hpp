// The contact records: friends and their PCs, friend requests, blocked contacts,
// meeting invitations and the cache book that holds them. Readers are strict
// (exact keys, exact types, one bad record refuses the whole document) and read
// either a parsed relay answer or the cache file's text, which also catches
// repeated keys and names line and column. Writers give every key in declared order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace friends {

enum class Richtung : uint8_t { Eingehend, Ausgehend };

struct FriendDevice {
  std::string vnid{};
  std::string label{};
  bool online = false;
  uint64_t gesehen = 0;
  bool operator==(const FriendDevice&) const = default;
};

struct Friend {
  std::string vnid{};
  std::string name{};
  uint64_t seit = 0;
  bool online = false;
  uint64_t gesehen = 0;  // Unix ms, 0 = never
  std::string person{};
  std::string handle{};
  std::vector<FriendDevice> geraete{};
  std::string quelle{};
  bool operator==(const Friend&) const = default;
};

struct Request {
  std::string vnid{};  // also read from "von_vnid"
  std::string name{};
  uint64_t wann = 0;  // Unix seconds
  Richtung richtung = Richtung::Eingehend;
  std::string nachricht{};
  bool online = false;
  std::string person{};
  std::string handle{};
  std::string quelle{};
  bool operator==(const Request&) const = default;
};

struct Blockiert {
  std::string vnid{};
  uint64_t seit = 0;
  std::string person{};
  std::string handle{};
  std::string name{};
  bool operator==(const Blockiert&) const = default;
};

// Read only: invitations are never written.
struct Einladung {
  std::string id{};
  std::string vnid{};
  std::string name{};
  std::string titel{};
  std::string link{};
  uint64_t wann = 0;
  bool online = false;
  bool operator==(const Einladung&) const = default;
};

// The whole content of freunde.json.
struct Buch {
  uint32_t version = 0;
  std::vector<Friend> freunde{};
  std::vector<Request> anfragen{};
  std::vector<Blockiert> blockiert{};
  std::string vnid{};
  std::string konto{};
  uint64_t stand = 0;
  bool operator==(const Buch&) const = default;
};

// The relay's answer to "stand".
struct Stand {
  bool ok = false;
  std::string vnid{};
  std::string konto{};
  std::vector<Friend> freunde{};
  std::vector<Request> eingehend{};
  std::vector<Request> ausgehend{};
  std::vector<Blockiert> blockiert{};
  std::string error{};
  bool operator==(const Stand&) const = default;
};

// The relay's answer to "einladungen".
struct EinladungenAntwort {
  std::vector<Einladung> einladungen{};
  bool operator==(const EinladungenAntwort&) const = default;
};

// Deeper nesting than this is refused, also inside skipped values.
inline constexpr int kMaxJsonDepth = 128;

// One record from JSON text (errors name line and column) or from a parsed value.
Result<Friend> read_friend(std::string_view text);
Result<Friend> read_friend(const nlohmann::json& value);
Result<FriendDevice> read_device(std::string_view text);
Result<FriendDevice> read_device(const nlohmann::json& value);
Result<Request> read_request(std::string_view text);
Result<Request> read_request(const nlohmann::json& value);
Result<Blockiert> read_blockiert(std::string_view text);
Result<Blockiert> read_blockiert(const nlohmann::json& value);
Result<Einladung> read_einladung(std::string_view text);
Result<Einladung> read_einladung(const nlohmann::json& value);

// A list: a JSON array of records, taken whole or not at all.
Result<std::vector<Friend>> read_friends(std::string_view text);
Result<std::vector<Friend>> read_friends(const nlohmann::json& value);
Result<std::vector<Request>> read_requests(std::string_view text);
Result<std::vector<Request>> read_requests(const nlohmann::json& value);
Result<std::vector<Blockiert>> read_blockiert_list(std::string_view text);
Result<std::vector<Blockiert>> read_blockiert_list(const nlohmann::json& value);
Result<std::vector<Einladung>> read_einladungen(const nlohmann::json& value);

// Relay answers, from the body text (a member given twice is an error) or a parsed value.
Result<Stand> read_stand(std::string_view text);
Result<Stand> read_stand(const nlohmann::json& value);
Result<EinladungenAntwort> read_einladungen_antwort(std::string_view text);
Result<EinladungenAntwort> read_einladungen_antwort(const nlohmann::json& value);

// The cache file: exactly one object, white space around it allowed, nothing else.
Result<Buch> parse_cache(std::string_view bytes);

// Writers into an ordered JSON value, every key in declared order.
void serialize(const FriendDevice& d, nlohmann::ordered_json& out);
void serialize(const Friend& f, nlohmann::ordered_json& out);
void serialize(const Request& r, nlohmann::ordered_json& out);
void serialize(const Blockiert& b, nlohmann::ordered_json& out);

// The cache file's bytes: two-space indentation, no final line feed.
std::string cache_text(const Buch& book);

std::string_view richtung_name(Richtung r);

}  // namespace friends
