/*
 * Issues, stores and withdraws short-lived tokens kept in one JSON file. Nothing is cached:
 * creating or removing a ticket loads the list, changes it and writes the whole file back. Loading
 * passes each array element through read_claims, which drops expired or unreadable entries, so the
 * next save also clears them from disk.
 */
#include "security/meet_ticket.hpp"

#include <chrono>

#include "base/json.hpp"
#include "platform/known_folders.hpp"
#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "security/digest.hpp"
#include "security/random.hpp"
#include "security/sealed_text.hpp"
#include "security/secret_file.hpp"
#include "base/utf8.hpp"

namespace meetticket {
namespace {

using nlohmann::json;

uint64_t now_seconds(const base::Clock& clock) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return s < 0 ? 0 : uint64_t(s);
}

// The high 64 bits of v * 57 are an index from 0 to 56. Draws whose low half is 57 * 2^58 or more
// are repeated, which leaves exactly 2^58 values of v for each character and so no bias. For v =
// 2^63 the product is 28.5 * 2^64: the index is 28 and the low half, 2^63, passes.
char random_token_char() {
  for (;;) {
    auto r = crypto::random_bytes(8);
    uint64_t v = 0;
    for (uint8_t b : r) v = (v << 8) | b;
    unsigned __int128 p = (unsigned __int128)v * 57;
    if (uint64_t(p) >= uint64_t(57) << 58) continue;
    return kTokenAlphabet[size_t(p >> 64)];
  }
}

// Every byte up to the longer length is looked at.
bool same_token(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() != b.size();
  for (size_t i = 0; i < n; ++i) {
    // Missing bytes read as 0; the length comparison above still keeps a token apart from the same
    // token with a zero byte appended.
    unsigned char x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    diff |= unsigned(x ^ y);
  }
  return diff == 0;
}

}  // namespace

std::filesystem::path tickets_path() { return known_folders::config_dir() / "meet_tickets.json"; }

std::string ticket_digest(std::string_view token) {
  static const uint8_t zero = 0;
  auto d = crypto::sha256({base::as_bytes("brenvik-remote meeting ticket v1"), base::ByteView(&zero, 1),
                           base::as_bytes(token)});
  return base::hex_encode(base::ByteView(d.data(), 8));
}

std::string clean_label(std::string_view label) {
  std::vector<char32_t> kept;
  for (char32_t c : base::utf8_decode(label)) {
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    // Counted in code points after the filter, so dropped characters use up no room and no UTF-8
    // sequence is cut.
    if (kept.size() == 48) break;
    kept.push_back(c);
  }
  return base::utf8_encode(kept);
}

std::string create_ticket(std::string_view label, const base::Clock& clock) {
  std::string token;
  for (int i = 0; i < 24; ++i) token += random_token_char();
  auto list = load_tickets(clock);
  list.push_back({token, clean_label(label), now_seconds(clock) + kLifetimeSeconds});
  // New tickets go to the end, so with 8 live ones this makes 9 and the first in the list is
  // dropped.
  if (list.size() > kMaxTickets) list.erase(list.begin(), list.end() - kMaxTickets);
  save_tickets(list);
  return token;
}

std::optional<MeetTicket> read_claims(const json& e, uint64_t now) {
  if (!e.is_object()) return std::nullopt;
  auto bis = e.find("bis");
  if (bis == e.end() || !bis->is_number_integer()) return std::nullopt;
  uint64_t b;
  if (bis->is_number_unsigned()) b = bis->get<uint64_t>();
  else if (bis->get<int64_t>() >= 0) b = uint64_t(bis->get<int64_t>());
  else return std::nullopt;
  auto t = e.find("t");
  if (t == e.end() || !t->is_string()) return std::nullopt;
  auto token = crypto::open_host_password(t->get_ref<const std::string&>());
  // A ticket created at 1000 has bis 1180: it loads at 1179 and is refused at 1180. The empty
  // check is needed because an empty t opens successfully as an empty token.
  if (!token || token->empty() || now >= b) return std::nullopt;
  MeetTicket m{*token, {}, b};
  // The label is optional: if it is absent or does not open, the ticket stays valid with an empty
  // label.
  if (auto w = e.find("w"); w != e.end() && w->is_string())
    if (auto label = crypto::open_host_password(w->get_ref<const std::string&>())) m.w = *label;
  return m;
}

std::vector<MeetTicket> parse_tickets(std::string_view text, uint64_t now) {
  std::vector<MeetTicket> out;
  json doc = json::parse(base::strip_boms(text), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return out;
  for (const auto& e : doc)
    if (auto m = read_claims(e, now)) out.push_back(std::move(*m));
  return out;
}

std::vector<MeetTicket> load_tickets(const base::Clock& clock) {
  auto text = base::read_file(tickets_path(), 1 << 20);
  if (!text || !base::is_valid_utf8(*text)) return {};
  return parse_tickets(*text, now_seconds(clock));
}

void save_tickets(const std::vector<MeetTicket>& tickets) {
  std::string text;
  try {
    json arr = json::array();
    for (const auto& m : tickets)
      arr.push_back({{"bis", m.bis}, {"t", crypto::seal_host_password(m.t)}, {"w", crypto::seal_host_password(m.w)}});
    text = arr.dump();
  } catch (const std::exception&) {
    // If sealing or dumping throws, an empty list replaces the file's content, so the tickets
    // stored before are given up too.
    text = "[]";
  }
  (void)crypto::write_secret_file(tickets_path(), text);
}

void remove_token(std::string_view token, const base::Clock& clock) {
  auto list = load_tickets(clock);
  // Taken after loading, so entries already dropped by load_tickets do not cause a write on their
  // own.
  size_t before = list.size();
  std::erase_if(list, [&](const MeetTicket& m) { return same_token(m.t, token); });
  if (list.size() != before) save_tickets(list);
}

void remove(std::string_view digest, const base::Clock& clock) {
  if (digest.empty()) return;
  auto list = load_tickets(clock);
  size_t before = list.size();
  std::erase_if(list, [&](const MeetTicket& m) { return ticket_digest(m.t) == digest; });
  if (list.size() != before) save_tickets(list);
}

}  // namespace meetticket
