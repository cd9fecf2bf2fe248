// The user's own meetings in "meine-meetings.json": newest first, at most 12,
// password and key sealed. Every load-modify-save runs under one process-wide
// lock and the file is replaced through a temporary file.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "net/meetings_api.hpp"

namespace meet {

inline constexpr std::size_t kMaxMyMeetings = 12;

std::filesystem::path my_meetings_path();
std::vector<MyMeeting> load_my_meetings();
void save_my_meetings(const std::vector<MyMeeting>& list);
void forget_my_meeting(std::string_view id);
void remember_meeting(const MyMeeting& m);

// The file's text for a list (sealed secrets, two-space indentation, sorted keys).
std::string my_meetings_text(const std::vector<MyMeeting>& list);
std::vector<MyMeeting> parse_my_meetings(std::string_view text);

}  // namespace meet
