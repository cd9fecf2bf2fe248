// The relay-signed allow-list: fetched with a device-signed request, verified,
// applied to config.json's targets and kept in allow.json. The relay's gate rides along.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "tunnel/config/config.hpp"
#include "tunnel/config/identity.hpp"

namespace allow {

namespace fs = std::filesystem;

// Counts bytes after trimming: 65536 still pass, 65537 are refused before the document is opened.
inline constexpr std::size_t kMaxDocument = 65536;
// 1000 entries pass, and the 1001st refuses the whole document rather than cutting it short.
inline constexpr std::size_t kMaxTargets = 1000;

// Result of a successful verify: iat is above zero, ports are within 1..65535 and no port_id
// occurs twice.
struct AllowList {
  std::string device_id;  // digits
  std::vector<config::Target> targets;
  int64_t iat = 0;
};

struct AllowReject {
  enum class Kind { Format, Signature, KindMismatch, Device, Rollback, Conflict } kind = Kind::Format;
  std::string text;  // Format
  // Rollback fills both times, Conflict only got; the other kinds leave them at 0.
  int64_t got = 0, stored = 0;
  std::string reason() const;
};

// Contents of allow.json, the record of the last document applied.
struct Stored {
  uint32_t v = 1;
  int64_t iat = 0;
  uint64_t count = 0;
  uint64_t applied_at = 0;
  // The trimmed document text, kept whole because verify and apply_blob compare it byte for byte.
  std::string blob;
};

struct NoList {};
struct Unchanged { int64_t iat; uint64_t count; };
// added and removed hold port ids; repaired means the document was already stored and only
// config.json had to be rewritten.
struct Applied {
  int64_t iat;
  uint64_t count;
  std::vector<uint16_t> added, removed;
  bool repaired;
};
struct Rejected { AllowReject why; };
using Outcome = std::variant<NoList, Unchanged, Applied, Rejected>;
std::string debug(const Outcome& o);

struct RelayGate {
  // KeyUnknown is set by fetch_full from a 403 answer; parse_gate yields only the other four.
  enum class State { On, Probe, Off, KeyUnknown, Legacy } state = State::Legacy;
  // Between 1 and 3600 for a Probe made by parse_gate, 0 in its other results.
  uint32_t probe_left_s = 0;
  std::string name() const;
  bool operator==(const RelayGate&) const = default;
};

std::string request_message(std::string_view device_id, int64_t ts);
Result<nlohmann::json> build_request(const identity::DeviceIdentity& id, std::string_view device_id, int64_t ts);

// Document text, or none for "no list"; plus the gate the answer carried.
using Fetched = std::pair<Result<std::optional<std::string>>, std::optional<RelayGate>>;
Fetched fetch_full(const std::string& url, const nlohmann::json& request);
RelayGate parse_gate(const nlohmann::json& body);

std::variant<AllowList, AllowReject> verify(std::string_view doc, base::ByteView relay_key, std::string_view device_id,
                                            const std::optional<Stored>& stored);
// Holds the port on success or the finished error text, which verify uses as its Format reason.
std::variant<uint16_t, std::string> port_num(const nlohmann::json& v, std::string_view key, std::size_t index);

Result<Outcome> apply_blob(const fs::path& dir, std::string_view doc, base::ByteView relay_key);
std::pair<Result<Outcome>, std::optional<RelayGate>> refresh_gated(const fs::path& dir, const std::string& url,
                                                                   const identity::DeviceIdentity& id,
                                                                   base::ByteView relay_key);

fs::path state_path(const fs::path& dir);
std::optional<Stored> load_stored(const fs::path& dir);
std::string describe(const fs::path& dir);

}  // namespace allow
