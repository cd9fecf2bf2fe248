/*
 * Parses JSON with a handler that builds the tree itself, since an ordinary tree no longer shows
 * that a key came twice. Callers get the tree from parse, check an object's keys with Reader, and
 * convert single values with the as_ functions, whose errors name the key. Failures come back as
 * results, not as exceptions.
 */
#include "tunnel/config/strict_json.hpp"

#include <limits>
#include <vector>

#include "base/utf8.hpp"

namespace strictjson {
namespace {

using nlohmann::json;

// Builds the document itself so that it sees every key of an object.
class Sax : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    json& o = *stack_.back();
    // A key enters the object only with its value, so for {"a":1,"a":2} the second "a" is found
    // here and parsing stops.
    if (o.contains(k)) return fail("duplicate field `" + k + "`");
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

 private:
  bool fail(std::string e) {
    // The first error wins, and returning false makes the parser stop.
    if (error.empty()) error = std::move(e);
    return false;
  }
  // Stores a value where the parser stands: as the root, under the last key, or at the end of an
  // array. The returned address is that of the stored value, which open needs for its stack.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    // The key is used up at once, so in {"a":{"b":1},"c":2} the inner "b" may overwrite key_ after
    // the inner object has been placed under "a".
    if (top.is_object()) return &(top[key_] = std::move(v));
    top.push_back(std::move(v));
    return &top.back();
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    // Tested before the push, so 64 open containers are allowed and the 65th fails.
    if (stack_.size() >= 64) return fail("nesting too deep");
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // The open containers, outermost first. The pointers stay valid because a parent receives
  // nothing new while a child is open; its elements move only after the child has been taken off
  // the stack.
  std::vector<json*> stack_;
  std::string key_;
};

std::string type_text(const json& v) {
  if (v.is_string()) return "string \"" + v.get<std::string>() + "\"";
  // Must come before is_number, which is true for floating point as well.
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_number()) return "integer `" + v.dump() + "`";
  if (v.is_boolean()) return "boolean `" + v.dump() + "`";
  if (v.is_null()) return "null";
  if (v.is_array()) return "sequence";
  return "map";
}

Error invalid(const json& v, std::string_view key, std::string_view want) {
  return Error("invalid type for `" + std::string(key) + "`: " + type_text(v) + ", expected " + std::string(want));
}

}  // namespace

Result<json> parse(std::string_view text) {
  if (!base::is_valid_utf8(text)) return base::fail("text is not UTF-8");
  Sax sax;
  bool ok = false;
  try {
    ok = json::sax_parse(text, &sax);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  if (!ok) return base::fail(sax.error.empty() ? std::string("not JSON") : sax.error);
  return std::move(sax.root);
}

std::string plain_error(std::string_view text) {
  try {
    // The tree is not wanted, only the exception's text. A text that parses after all falls
    // through to the general message.
    json j = json::parse(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "not JSON";
}

Status Reader::only(std::initializer_list<std::string_view> known) const {
  if (!obj.is_object()) return base::fail("invalid type: " + type_text(obj) + ", expected a map");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool found = false;
    // Compares with each known name, with case; the first key that matches none ends the check.
    for (auto k : known) found = found || it.key() == k;
    if (!found) return base::fail("unknown field `" + it.key() + "`");
  }
  return base::ok();
}

const json* Reader::get(std::string_view key) const {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into the document, so it must not outlive the object the Reader refers to.
  return &*it;
}

Result<int64_t> as_i64(const json& v, std::string_view key) {
  // The parser keeps integers without a minus sign as unsigned. 9223372036854775808 is one above
  // the i64 range and is refused here instead of turning negative.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return base::fail("`" + std::string(key) + "`: integer " + v.dump() + " out of range for i64");
    return int64_t(v.get<uint64_t>());
  }
  // Also true for unsigned values, but those have returned above. A 1.0 is floating point and is
  // refused as a wrong type.
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::unexpected(invalid(v, key, "i64"));
}

Result<uint16_t> as_u16(const json& v, std::string_view key) {
  if (v.is_number_integer()) {
    // 0 and 65535 pass, -1 and 65536 are refused, so the cast below loses nothing.
    if (v.is_number_unsigned() ? v.get<uint64_t>() > 65535 : (v.get<int64_t>() < 0 || v.get<int64_t>() > 65535))
      return base::fail("`" + std::string(key) + "`: integer " + v.dump() + " out of range for u16");
    return uint16_t(v.get<int64_t>());
  }
  return std::unexpected(invalid(v, key, "u16"));
}

Result<std::string> as_string(const json& v, std::string_view key) {
  if (!v.is_string()) return std::unexpected(invalid(v, key, "a string"));
  return v.get<std::string>();
}

Result<std::vector<std::string>> as_strings(const json& v, std::string_view key) {
  if (!v.is_array()) return std::unexpected(invalid(v, key, "a sequence"));
  std::vector<std::string> out;
  // An empty array gives an empty list. The first entry that is not a string fails the whole list,
  // and the error carries the array's key.
  for (const auto& e : v) {
    auto s = as_string(e, key);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace strictjson
