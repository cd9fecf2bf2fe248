// The user's actions on the friends list: the local change under the book lock
// and the cache write, then the relay call on a worker of its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "contacts/contact_keys.hpp"
#include "contacts/friends_store.hpp"

namespace friends {

// The add-friend form: the display form of the contact on success.
std::expected<std::string, ContactError> send_request(Friends& store, std::string_view input);
// The accept button of a received request: the label of the new friend.
std::expected<std::string, ContactError> accept(Friends& store, const Request& request);
// Declines a received or withdraws a sent request.
std::expected<void, ContactError> decline_request(Friends& store, std::string_view text);
std::expected<void, ContactError> remove(Friends& store, const Friend& f);
// Sends the meeting link to the friend's best PC; nothing changes locally.
std::expected<void, ContactError> invite_to_meeting(Friends& store, const Friend& f, std::string_view title,
                                                    std::string_view link);
// Tells the relay these invitations are done with.
void dismiss_invitations(const RelayContext& c, std::vector<std::string> ids);

}  // namespace friends
