// The contacts commands of the relay: one POST of a JSON object per call to
// {relay}/freunde/{command}, authenticated by the machine identity in the body,
// and the worker bodies that user actions start on threads of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "contacts/contact_keys.hpp"
#include "contacts/friends_store.hpp"

namespace friends {

// A hung relay must not hold a worker or the sync thread for good.
struct CallLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
};

using Wake = std::shared_ptr<std::atomic<bool>>;
using Events = std::shared_ptr<EventList>;

nlohmann::json auth_body(const std::string& identity, const std::string& token, const std::string& device_name);
nlohmann::json auth_body(const RelayContext& c);

// "{http base}/freunde/{command}".
std::string friends_url(std::string_view relay_url, std::string_view command);

// The body text of a 200 answer, or the call's error.
std::expected<std::string, ContactError> relay_exchange(const std::string& relay_url, std::string_view command,
                                                        const nlohmann::json& body, const CallLimits& limits = {});
// The 200 answer as JSON; a body that is not JSON counts as an empty object.
std::expected<nlohmann::json, ContactError> relay_post(const std::string& relay_url, std::string_view command,
                                                       const nlohmann::json& body, const CallLimits& limits = {});

// Thread bodies: one call, one event (none for the invitation dismissal), wake where it applies.
void request_worker(RelayContext c, std::string contact, std::string message, Events events, Wake wake);
void accept_worker(RelayContext c, std::string key, std::string label, Events events, Wake wake);
void decline_worker(RelayContext c, std::string key, std::string label, Events events, Wake wake);
void remove_worker(RelayContext c, std::string key, std::string label, Events events, Wake wake);
void invite_worker(RelayContext c, std::string target, std::string title, std::string link, std::string label,
                   Events events, Wake wake);
void withdraw_invitations_worker(RelayContext c, std::vector<std::string> ids);

// Runs a worker body on a detached thread.
void start_worker(std::function<void()> body);

}  // namespace friends
