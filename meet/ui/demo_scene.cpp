/*
 * Fills a record with fixed sample data, so that the meeting window can be drawn without a running
 * meeting. The scene number picks a table row, demo_room builds the whole input from that row, and
 * a switch then sets the window state and, for two scenes, overwrites parts of the input. Table
 * and switch are tied together by position alone, so both must change together. label_tr stands
 * apart from the samples and fills a placeholder in a translated text.
 */
#include "meet/ui/demo_scene.hpp"

#include <algorithm>

#include "app/i18n.hpp"

namespace meetwindow {

// The views point at string literals and the array is a function-local static, so the reference
// stays valid for the rest of the run.
const std::array<std::string_view, 6>& demo_names() {
  static const std::array<std::string_view, 6> names{"Anna Beispiel", "Ben Muster",   "Clara Probe",
                                                     "David Testmann", "Eva Entwurf", "Felix Fiktiv"};
  return names;
}

void demo_room(MeetView& out, const std::array<std::string_view, 6>& names, size_t n, bool shared, bool guest) {
  // Keeps names[k] inside the six entries and guarantees at least the own tile, which is built at
  // k == 0.
  n = std::clamp<size_t>(n, 1, 6);
  // The reset has to come first: tiles, chat and shares are appended below, so a reused record
  // would otherwise keep entries of its previous scene.
  out = MeetView{};
  out.background = BgChoice{};
  out.room = "482-913-770";
  out.title = "Wochenbesprechung";
  out.connection_text = "direkt verbunden";
  out.extra_status = "742 kbit/s";
  for (size_t k = 0; k < n; ++k) {
    MeetTile t;
    t.number = k + 1;
    t.name = std::string(names[k]);
    if (k == 0) {
      t.is_self = true;
      t.host = true;
    } else if (k == 1) {
      t.vnid = "497628420";
      t.muted = true;
      t.speaking = true;
    } else {
      // The remainders spread the states over the later tiles. k = 2 has its camera off, k = 3 has
      // the hand up, k = 4 is muted, and k = 5 has none of these.
      t.muted = k % 3 == 1;
      t.camera_off = k % 4 == 2;
      t.hand = k % 5 == 3;
      t.controllable = k == 2;
    }
    out.tiles.push_back(std::move(t));
  }
  if (guest) out.waiting.push_back({90, "Gast am Handy"});
  // Chat and typing use the first three names whatever n is, so the one-person scene still shows
  // messages from a second person.
  std::string first(names[0]), second(names[1]);
  out.chat.push_back({"", second + " ist dazugekommen", 0, false, DeliveryState::Delivered});
  out.chat.push_back({second, "Servus, ich sehe euch. Der Ton passt auch.", 2, false, DeliveryState::Delivered});
  out.chat.push_back({first, "Passt. Ich teile gleich den Bildschirm.", 1, true, DeliveryState::Delivered});
  out.info_lines = {"Im Raum 482-913-770 - Server 1.4.2", "Ton verbunden", "Kamera: Integrated Webcam",
                    "Ton: 1204 raus / 3611 rein · Bild: 890 raus / 2670 rein"};
  // Number 1 is the own tile, which agrees with sharing being set to the same flag further down.
  if (shared) out.shares.push_back({1, first});
  out.typing = {std::string(names[2])};
  out.cameras = {"Integrated Webcam", "Logitech StreamCam"};
  out.microphones = {"Mikrofonarray", "Yeti Nano"};
  out.speakers = {"Lautsprecher (Realtek)", "Kopfhoerer"};
  out.camera_in_use = "Integrated Webcam (1280x720 -> 640x360)";
  out.microphone_in_use = "Mikrofonarray";
  out.speaker_in_use = "Lautsprecher (Realtek)";
  out.screens = {{"Surface Panel", 2496, 1664}, {"Generic PnP Monitor", 2160, 1440}};
  out.camera_line = "960×540 · 24 fps · 650 kbit/s (max 700)";
  out.echo_status = EchoStatus{"apo: IAudioEffectsManager failed (0x80004002); dsp: setup timed out", 3, 0};
  out.camera_choice = 1;
  out.microphone_choice = 0;
  out.speaker_choice = 0;
  // The same point is the zoom focus of scene 9.
  if (shared) out.pointer = Point{0.62f, 0.41f};
  out.unread = 3;
  out.microphone_level = 0.004f;
  out.own_level = 0.2f;
  out.host = true;
  out.connecting = false;
  out.end_to_end = false;
  out.waiting_room_on = guest;
  out.mic_muted = false;
  out.camera_on = true;
  out.sharing = shared;
  out.hand_up = false;
  out.control_offered = true;
  out.crop_capable = shared;
  out.share_frame = true;
  out.noise_gate = true;
  out.gate_open = true;
  out.avatar_on = false;
  out.avatar_look = AvatarLook{0, 0, 1, 2, 0, 0, 0};
  out.screen_exposed = false;
  out.capture_excluded = false;
  out.path_tone = 1;
  out.echo_mode = 0;
  out.video_quality = 0;
  out.noise_gate_level = 45;
}

namespace {

struct SceneRow {
  std::string_view title;
  size_t people;
  bool shared;
};

// A row's index is the scene number. Inserting a row shifts the later ones, so the cases in
// demo_scene, its guest scene 3 and its fallback 7 have to move too.
constexpr SceneRow kScenes[] = {
    {"allein", 1, false},
    {"zu zweit", 2, false},
    {"zu viert mit Chat", 4, false},
    {"sechs Leute, Liste offen", 6, false},
    {"Bildschirm geteilt, Kameras rechts", 4, true},
    {"Bildschirm geteilt, Kameras unten", 4, true},
    {"Bildschirm allein gross", 4, true},
    {"Info-Reiter, schmales Fenster", 5, false},
    {"Einstellungen offen", 3, false},
    {"Bildschirm hineingezoomt", 3, true},
    {"Bildschirm scharf gezoomt", 3, true},
    {"Bildschirmauswahl offen", 2, false},
    {"Fernsteuerung im Meeting (ich steuere)", 3, true},
};

}  // namespace

void demo_scene(DemoRecord& out, uint32_t scene) {
  // Has to happen before the table is indexed. The limit comes from the table itself, so an
  // appended row is reachable without a change here.
  if (scene >= std::size(kScenes)) scene = 7;
  const SceneRow& row = kScenes[scene];
  // Scene 3 opens the People tab, so it is the one with a waiting guest and the waiting room
  // turned on.
  demo_room(out.input, demo_names(), row.people, row.shared, scene == 3);
  out.title = row.title;
  out.view = MeetWindowState{};
  MeetWindowState& v = out.view;
  // Scenes 0, 1 and 4 have no case and show the default window state.
  switch (scene) {
    case 2:
      v.side_bar_open = true;
      v.side_bar_tab = SidebarTab::Chat;
      break;
    case 3:
      v.side_bar_open = true;
      v.side_bar_tab = SidebarTab::People;
      break;
    case 5:
      v.side_bar_open = true;
      v.side_bar_tab = SidebarTab::Chat;
      v.share_layout = 1;
      break;
    case 6:
      v.share_layout = 2;
      break;
    case 7:
      v.side_bar_open = true;
      v.side_bar_tab = SidebarTab::Info;
      break;
    case 8:
      v.settings_open = true;
      break;
    case 9:
      v.zoom = 2.5f;
      v.focus = {0.62f, 0.41f};
      v.focus_mode = 1;
      break;
    case 10:
      v.zoom = 2.5f;
      v.focus = {0.67f, 0.46f};
      v.focus_mode = 2;
      // The region equals the visible part of the picture: zoom 2.5 shows 1 / 2.5 = 0.40 of each
      // side, and around the focus 0.67, 0.46 that spans 0.47 to 0.87 and 0.26 to 0.66. Changing
      // zoom or focus means recalculating it.
      out.input.region = Rect{0.47f, 0.26f, 0.47f + 0.40f, 0.26f + 0.40f};
      break;
    case 11:
      v.share_picker_open = true;
      break;
    // demo_room has entered the share as the own one. Here it is replaced by a share of
    // participant 2, who is also the control target, and the own sharing flag is taken back.
    case 12: {
      std::string second(demo_names()[1]);
      out.input.shares = {{2, second}};
      out.input.control = ControlTarget{second, "", 2, true};
      out.input.sharing = false;
      break;
    }
    default:
      break;
  }
}

std::string label_tr(std::string_view key, std::string_view argument) {
  std::string text(i18n::tr(key));
  auto at = text.find("{}");
  // A text without the placeholder comes back unchanged and the argument is dropped. The inserted
  // argument is not searched again, so braces inside it stay as they are.
  if (at != std::string::npos) text.replace(at, 2, argument);
  return text;
}

}  // namespace meetwindow
