// Which watched PCs are online: one thread asks the relay's /online every five
// seconds and keeps the latest answer per ID.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace presence {

inline constexpr size_t kMaxIds = 200;

struct Presence {
  bool online = false;
  std::string name{};
  uint64_t seen = 0;
  bool operator==(const Presence&) const = default;
};

using States = std::map<std::string, Presence>;

// {"ids": {ID: {online, name, seen}}}: strict, a repeated key or a wrong type refuses it all.
Result<States> read_online_reply(std::string_view text);
// "{http base}/online?ids=a,b,..." with the first 200 IDs, each percent-encoded.
std::string online_url(std::string_view relay_url, const std::vector<std::string>& ids);

struct OnlineWatch {
  std::string relay_url;
  mutable std::mutex states_mu;
  States states;
  mutable std::mutex wanted_mu;
  std::vector<std::string> wanted;
  std::atomic<bool> started{false};

  void set_ids(std::vector<std::string> ids);
  States copy_states() const;
};

struct PollDeps {
  // The account token while signed in.
  std::function<std::optional<std::string>()> token;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> stop;  // tests only
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{20'000};
};
PollDeps real_poll_deps();

// One cycle: nothing is sent for an empty list; a failure changes nothing.
Status poll_once(OnlineWatch& watch, const PollDeps& deps);
void poll_loop(std::shared_ptr<OnlineWatch> watch, const PollDeps& deps);
// Starts the thread once.
void start(const std::shared_ptr<OnlineWatch>& watch, PollDeps deps);

}  // namespace presence
