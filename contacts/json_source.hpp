// The two sources the contact readers take records from: JSON text read in one
// pass (repeated keys are visible, errors carry line and column) and a JSON value
// that was parsed before. Both offer the same small set of steps, so one reader
// template serves both. Internal to contacts/.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "contacts/records.hpp"

namespace friends::impl {

// "1000.0", "1.5", "18446744073709552000.0": shortest round trip, never an exponent.
std::string float_text(double d);
// A text as it shows inside an error: in quotes, quotes and backslashes escaped.
std::string quote_text(std::string_view s);

inline std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

enum class Form { Object, Array, Other };

class TextSource {
 public:
  static constexpr bool kText = true;
  explicit TextSource(std::string_view s) : s_(s) {}

  Error error(std::string msg) const { return error_at(pos_, std::move(msg)); }
  Error error_at(size_t consumed, std::string msg) const;
  // An error about the member key just read (a repeated or unknown name).
  Error key_error(std::string msg) const { return error_at(key_end_, std::move(msg)); }

  Form form();
  bool at_string() {
    ws();
    return pos_ < s_.size() && s_[pos_] == '"';
  }
  // Describes the value ahead (consuming it) as a type error.
  Error type_error(std::string_view expected);

  Result<std::string> text();
  Result<uint64_t> u64(std::string_view expected = "u64");
  Result<bool> flag();
  Status null_value(std::string_view expected);
  Status skip();

  // Calls on_key(key) once per member; on_key reads or skips the value.
  template <class F>
  Status object(F&& on_key) {
    ws();
    ++pos_;  // '{'
    if (++depth_ > kMaxJsonDepth) return std::unexpected(error("recursion limit exceeded"));
    std::string key;
    bool first = true;
    for (;;) {
      ws();
      if (pos_ >= s_.size()) return std::unexpected(error("EOF while parsing an object"));
      char c = s_[pos_];
      if (c == '}') {
        if (!first) return std::unexpected(error_at(pos_ + 1, "trailing comma"));
        ++pos_;
        break;
      }
      if (c != '"') return std::unexpected(error_at(pos_ + 1, "key must be a string"));
      auto k = string_token();
      if (!k) return std::unexpected(k.error());
      key_end_ = pos_;
      ws();
      if (pos_ >= s_.size()) return std::unexpected(error("EOF while parsing an object"));
      if (s_[pos_] != ':') return std::unexpected(error_at(pos_ + 1, "expected `:`"));
      ++pos_;
      if (auto r = on_key(std::string_view(*k)); !r) return r;
      ws();
      if (pos_ >= s_.size()) return std::unexpected(error("EOF while parsing an object"));
      c = s_[pos_];
      if (c == ',') {
        ++pos_;
        first = false;
        ws();
        if (pos_ < s_.size() && s_[pos_] == '}') return std::unexpected(error_at(pos_ + 1, "trailing comma"));
        continue;
      }
      if (c == '}') {
        ++pos_;
        break;
      }
      return std::unexpected(error_at(pos_ + 1, "expected `,` or `}`"));
    }
    --depth_;
    return base::ok();
  }

  // Calls on_item(index) once per element; on_item reads or skips it.
  template <class F>
  Status array(F&& on_item) {
    ws();
    ++pos_;  // '['
    if (++depth_ > kMaxJsonDepth) return std::unexpected(error("recursion limit exceeded"));
    size_t i = 0;
    ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      --depth_;
      return base::ok();
    }
    for (;;) {
      if (auto r = on_item(i++); !r) return r;
      ws();
      if (pos_ >= s_.size()) return std::unexpected(error("EOF while parsing a list"));
      char c = s_[pos_];
      if (c == ',') {
        ++pos_;
        ws();
        if (pos_ < s_.size() && s_[pos_] == ']') return std::unexpected(error_at(pos_ + 1, "trailing comma"));
        continue;
      }
      if (c == ']') {
        ++pos_;
        break;
      }
      return std::unexpected(error_at(pos_ + 1, "expected `,` or `]`"));
    }
    --depth_;
    return base::ok();
  }

  // Position of the value ahead, for an error found at its first byte.
  size_t value_start() {
    ws();
    return pos_ + 1;
  }
  // Only white space may follow the document.
  Status finish();

 private:
  void ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }
  Result<std::string> string_token();  // at '"'
  struct Number {
    enum Kind { Unsigned, Negative, Float } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  Result<Number> number_token();
  Status literal(std::string_view word);
  Error value_expected();

  std::string_view s_;
  size_t pos_ = 0;
  size_t key_end_ = 0;
  int depth_ = 0;
};

class ValueSource {
 public:
  static constexpr bool kText = false;
  explicit ValueSource(const nlohmann::json& v) : cur_(&v) {}

  Error error(std::string msg) const { return Error(std::move(msg)); }
  Error key_error(std::string msg) const { return Error(std::move(msg)); }
  Form form() const {
    if (cur_->is_object()) return Form::Object;
    if (cur_->is_array()) return Form::Array;
    return Form::Other;
  }
  bool at_string() const { return cur_->is_string(); }
  Error type_error(std::string_view expected) const;

  Result<std::string> text();
  Result<uint64_t> u64(std::string_view expected = "u64");
  Result<bool> flag();
  Status null_value(std::string_view expected);
  Status skip() { return base::ok(); }

  template <class F>
  Status object(F&& on_key) {
    if (++depth_ > kMaxJsonDepth) return std::unexpected(error("recursion limit exceeded"));
    const nlohmann::json* self = cur_;
    for (auto it = self->begin(); it != self->end(); ++it) {
      cur_ = &it.value();
      auto r = on_key(std::string_view(it.key()));
      cur_ = self;
      if (!r) return r;
    }
    --depth_;
    return base::ok();
  }
  template <class F>
  Status array(F&& on_item) {
    if (++depth_ > kMaxJsonDepth) return std::unexpected(error("recursion limit exceeded"));
    const nlohmann::json* self = cur_;
    size_t i = 0;
    for (const auto& el : *self) {
      cur_ = &el;
      auto r = on_item(i++);
      cur_ = self;
      if (!r) return r;
    }
    --depth_;
    return base::ok();
  }
  size_t value_start() const { return 0; }
  Status finish() const { return base::ok(); }
  size_t size() const { return cur_->size(); }

 private:
  const nlohmann::json* cur_;
  int depth_ = 0;
};

}  // namespace friends::impl
