/*
 * Folds names into search keys and filters TeamViewer entries with them, so that "Büro-PC 1" is
 * found by the key "büropc1".
 */
#include "account/search_keys.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "base/utf8.hpp"

namespace main {

std::string name_match_key(std::string_view text) {
  std::string out;
  for (char32_t cp : base::utf8_decode(text)) {
    if (cp == U' ' || cp == U'-' || cp == U'.' || cp == U'_') continue;
    if (cp >= U'A' && cp <= U'Z') {
      out += char(cp - U'A' + 'a');
    } else if (cp < 0xC0) {
      base::utf8_append(out, cp);
    } else {
      UChar src[2], dst[8];
      int32_t n = 0;
      // One character takes one or two UTF-16 units, and its lower case may be several characters:
      // U+0130 becomes "i" plus U+0307. The empty locale keeps the result independent of the
      // system language.
      U16_APPEND_UNSAFE(src, n, UChar32(cp));
      UErrorCode err = U_ZERO_ERROR;
      int32_t m = u_strToLower(dst, 8, src, n, "", &err);
      if (U_FAILURE(err) || m > 8) {
        base::utf8_append(out, cp);
        continue;
      }
      for (int32_t i = 0; i < m;) {
        UChar32 c;
        U16_NEXT(dst, i, m, c);
        base::utf8_append(out, char32_t(c));
      }
    }
  }
  return out;
}

}  // namespace main

namespace teamviewer {

bool entry_matches(std::string_view query_key, const Entry& entry) {
  if (query_key.empty()) return true;
  for (const std::string* field : {&entry.name, &entry.group, &entry.note})
    if (main::name_match_key(*field).find(query_key) != std::string::npos) return true;
  // A query of nothing but spaces leaves an empty pattern here and so matches.
  std::string id_query;
  for (char c : query_key)
    if (c != ' ') id_query += c;
  return entry.id.find(id_query) != std::string::npos;
}

}  // namespace teamviewer
