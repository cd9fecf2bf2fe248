/*
 * Reads JSON values for typed readers from two kinds of source: raw text, parsed in place, and an
 * already parsed nlohmann value. Both offer the same calls for text, numbers, flags and null and
 * word their type errors alike, but only the text source can add a line and column. The text
 * source moves one position forward through the input: a call skips white space, picks a token by
 * its first character and leaves the position behind what it consumed. Once the outermost value is
 * read, finish checks that nothing but white space follows.
 */
#include "contacts/json_source.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace friends::impl {

std::string float_text(double d) {
  if (!std::isfinite(d)) return d != d ? "NaN" : (d < 0 ? "-inf" : "inf");
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 characters. 400 holds both.
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  if (ec != std::errc()) return "0.0";
  std::string s(buf.data(), end);
  // The added ".0" keeps a whole number recognisable as floating point in a message: 3 becomes
  // "3.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// For messages only: quotes and backslashes are escaped, while control characters go through as
// they are, so the result is not necessarily valid JSON.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// ---- text ----

Error TextSource::error_at(size_t consumed, std::string msg) const {
  if (consumed > s_.size()) consumed = s_.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < consumed; ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  msg += " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
  return Error(std::move(msg));
}

// Looks ahead without taking the bracket, so the matching read can follow. Other also covers the
// end of the text and faulty input; the next read reports those.
Form TextSource::form() {
  ws();
  if (pos_ < s_.size()) {
    if (s_[pos_] == '{') return Form::Object;
    if (s_[pos_] == '[') return Form::Array;
  }
  return Form::Other;
}

Error TextSource::value_expected() {
  if (pos_ >= s_.size()) return error("EOF while parsing a value");
  return error_at(pos_ + 1, "expected value");
}

// Builds the error for a value of the wrong type and never reports success. It first reads the
// value it found, so a malformed one gives its own syntax error instead, and the position moves
// past a scalar. For an object or array only the opening bracket is taken.
Error TextSource::type_error(std::string_view expected) {
  ws();
  if (pos_ >= s_.size()) return value_expected();
  char c = s_[pos_];
  switch (c) {
    case '"': {
      auto t = string_token();
      if (!t) return t.error();
      return error(invalid_type("string " + quote_text(*t), expected));
    }
    case '{':
      ++pos_;
      return error(invalid_type("map", expected));
    case '[':
      ++pos_;
      return error(invalid_type("sequence", expected));
    case 't':
      if (auto r = literal("true"); !r) return r.error();
      return error(invalid_type("boolean `true`", expected));
    case 'f':
      if (auto r = literal("false"); !r) return r.error();
      return error(invalid_type("boolean `false`", expected));
    case 'n':
      if (auto r = literal("null"); !r) return r.error();
      return error(invalid_type("null", expected));
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = number_token();
    if (!n) return n.error();
    switch (n->kind) {
      case Number::Unsigned:
        return error(invalid_type("integer `" + std::to_string(n->u) + "`", expected));
      case Number::Negative:
        return error(invalid_type("integer `" + std::to_string(n->i) + "`", expected));
      case Number::Float:
        return error(invalid_type("floating point `" + float_text(n->f) + "`", expected));
    }
  }
  // Reached when the character cannot begin a JSON value, such as a comma or a closing bracket.
  return value_expected();
}

// Matches letter by letter so the error names the exact place: "nul" ends too early, while "nulx"
// fails at column 4. What follows the word is not looked at, so in "truex" the x is left for the
// next read.
Status TextSource::literal(std::string_view word) {
  for (char w : word) {
    if (pos_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (s_[pos_] != w) return std::unexpected(error_at(pos_ + 1, "expected ident"));
    ++pos_;
  }
  return base::ok();
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes. U+20AC takes the three-byte branch and becomes E2
// 82 AC. Surrogates are not checked here; string_token has joined or refused them before.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at s[i] (lead byte >= 0x80), 0 when invalid.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  // C0 and C1 could only start overlong two-byte forms, and leads above F4 would go past U+10FFFF,
  // so those are refused by the first byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, which spell a small code point with too many bytes: E0 80 80 decodes
  // to 0 but uses three. The next test refuses surrogates, such as ED A0 80 for U+D800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

// Expects the position on the opening quote and skips it unchecked. Returns the decoded text with
// the position behind the closing quote.
Result<std::string> TextSource::string_token() {
  ++pos_;  // '"'
  std::string out;
  for (;;) {
    // Plain ASCII is copied in runs; the scan stops at a quote, a backslash, a control character
    // or a non-ASCII byte, and these are handled one at a time below.
    size_t run = pos_;
    while (run < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(s_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return std::unexpected(error_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      size_t n = utf8_sequence(s_, pos_);
      if (n == 0) return std::unexpected(error_at(pos_ + 1, "invalid unicode code point"));
      out.append(s_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    // backslash
    ++pos_;
    if (pos_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
    char e = s_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> int {
          // The length is checked before the digits are read, and the position moves on only when
          // all four are valid.
          if (pos_ + 4 > s_.size()) return -1;
          int v = 0;
          for (int k = 0; k < 4; ++k) {
            int d = hex_digit(s_[pos_ + k]);
            if (d < 0) return -1;
            v = v * 16 + d;
          }
          pos_ += 4;
          return v;
        };
        int hi = hex4();
        if (hi < 0) return std::unexpected(error("invalid escape"));
        uint32_t cp = static_cast<uint32_t>(hi);
        // A low surrogate has to follow a high one, so meeting it first is an error.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
            return std::unexpected(error("unexpected end of hex escape"));
          pos_ += 2;
          int lo = hex4();
          if (lo < 0) return std::unexpected(error("invalid escape"));
          if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          // Each half carries ten bits. D83D and DE00 give 10000 + F400 + 200, which is 1F600 in
          // hexadecimal.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

// Expects the position on a minus sign or a digit. The scan enforces the JSON grammar first; the
// conversion afterwards works on exactly the characters it accepted.
Result<TextSource::Number> TextSource::number_token() {
  size_t start = pos_;
  bool neg = false;
  if (s_[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  auto digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  if (!digit(pos_)) return std::unexpected(pos_ >= s_.size() ? error("EOF while parsing a value") : error_at(pos_ + 1, "invalid number"));
  if (s_[pos_] == '0') {
    ++pos_;
    // JSON allows no leading zeros: "0" and "0.5" pass, "01" fails at the second digit.
    if (digit(pos_)) return std::unexpected(error_at(pos_ + 1, "invalid number"));
  } else {
    while (digit(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < s_.size() && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit(pos_)) return std::unexpected(pos_ >= s_.size() ? error("EOF while parsing a value") : error_at(pos_ + 1, "invalid number"));
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return std::unexpected(pos_ >= s_.size() ? error("EOF while parsing a value") : error_at(pos_ + 1, "invalid number"));
    while (digit(pos_)) ++pos_;
  }
  const char* first = s_.data() + start;
  const char* last = s_.data() + pos_;
  Number n{Number::Float};
  // Integers are tried in 64 bits first because a double holds whole numbers exactly only up to
  // 2^53. 18446744073709551615 still fits as unsigned; one more falls through to the
  // floating-point conversion.
  if (!is_float) {
    if (!neg) {
      auto [p, ec] = std::from_chars(first, last, n.u);
      if (ec == std::errc() && p == last) {
        n.kind = Number::Unsigned;
        return n;
      }
    } else {
      auto [p, ec] = std::from_chars(first, last, n.i);
      if (ec == std::errc() && p == last) {
        n.kind = Number::Negative;
        return n;
      }
    }
  }
  // Fractions, exponents and integers beyond 64 bits are floating point.
  auto [p, ec] = std::from_chars(first, last, n.f);
  if (ec == std::errc::result_out_of_range) n.f = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  n.kind = Number::Float;
  return n;
}

Result<std::string> TextSource::text() {
  ws();
  // type_error skips white space again, which does no harm, and also covers the end of the text.
  if (pos_ < s_.size() && s_[pos_] == '"') return string_token();
  return std::unexpected(type_error("a string"));
}

Result<uint64_t> TextSource::u64(std::string_view expected) {
  ws();
  if (pos_ < s_.size() && (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9'))) {
    auto n = number_token();
    if (!n) return std::unexpected(n.error());
    // The spelling decides, not the value: 3 is accepted, while 3.0 and 1e3 are floating point and
    // are refused.
    if (n->kind == Number::Unsigned) return n->u;
    if (n->kind == Number::Negative)
      return std::unexpected(error("invalid value: integer `" + std::to_string(n->i) + "`, expected " + std::string(expected)));
    return std::unexpected(error(invalid_type("floating point `" + float_text(n->f) + "`", expected)));
  }
  return std::unexpected(type_error(expected));
}

Result<bool> TextSource::flag() {
  ws();
  // The first letter commits to the literal, so "tru" is reported as an unfinished value and not
  // as a wrong type.
  if (pos_ < s_.size() && s_[pos_] == 't') {
    if (auto r = literal("true"); !r) return std::unexpected(r.error());
    return true;
  }
  if (pos_ < s_.size() && s_[pos_] == 'f') {
    if (auto r = literal("false"); !r) return std::unexpected(r.error());
    return false;
  }
  return std::unexpected(type_error("a boolean"));
}

Status TextSource::null_value(std::string_view expected) {
  ws();
  if (pos_ < s_.size() && s_[pos_] == 'n') return literal("null");
  return std::unexpected(type_error(expected));
}

// Passes over one value of whatever type, while still checking its syntax, so a broken string or
// number inside a skipped member fails the read.
Status TextSource::skip() {
  ws();
  if (pos_ >= s_.size()) return std::unexpected(value_expected());
  char c = s_[pos_];
  switch (c) {
    case '{':
      // The callback consumes the member's value by calling skip again, so nested objects and
      // arrays are walked recursively, one level of calls per level of nesting.
      return object([&](std::string_view) { return skip(); });
    case '[':
      return array([&](size_t) { return skip(); });
    case '"':
      if (auto t = string_token(); !t) return std::unexpected(t.error());
      return base::ok();
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    if (auto n = number_token(); !n) return std::unexpected(n.error());
    return base::ok();
  }
  return std::unexpected(value_expected());
}

// Call it after the outermost value; a second value in the text, as in "{} {}", is an error here.
Status TextSource::finish() {
  ws();
  if (pos_ < s_.size()) return std::unexpected(error_at(pos_ + 1, "trailing characters"));
  return base::ok();
}

// ---- parsed value ----

Error ValueSource::type_error(std::string_view expected) const {
  const auto& v = *cur_;
  std::string found;
  switch (v.type()) {
    case nlohmann::json::value_t::null: found = "null"; break;
    case nlohmann::json::value_t::boolean: found = v.get<bool>() ? "boolean `true`" : "boolean `false`"; break;
    case nlohmann::json::value_t::number_unsigned: found = "integer `" + std::to_string(v.get<uint64_t>()) + "`"; break;
    case nlohmann::json::value_t::number_integer: found = "integer `" + std::to_string(v.get<int64_t>()) + "`"; break;
    case nlohmann::json::value_t::number_float: found = "floating point `" + float_text(v.get<double>()) + "`"; break;
    case nlohmann::json::value_t::string: found = "string " + quote_text(v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: found = "sequence"; break;
    case nlohmann::json::value_t::object: found = "map"; break;
    // Covers the remaining nlohmann kinds, binary and discarded, which have no JSON spelling.
    default: found = "unit"; break;
  }
  return Error(invalid_type(found, expected));
}

Result<std::string> ValueSource::text() {
  if (cur_->is_string()) return cur_->get_ref<const std::string&>();
  return std::unexpected(type_error("a string"));
}

Result<uint64_t> ValueSource::u64(std::string_view expected) {
  // The unsigned test has to come first, because is_number_integer is true for unsigned values
  // too, and a number above the int64_t range would come out wrong through the signed read.
  if (cur_->is_number_unsigned()) return cur_->get<uint64_t>();
  if (cur_->is_number_integer()) {
    int64_t i = cur_->get<int64_t>();
    // A value built in code from a signed integer can be stored as signed without being negative,
    // so 5 is accepted in either form.
    if (i >= 0) return static_cast<uint64_t>(i);
    return std::unexpected(error("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(expected)));
  }
  return std::unexpected(type_error(expected));
}

Result<bool> ValueSource::flag() {
  if (cur_->is_boolean()) return cur_->get<bool>();
  return std::unexpected(type_error("a boolean"));
}

Status ValueSource::null_value(std::string_view expected) {
  if (cur_->is_null()) return base::ok();
  return std::unexpected(type_error(expected));
}

}  // namespace friends::impl
