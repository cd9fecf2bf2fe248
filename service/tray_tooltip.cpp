/*
 * Decides the tray state and builds its tooltip text from the values in TooltipInputs. tooltip_for
 * ranks the signs of a session: known viewer names go to controlled_form, which fits them into the
 * tip, and everything else goes to status_tooltip with a fixed or given line. Lengths are counted
 * in UTF-16 units while the text stays UTF-8, so the helpers step by whole characters.
 * status_tooltip does not limit its length; the caller has to cut its result.
 */
#include "service/tray_tooltip.hpp"

#include <algorithm>

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "base/files.hpp"

namespace tray {
namespace {

// Length in bytes of the UTF-8 sequence starting with `lead` (1 for a stray byte).
size_t seq_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Characters above U+FFFF take four bytes in UTF-8 and a surrogate pair in UTF-16.
size_t units_of(size_t bytes) { return bytes == 4 ? 2 : 1; }

std::string trimmed(std::string_view s) { return std::string(base::trim(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// "Name <address>" -> "Name".
std::string short_name(std::string_view name) {
  std::string n = trimmed(name);
  if (n.size() >= 1 && n.back() == '>') {
    // A text that is only "<address>" has no " <" and stays whole, so the result does not become
    // empty.
    size_t at = n.rfind(" <");
    if (at != std::string::npos && at != 0) n = trimmed(std::string_view(n).substr(0, at));
  }
  return n;
}

// Drops whole characters from the end until the text has fewer than 128 units.
void cut_to_tip(std::string& text) {
  while (utf16_length(text) > kTipUnits) {
    // Steps back over continuation bytes to the lead byte, so the erase never leaves half a
    // character.
    size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    text.erase(i);
  }
}

}  // namespace

size_t utf16_length(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    // The min keeps a sequence broken off at the end of the text from running past it.
    size_t n = std::min(seq_len(static_cast<unsigned char>(text[i])), text.size() - i);
    units += units_of(n);
    i += n;
  }
  return units;
}

std::string cut_utf16(std::string_view text, size_t max_units) {
  size_t units = 0, i = 0;
  while (i < text.size()) {
    size_t n = std::min(seq_len(static_cast<unsigned char>(text[i])), text.size() - i);
    // With two units used and a maximum of 3, a four-byte character would make 4, so the cut falls
    // before it.
    if (units + units_of(n) > max_units) break;
    units += units_of(n);
    i += n;
  }
  return std::string(text.substr(0, i));
}

// Tries the most names first and replaces the dropped ones by a count. Anna, Bernd and Clara with
// a budget of 10: all three need 18 units, "Anna, Bernd +1" needs 14, "Anna +2" needs 7 and is
// returned. Blank names count as "Unbekannt".
std::string join_names_fit(const std::vector<std::string>& names, std::optional<size_t> budget) {
  if (names.empty()) return "\xE2\x80\xA6";
  std::vector<std::string> clean;
  for (const auto& n : names) {
    std::string t = trimmed(n);
    clean.push_back(t.empty() ? std::string(i18n::tr_literal("Unbekannt")) : t);
  }
  const size_t n = clean.size();
  for (size_t k = n; k >= 1; --k) {
    std::string cand;
    for (size_t i = 0; i < k; ++i) cand += (i ? ", " : "") + clean[i];
    if (k < n) cand += " +" + std::to_string(n - k);
    if (!budget || utf16_length(cand) <= *budget) return cand;
  }
  // Reached only with a budget, since without one the first pass returns. A budget of 6 in that
  // example reserves 3 units for " +2" and 1 for the cut mark, leaving "An". A budget below the
  // reserve is exceeded, which controlled_form trims afterwards.
  std::string suffix = n > 1 ? " +" + std::to_string(n - 1) : std::string();
  size_t reserve = utf16_length(suffix) + 1;
  size_t room = *budget > reserve ? *budget - reserve : 0;
  return cut_utf16(clean[0], room) + "\xE2\x80\xA6" + suffix;
}

std::pair<TrayState, std::string> status_tooltip(std::string_view version, std::string_view id,
                                                 std::string_view net_status, std::string_view line, bool remote) {
  std::string second = id.empty() ? std::string(net_status) : "ID " + partners::format_id(id);
  std::string third = remote ? std::string(line) : std::string(i18n::tr_literal("Bereit für Verbindungen"));
  std::string text = std::string(kProductName) + " " + std::string(version) + "\n" + second + "\n" + third;
  // Remote wins over a missing ID; `line` is used only when remote.
  TrayState state = remote ? TrayState::Remote : (id.empty() ? TrayState::NoId : TrayState::Ready);
  return {state, text};
}

namespace {

std::pair<TrayState, std::string> controlled_form(const TooltipInputs& in, const std::vector<std::string>& names) {
  std::string header = std::string(kProductName) + " " + std::string(kVersion);
  std::string label(i18n::tr_literal("ferngesteuert von:"));
  std::string id_line = in.id.empty() ? std::string() : "\nID " + partners::format_id(in.id);
  // The two ones are the line break after the header and the space after the label. With the
  // German label that is 22 + 1 + 18 + 1 = 42, leaving 85 units for names and ID.
  size_t used = utf16_length(header) + 1 + utf16_length(label) + 1;
  // The test keeps the unsigned subtraction from wrapping.
  size_t budget = used > kTipUnits ? 0 : kTipUnits - used;
  std::string full = join_names_fit(names, std::nullopt);
  std::vector<std::string> shorts;
  for (const auto& n : names) shorts.push_back(short_name(n));
  std::string short_text = join_names_fit(shorts, std::nullopt);
  size_t id_len = utf16_length(id_line);
  std::string chosen, tail;
  // Full names matter more than the ID, so the ID line goes before the names are shortened. Short
  // names may bring it back; cutting the list is the last step.
  if (utf16_length(full) + id_len <= budget) {
    chosen = full;
    tail = id_line;
  } else if (utf16_length(full) <= budget) {
    chosen = full;
  } else if (utf16_length(short_text) + id_len <= budget) {
    chosen = short_text;
    tail = id_line;
  } else {
    chosen = join_names_fit(shorts, budget);
  }
  std::string text = header + "\n" + label + " " + chosen + tail;
  cut_to_tip(text);
  return {TrayState::Remote, text};
}

}  // namespace

std::pair<TrayState, std::string> tooltip_for(const TooltipInputs& in) {
  if (!in.host_kept) return {TrayState::NoId, std::string(kProductName)};
  auto status = [&](std::string_view line, bool remote) {
    return status_tooltip(kVersion, in.id, in.net_status, line, remote);
  };
  // Comes first so that a leftover status text or a published record cannot show a session that
  // has ended.
  if (in.idle_host && !in.controlling) return status("", false);
  bool counts = false;
  if (in.published && in.published->remote) {
    // A stamp ahead of the clock counts as age 0. An age of 89 s still counts, 90 s does not.
    int64_t age = in.now > in.published->at ? in.now - in.published->at : 0;
    counts = age <= 89;
  }
  const std::vector<std::string>* names = nullptr;
  if (!in.live_names.empty()) {
    names = &in.live_names;
  } else if (counts && !in.published->names.empty()) {
    names = &in.published->names;
  }
  if (names) return controlled_form(in, *names);
  // Checked after the names, so being controlled by a named viewer outranks controlling another
  // PC.
  if (in.controlling) return status(in.session_status, true);
  if (ascii_lower(in.session_status).find("sitzung mit") != std::string::npos) return status(in.session_status, true);
  // A fresh record without names still shows as remote, with a general line.
  if (counts) return status(i18n::tr_literal("Dieser Computer wird ferngesteuert"), true);
  return status("", false);
}

}  // namespace tray
