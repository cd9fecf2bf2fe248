/*
 * Finds ondara's state.json and takes the device id from it as a string of 6 to 16 decimal digits.
 * state_path names the place, read_from loads the file and adds its path to errors, and
 * parse_state judges the text alone.
 */
#include "tunnel/config/ondara_id.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/known_folders.hpp"
#include "tunnel/config/strict_json.hpp"

namespace ondara_id {

std::filesystem::path state_path() {
  auto d = base::env("OD_TUNNEL_ONDARA_DIR");
  if (d && base::is_valid_utf8(*d) && !base::trim(*d).empty()) return std::filesystem::path(*d) / "state.json";
  // The agent writes it into its exchange folder there.
  return known_folders::machine_data() / "Ondara" / "consent" / "state.json";
}

Result<std::string> parse_state(std::string_view text) {
  using nlohmann::json;
  // Parsing without exceptions marks bad text as discarded. Only then is it parsed a second time,
  // by plain_error, to get a message.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(Error(strictjson::plain_error(text)).with_context("state.json is not JSON"));
  const Error none("state.json carries no device id");
  if (!doc.is_object()) return std::unexpected(none);
  auto it = doc.find("id");
  if (it == doc.end()) return std::unexpected(none);
  // The id may be a string or a number: " 123456789 " and 123456789 both give "123456789". A
  // negative or fractional number fails the digit test below, since its dump contains a sign or a
  // point, and 12345 is too short.
  std::string id;
  if (it->is_string()) id = std::string(base::trim(it->get<std::string>()));
  else if (it->is_number()) id = it->dump();
  else return std::unexpected(none);
  if (id.size() < 6 || id.size() > 16 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(none);
  return id;
}

Result<std::string> read_from(const std::optional<std::filesystem::path>& path) {
  if (!path) return base::fail("no ondara installation known on this system");
  auto text = base::read_file(*path, 1u << 20);
  if (!text || !base::is_valid_utf8(*text))
    return base::fail("ondara device id not found (" + path->string() + ": " +
                      (text ? std::string("not UTF-8") : text.error().cause) +
                      "). Ondara must be installed as a service and online once; or put \"device_id\" into config.json");
  auto id = parse_state(*text);
  if (!id) return std::unexpected(id.error().with_context(path->string()));
  return id;
}

}  // namespace ondara_id
