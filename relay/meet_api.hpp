// The meetings API at the server root: /api/meeting and below.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "relay/http_routes.hpp"
#include "relay/meet_rooms.hpp"
#include "relay/meet_table.hpp"
#include "relay/password_gate.hpp"

namespace relay {

struct MeetApiLimits {
  std::size_t max_body = 16 * 1024;
  std::size_t max_title_bytes = 200;
  std::size_t max_termin_bytes = 500;
  int64_t max_meetings_per_user = 200;
};

bool is_meeting_api_path(std::string_view path);

// `reply` gets the answer on the calling thread; a password check or a new meeting's
// hash (on `workers`) answers later.
void handle_meeting_api(const ApiRequest& req, const TokenLookup& users, MeetingTable& table, MeetRooms& rooms,
                        PasswordGate& gate, std::function<void(ApiResponse)> reply, const MeetApiLimits& limits = {},
                        const HashWorkers& workers = {});

// The answer to a client that tried too often: 429 with a Retry-After.
ApiResponse too_many_tries(std::chrono::seconds retry_after);

}  // namespace relay
