/*
 * Keeps the panel's log and status under the view's mutex and shortens texts to one line, counted
 * in code points.
 */
#include "assist/records.hpp"

#include "base/utf8.hpp"

namespace assist {

void AssistView::push_log(AssistLogKind kind, std::string text) {
  std::lock_guard lk(mu);
  push_log_locked(kind, std::move(text));
}

void AssistView::push_log_locked(AssistLogKind kind, std::string text) {
  log.push_back({kind, std::move(text)});
  // The 401st line triggers the cut, and 301 stay.
  if (log.size() > kMaxLogLines) log.erase(log.begin(), log.begin() + kLogTrimLines);
}

void AssistView::set_status(std::string text) {
  std::lock_guard lk(mu);
  status = std::move(text);
}

std::string short_text(std::string_view text, size_t max) {
  auto cps = base::utf8_decode(text);
  // CR LF becomes two blanks, and the mark comes on top of max.
  for (auto& c : cps)
    if (c == '\r' || c == '\n') c = ' ';
  if (cps.size() <= max) return base::utf8_encode(cps);
  cps.resize(max);
  return base::utf8_encode(cps) + "…";
}

}  // namespace assist
