// Enrolment: a relay-signed credential makes this PC a device of an organisation's tunnel.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "tunnel/config/config.hpp"
#include "tunnel/config/identity.hpp"
#include "tunnel/config/submit.hpp"

namespace enrol {

namespace fs = std::filesystem;

// In bytes. Longer text is a Format reject in check_enrol_token, while check_credential skips the
// token path and leaves it to orgticket::check.
inline constexpr std::size_t kMaxCredential = 65536;

struct EnrolOptions {
  std::vector<config::Target> ports;
  // Passed to the new key's save and noted in the audit event.
  bool rekey = false;
};

// What run_in takes from its surroundings; run fills it from the real paths, relay key and clock.
struct EnrolEnv {
  fs::path data_dir;
  // Read only when the config holds no device id.
  std::optional<fs::path> state_path;
  base::Bytes relay_key;  // 32 bytes
  // Unix time in seconds.
  uint64_t now = 0;
  std::vector<std::string> builtin_pins;
  // When empty, the request is written to disk but not posted.
  std::optional<std::string> enrol_url;
};

struct TicketCredential {
  std::string name;
  int64_t user = 0, org = 0, exp = 0;
  bool no_confirm = false, corvo = false;
};
struct TokenCredential {
  // Taken from the local device id after it matched the token's.
  std::string device_id;  // digits
  int64_t org = 0, iat = 0, exp = 0;
};
using Credential = std::variant<TicketCredential, TokenCredential>;

enum class TokenReject { Format, Signature, Kind, Device, Expired, Org };
const char* reject_name(TokenReject r);

using RelayResult = std::variant<std::monostate, submit::Reply, std::string>;

struct Outcome {
  config::Config config;
  std::vector<std::string> filled;
  // True when no config.json existed before the run.
  bool created = false;
  nlohmann::json request;
  // monostate when nothing was posted, a Reply even if the relay refused, a string when posting
  // failed.
  RelayResult relay;
};

Result<Outcome> run(std::string_view credential, const EnrolOptions& opt, bool submit_flag);
Result<Outcome> run_in(const EnrolEnv& env, std::string_view credential, const EnrolOptions& opt);

std::variant<Credential, std::string> check_credential(std::string_view text, base::ByteView relay_key,
                                                       std::string_view device_id, uint64_t now);
std::variant<TokenCredential, TokenReject> check_enrol_token(std::string_view text, base::ByteView relay_key,
                                                             std::string_view device_id, uint64_t now);
// The number 1234 and the string " 1234 " both give "1234"; types other than number and string
// give an empty string.
std::string json_id(const nlohmann::json& v);
std::string pop_message(std::string_view device_id, int64_t org, std::string_view pin, std::string_view credential);
Result<nlohmann::json> build_request(const identity::DeviceIdentity& id, std::string_view device_id, int64_t org,
                                     std::string_view credential);
std::variant<submit::Reply, std::string> submit_logged(const std::string& url, const nlohmann::json& request);
Result<submit::Reply> resubmit(const fs::path& data_dir, const std::string& url);
Result<base::Bytes> relay_pub();

}  // namespace enrol
