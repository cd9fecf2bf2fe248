// The worker bodies of the meetings page and the meeting screens. Each runs once
// on a thread of its own, posts its result and asks the GUI to repaint.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "net/meetings_api.hpp"
#include "meet/running.hpp"

namespace app_meet {

using Repaint = std::function<void()>;

struct StatusSlot {
  std::mutex mu;
  std::optional<std::pair<std::string, meet::MeetingStatus>> value;
};

struct MyMeetingsSlot {
  std::mutex mu;
  std::vector<meet::MyMeeting> list;
  std::string error;
  std::atomic<bool> busy{false};
  std::atomic<int> storing{0};  // meetings being written to the list: read it once they are
};

struct ParticipantSlot {
  std::mutex mu;
  std::vector<meet::ListedParticipant> list;
  std::atomic<bool> busy{false};
};

// A created meeting, or the error's display text.
using CreateResult = std::expected<meet::MyMeeting, std::string>;
// Success, or the error's display text.
using ReopenResult = std::expected<void, std::string>;

void create_meeting_task(std::string title, bool e2e, base::Sender<CreateResult> out, Repaint repaint);
void refresh_my_meetings_task(std::shared_ptr<MyMeetingsSlot> slot, Repaint repaint);
void participants_task(std::string id, std::string pass, std::shared_ptr<ParticipantSlot> slot, Repaint repaint);
void watch_meeting_end_task(std::string id, std::shared_ptr<StatusSlot> slot, Repaint repaint);
void check_meeting_task(std::string id, std::shared_ptr<StatusSlot> slot, Repaint repaint);
void reopen_meeting_task(std::string id, base::Sender<ReopenResult> out, Repaint repaint);

// What the meeting screen asks to join with.
struct ConnectRequest {
  std::string room, pass, name, own_id;
  bool offer_control = false;
  std::optional<std::string> mic, speaker, key;
};
// The connection, or the error's display text.
using ConnectResult = std::expected<meetui::MeetConnection, std::string>;
void connect_meeting_task(ConnectRequest req, base::Sender<ConnectResult> out, Repaint repaint);

}  // namespace app_meet
