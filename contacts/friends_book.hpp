// The local half of the contact actions on the address book: lookups, labels,
// recording a request, accepting one and removing a friend. The caller holds the
// store's book lock; every check runs before the first change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/contact_keys.hpp"
#include "contacts/records.hpp"

namespace friends {

inline constexpr size_t kMaxFriends = 500;

// The first friend matching the key by its contact fields or one of its PCs.
const Friend* find_friend(const std::vector<Friend>& list, std::string_view text);
// Position of the first request of that direction matching the key.
std::optional<size_t> find_request(const std::vector<Request>& list, std::string_view text, Richtung r);
// The label of the friend or request the text names, else its display form.
std::string label_for(const Buch& book, std::string_view text);

// Records an outgoing request (or accepts the one the contact sent first).
std::expected<void, ContactError> request_friend(Buch& book, std::string_view key, std::string_view device_name,
                                                 uint64_t now);
// The new friend, or the one who is a friend already.
std::expected<Friend, ContactError> accept_request(Buch& book, std::string_view text, uint64_t now);
std::expected<void, ContactError> remove_friend(Buch& book, std::string_view key);
// Removes requests of both directions for the key; NoRequest when none matched.
std::expected<void, ContactError> remove_requests(Buch& book, std::string_view key);

// The key of a contact record.
std::string contact_key_of(const Friend& f);
std::string contact_key_of(const Request& r);

// 9 or 10 ASCII digits and nothing else.
bool is_device_key(std::string_view key);

// Unix seconds now, 0 before 1970.
uint64_t unix_now();

}  // namespace friends
