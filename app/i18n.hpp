// Texts in German (the default) and English: by key from the row table, by
// German literal through the German-to-English map, and by German template.
// Every returned text lives until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace i18n {

enum : uint8_t { kGerman = 0, kEnglish = 1 };

// The process-wide language byte: 1 is English, anything else German.
void set_language(uint8_t lang);
uint8_t language();
// English exactly when the tag starts with the two bytes "en".
uint8_t language_from_tag(std::string_view tag);
inline void set_language_from_tag(std::string_view tag) { set_language(language_from_tag(tag)); }

struct I18nRow {
  std::string_view key;
  std::string_view de;
  std::string_view en;
};
struct LiteralPair {
  std::string_view de;
  std::string_view en;
};

using LiteralMap = std::unordered_map<std::string_view, std::string_view>;
// Built once, on the first English literal lookup.
const LiteralMap& build_literal_map();

// The text of `key` in the active language; an unknown key yields the key itself.
std::string_view tr(std::string_view key);
// The English text of a German literal when English is active and the map holds it.
std::string_view tr_literal(std::string_view german);
// tr_literal of the template with its "{}" placeholders filled in order.
std::string tr_fmt(std::string_view german_template, std::span<const std::string> args);

namespace impl {
// Shortest text that reads back to the same value.
std::string float_display(double v);
template <class T>
std::string display(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return float_display(double(v));
  } else {
    return std::to_string(v);
  }
}
}  // namespace impl

template <class... A>
std::string tr_fmt(std::string_view german_template, const A&... args) {
  std::vector<std::string> v;
  v.reserve(sizeof...(A));
  (v.push_back(impl::display(args)), ...);
  return tr_fmt(german_template, std::span<const std::string>(v));
}

// A transport error's text without its leading "nicht erreichbar: ", for texts that
// already say the server is unreachable.
std::string_view unreachable_detail(std::string_view reason);

// Fills "{}" placeholders of an already translated text, in order.
std::string fill(std::string_view text, std::span<const std::string> args);

// The text with every "Vantora" replaced by "Brenvik Remote"; replaced texts are
// built once per stored source text and kept.
std::string_view brand_text(std::string_view text);

}  // namespace i18n
