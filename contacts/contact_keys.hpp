// Contact keys: digits of an ID, "@" and a handle, or "k:" and a person key; the
// functions that make them from typed text, compare, check and show them; and the
// refusals of contact actions with their texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace friends {

std::string normalize_id(std::string_view text);
std::string display_id(std::string_view text);
std::string contact_key(std::string_view id, std::string_view person, std::string_view handle);
bool contact_matches(std::string_view key, std::string_view id, std::string_view person, std::string_view handle);
bool is_contact_id(std::string_view text);

struct ContactError {
  enum class Kind : uint8_t {
    OwnId,
    AlreadyFriends,
    RequestPending,
    NoRequest,
    NotAFriend,
    Blocked,
    InvalidId,
    NeedsSignIn,
    Other,
    InvitationsUnsupported,
    NoDevice,
    KeyInLink,
  };
  Kind kind = Kind::Other;
  std::string text{};  // Other only
};

// The display text in the active language; Other shows its text as it is.
std::string error_text(const ContactError& e);

}  // namespace friends
