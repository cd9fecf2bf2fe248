/*
 * Changes the address book when a contact is asked, accepted or removed. The functions work on the
 * Buch passed in, take no lock themselves and normalize the given text to a key before they
 * search. A contact moves from the request list to the friend list in accept_request, which
 * request_friend also uses when the other side asked first.
 */
#include "contacts/friends_book.hpp"

#include <algorithm>
#include <chrono>

#include "app/device_name.hpp"
#include "contacts/friends_store.hpp"

namespace friends {

namespace {

bool friend_matches(const Friend& f, const std::string& key) {
  if (contact_matches(key, f.vnid, f.person, f.handle)) return true;
  // A friend can also be named by one of their PCs; this comparison is exact, so the key must be
  // normalized already.
  return std::any_of(f.geraete.begin(), f.geraete.end(), [&](const FriendDevice& d) { return d.vnid == key; });
}

}  // namespace

bool is_device_key(std::string_view key) {
  return (key.size() == 9 || key.size() == 10) && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

void cap_lists(Buch& book) {
  if (book.freunde.size() > kMaxFriends) book.freunde.resize(kMaxFriends);
  if (book.anfragen.size() > kMaxRequests) cap_requests(book.anfragen);
}

}  // namespace

uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string contact_key_of(const Friend& f) { return contact_key(f.vnid, f.person, f.handle); }
std::string contact_key_of(const Request& r) { return contact_key(r.vnid, r.person, r.handle); }

const Friend* find_friend(const std::vector<Friend>& list, std::string_view text) {
  std::string key = normalize_id(text);
  // An empty key must stop here, since it would equal a PC whose ID is empty. The returned pointer
  // points into the list and may dangle once the list changes.
  if (key.empty()) return nullptr;
  for (const auto& f : list)
    if (friend_matches(f, key)) return &f;
  return nullptr;
}

std::optional<size_t> find_request(const std::vector<Request>& list, std::string_view text, Richtung r) {
  std::string key = normalize_id(text);
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].richtung == r && contact_matches(key, list[i].vnid, list[i].person, list[i].handle)) return i;
  return std::nullopt;
}

std::string label_for(const Buch& book, std::string_view text) {
  std::string key = normalize_id(text);
  if (!key.empty()) {
    // Friends come before requests, so a contact in both lists gets the label of the friend
    // record.
    if (const Friend* f = find_friend(book.freunde, key)) return label(*f);
    for (const auto& r : book.anfragen)
      if (contact_matches(key, r.vnid, r.person, r.handle)) return label(r);
  }
  return display_id(key);
}

std::expected<Friend, ContactError> accept_request(Buch& book, std::string_view text, uint64_t now) {
  std::string key = normalize_id(text);
  // An existing friend counts as success, so accepting twice adds no second record.
  if (const Friend* f = find_friend(book.freunde, key)) return *f;
  auto in = find_request(book.anfragen, key, Richtung::Eingehend);
  if (!in) return std::unexpected(ContactError{ContactError::Kind::NoRequest});
  // The copy is needed because the erase below would invalidate a reference into the vector.
  Request r = book.anfragen[*in];
  book.anfragen.erase(book.anfragen.begin() + static_cast<std::ptrdiff_t>(*in));
  // The outgoing request is looked up after the first erase, because that erase shifts later
  // positions: an entry at 3 moves to 2 when entry 1 goes.
  if (auto out = find_request(book.anfragen, key, Richtung::Ausgehend))
    book.anfragen.erase(book.anfragen.begin() + static_cast<std::ptrdiff_t>(*out));
  Friend f;
  f.vnid = r.vnid;
  f.name = r.name;
  f.person = r.person;
  f.handle = r.handle;
  f.quelle = r.quelle;
  f.online = r.online;
  f.seit = now;
  book.freunde.push_back(f);
  cap_lists(book);
  book.version = 1;
  return f;
}

std::expected<void, ContactError> request_friend(Buch& book, std::string_view key_text, std::string_view device_name,
                                                 uint64_t now) {
  using K = ContactError::Kind;
  std::string key = normalize_id(key_text);
  if (!is_contact_id(key)) return std::unexpected(ContactError{K::InvalidId});
  if (!book.vnid.empty() && book.vnid == key) return std::unexpected(ContactError{K::OwnId});
  if (find_friend(book.freunde, key)) return std::unexpected(ContactError{K::AlreadyFriends});
  for (const auto& b : book.blockiert)
    if (contact_matches(key, b.vnid, b.person, b.handle)) return std::unexpected(ContactError{K::Blocked});
  if (find_request(book.anfragen, key, Richtung::Ausgehend)) return std::unexpected(ContactError{K::RequestPending});
  if (auto in = find_request(book.anfragen, key, Richtung::Eingehend)) {
    // The found request supplies the key, so a typed "@max" turns into 123456789 if the request
    // carries that ID, and accept_request then searches by the ID.
    auto r = accept_request(book, contact_key_of(book.anfragen[*in]), now);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  Request r;
  // The key's shape decides which identity field is filled: "@max" sets handle to "max", "k:p1"
  // sets person to "p1", and bare digits set vnid.
  if (key.starts_with("@")) r.handle = key.substr(1);
  else if (key.starts_with("k:")) r.person = key.substr(2);
  else r.vnid = key;
  r.name = browser_login::clean_device_name(device_name);
  r.wann = now;
  r.richtung = Richtung::Ausgehend;
  book.anfragen.push_back(std::move(r));
  cap_lists(book);
  book.version = 1;
  return {};
}

std::expected<void, ContactError> remove_friend(Buch& book, std::string_view key_text) {
  std::string key = normalize_id(key_text);
  size_t before = book.freunde.size();
  // erase_if takes out each matching record, and an unchanged size afterwards tells that none
  // matched.
  if (!key.empty()) std::erase_if(book.freunde, [&](const Friend& f) { return friend_matches(f, key); });
  if (book.freunde.size() == before) return std::unexpected(ContactError{ContactError::Kind::NotAFriend});
  return {};
}

std::expected<void, ContactError> remove_requests(Buch& book, std::string_view key_text) {
  std::string key = normalize_id(key_text);
  size_t before = book.anfragen.size();
  // No guard for an empty key is needed, since contact_matches refuses it and the unchanged size
  // then gives NoRequest.
  std::erase_if(book.anfragen, [&](const Request& r) { return contact_matches(key, r.vnid, r.person, r.handle); });
  if (book.anfragen.size() == before) return std::unexpected(ContactError{ContactError::Kind::NoRequest});
  return {};
}

}  // namespace friends
