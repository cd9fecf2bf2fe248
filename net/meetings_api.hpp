// The relay's meetings API: create, look up, list participants, reopen. Every
// call is a blocking HTTPS request with connect and total time limits; request
// URLs and tokens are never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace meet {

using Json = nlohmann::json;

struct MyMeeting {
  std::string id, titel, passwort, termin_text, e2e;
  static MyMeeting from_json(const Json& v);
  bool operator==(const MyMeeting&) const = default;
};

struct ListedParticipant {
  std::string name;
  bool host = false, audio_muted = false, video_muted = false, hand = false, vn = false;
  bool operator==(const ListedParticipant&) const = default;
};
std::vector<ListedParticipant> read_participants(const Json& v);

enum class MeetingStatus : uint8_t { Ended = 0, EndedOwner = 1, Active = 2, Unknown = 4, Failed = 5 };
inline bool is_ended(MeetingStatus s) { return static_cast<uint8_t>(s) < 2; }

inline constexpr std::string_view kBuiltinMeetBase = "https://relay.brenvik.net";

// VN_MEET exactly as set (valid UTF-8), else the host of the relay this PC talks to.
std::string relay_base();
std::string url_encode(std::string_view text);

// Time limits of every request; tests shorten them.
struct ApiLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
};
void set_api_limits(ApiLimits limits);
ApiLimits api_limits();

// A failed request: the HTTP status when the relay answered, else the client's error text.
struct HttpFailure {
  uint16_t status = 0;
  std::string text;
};
Error sign_in_error(const HttpFailure& f);

Result<MyMeeting> create_meeting(std::string_view title, bool e2e);
Result<Json> get_json(const std::string& url);
// The meaning of a status-style reply to GET /api/meeting/{id}.
MeetingStatus status_from_reply(uint16_t status, std::string_view body);
MeetingStatus meeting_status(std::string_view id);
// POST /api/meeting/{id}/reopen; the error's text is what the user sees.
Status reopen_meeting(std::string_view id);
Result<std::vector<ListedParticipant>> fetch_participants(std::string_view id, std::string_view pass);

// One status-style authorised GET: the status and body, or the client's error text.
Result<std::pair<uint16_t, std::string>> get_status_style(const std::string& url);

}  // namespace meet
