// The meeting window's input and picture set of one frame, built from the running
// meeting; pictures become textures only when their counter changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meet/signal/room.hpp"
#include "meet/ui/meet_screen.hpp"

struct ImGuiContext;

namespace app_meetrun {

struct BuiltInput {
  meetwindow::MeetWindowInput input;
  meetwindow::MeetPictures pictures;
  std::optional<uint64_t> shown_share;  // the participant whose screen the window shows
};

// Uploads the changed pictures and builds the input of this frame.
BuiltInput build_input(app_core::App& app, app_meet::MeetScreen& s, ImGuiContext* ctx, const meet::MyMeeting& info,
                       const meetsig::State& st);

// Textures of the camera and screen receivers, the own preview and the own share.
void upload_pictures(app_meet::MeetScreen& s);

// The background chooser's thumbnails, rebuilt when the background choice changed.
void refresh_background_thumbnails(app_meet::MeetScreen& s, ImGuiContext* ctx,
                                   const std::vector<meetwindow::BgListEntry>& entries);

// The background effect's settings and figures as the window shows them.
void background_settings(meetwindow::MeetWindowInput& in);
// The window's processor and model picks of the last frame, stored for the effect.
void apply_background_picks(meetwindow::MeetWindowState& ui);

// "{w}×{h} · {fps} fps · {kbit} kbit/s (max {limit/1000})".
std::string camera_line(uint32_t width, uint32_t height, float fps, uint32_t kbps, uint32_t limit_bps);

// Chat lines in order, then the own pending lines; and the unread count (marks read while the chat shows).
std::vector<meetwindow::ChatLine> chat_lines(const app_meet::MeetScreen& s, const meetsig::State& st,
                                             app_meet::Instant now);
uint32_t unread_count(app_meet::MeetScreen& s, uint64_t chat_size);

// The own tile's name: the trimmed display name, else the device name.
std::string own_tile_name(const std::string& own_name, const std::string& device_name);

}  // namespace app_meetrun
