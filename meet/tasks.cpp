/*
 * Runs the meeting requests and hands their outcomes to the GUI. One-shot answers go through a
 * channel as a value or as error text, while lists and statuses land in slots guarded by a mutex.
 * A result is posted before the repaint is requested, so the next frame can find it.
 */
#include "meet/tasks.hpp"

#include "base/files.hpp"

#include "base/json.hpp"
#include "net/my_meetings.hpp"

namespace app_meet {
namespace {

void call(const Repaint& r) {
  // Calling an empty std::function would throw.
  if (r) r();
}

void put_status(StatusSlot& slot, std::string id, meet::MeetingStatus s) {
  std::lock_guard lk(slot.mu);
  slot.value = std::pair{std::move(id), s};
}

}  // namespace

void create_meeting_task(std::string title, bool e2e, base::Sender<CreateResult> out, Repaint repaint) {
  auto r = meet::create_meeting(title, e2e);
  if (r) out.send(std::move(*r));
  else out.send(std::unexpected(r.error().text()));
  call(repaint);
}

void refresh_my_meetings_task(std::shared_ptr<MyMeetingsSlot> slot, Repaint repaint) {
  std::vector<meet::MyMeeting> kept;
  for (auto& m : meet::load_my_meetings()) {
    std::string_view id = base::trim(m.id);
    if (id.empty()) {
      meet::forget_my_meeting(m.id);
      continue;
    }
    // Encoded like every other ID in a URL: "/", "?" or ".." must not retarget the request.
    auto r = meet::get_status_style(meet::relay_base() + "/api/meeting/" + meet::url_encode(id));
    // A request that failed outright proves nothing about the meeting, so it stays listed. So does
    // one answered with, say, 500: 404, 410 or a 200 whose body yields no ID removes it.
    if (!r) {
      kept.push_back(std::move(m));
      continue;
    }
    bool gone = r->first == 404 || r->first == 410;
    if (r->first == 200) {
      // With exceptions off, a malformed body gives a discarded value instead of a throw.
      nlohmann::json v = nlohmann::json::parse(r->second, nullptr, false);
      gone = meet::MyMeeting::from_json(v).id.empty();
    }
    if (gone) meet::forget_my_meeting(m.id);
    else kept.push_back(std::move(m));
  }
  {
    // Taken after the requests are through, so that a slow server does not hold up a reader of the
    // slot.
    std::lock_guard lk(slot->mu);
    slot->list = std::move(kept);
    slot->error.clear();
  }
  // Cleared after the list is written: whoever sees false finds the new list.
  slot->busy.store(false);
  call(repaint);
}

void participants_task(std::string id, std::string pass, std::shared_ptr<ParticipantSlot> slot, Repaint repaint) {
  auto r = meet::fetch_participants(id, pass);
  // A failed fetch leaves the previous list standing, but `busy` is cleared either way.
  if (r) {
    std::lock_guard lk(slot->mu);
    slot->list = std::move(*r);
  }
  slot->busy.store(false);
  call(repaint);
}

void watch_meeting_end_task(std::string id, std::shared_ptr<StatusSlot> slot, Repaint repaint) {
  auto s = meet::meeting_status(id);
  // Any other status leaves the slot as it was, unlike check_meeting_task, which posts whatever it
  // gets.
  if (meet::is_ended(s)) put_status(*slot, std::move(id), s);
  call(repaint);
}

void check_meeting_task(std::string id, std::shared_ptr<StatusSlot> slot, Repaint repaint) {
  auto s = meet::meeting_status(id);
  put_status(*slot, std::move(id), s);
  call(repaint);
}

void reopen_meeting_task(std::string id, base::Sender<ReopenResult> out, Repaint repaint) {
  auto r = meet::reopen_meeting(id);
  // The empty braces build an expected<void> that holds success.
  if (r) out.send({});
  else out.send(std::unexpected(r.error().text()));
  call(repaint);
}

void connect_meeting_task(ConnectRequest req, base::Sender<ConnectResult> out, Repaint repaint) {
  auto c = meetui::connect_meeting(meet::relay_base(), req.room, req.pass, req.name, req.own_id, req.offer_control,
                                   req.mic, req.speaker, req.key);
  if (c) out.send(std::move(*c));
  else out.send(std::unexpected(c.error().text()));
  call(repaint);
}

}  // namespace app_meet
