/*
 * Takes one picture of the user interface and turns the outcome into an exit code. shot_mode
 * checks the arguments before any window exists, then hands over a creator that builds the App
 * with its target, page and demo data. shot_step moves on by one frame per call: it counts, asks
 * for the picture, writes it and closes the window. The two meet in the exit_process service,
 * which is replaced here by one that stores the code for shot_mode to return.
 */
#include "ui/shot.hpp"

#include <algorithm>
#include <cstdio>

#include "account/org_api.hpp"
#include "app/gui_start.hpp"
#include "ui/org_console.hpp"
#include "ui/save_screenshot.hpp"
#include "gui/style.hpp"
#include "ui/teamviewer_import.hpp"

namespace app_friends {

void shot_step(app_core::App& app, main::Frame& frame) {
  auto& st = app.shot;
  if (!st.target) return;
  ++st.frame;
  // A meeting_frame of 0 means not seen yet, so this runs once, on the first frame with meeting
  // info. The counter was raised just above and is at least 1, so the mark cannot stay 0.
  if (st.auto_meeting && st.meeting_frame == 0 && app.meeting.info) {
    st.meeting_frame = st.frame;
    st.join_request = true;
  }
  // The request goes out on this one frame and the picture is looked for from the next one on.
  // With a shot_frame of 300 it is asked for at 300, awaited from 301 and given up at 451.
  if (st.frame == st.shot_frame) frame.send(main::ViewportCommand::Screenshot);
  if (st.frame > st.shot_frame) {
    if (const main::FramePicture* pic = frame.screenshot()) {
      bool saved = widgets::save_screenshot(pic->rgba, pic->width, pic->height, *st.target);
      // The items of the photographed frame, however fast the frames ran.
      app.write_items_file(true);
      // A picture that could not be written is a failure, not a success.
      if (app.services().exit_process) app.services().exit_process(saved ? 0 : 1);
      app.close_now_ = true;
      return;
    }
    if (st.frame > st.shot_frame + 150) {
      std::fputs("SHOT: kein Bild bekommen\n", stderr);
      if (app.services().exit_process) app.services().exit_process(2);
      app.close_now_ = true;
      return;
    }
  }
  // Keeps frames coming without any input; otherwise the counter could stand still before the
  // picture is due.
  frame.request_repaint();
}

}  // namespace app_friends

namespace cli_session {

namespace {

std::optional<std::string> value_after(const std::vector<std::string>& args, std::string_view name) {
  // Ends one short of the last argument so that i + 1 exists. A name in last place therefore
  // yields nothing, and of several equal names the first one with a value counts.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

std::optional<uint32_t> number(const std::optional<std::string>& s, uint32_t max) {
  // Nine digits at most, so the largest value, 999999999, fits a uint32_t and the loop cannot
  // overflow. "300" grows as 3, 30, 300; "-5" and "1a" are refused at the character that is no
  // digit.
  if (!s || s->empty() || s->size() > 9) return std::nullopt;
  uint32_t v = 0;
  for (char c : *s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// An option's word out of `allowed`; `bad` when the option is there without one of them.
std::optional<std::string> word_of(const std::vector<std::string>& args, std::string_view name,
                                   std::initializer_list<std::string_view> allowed, bool& bad) {
  auto v = value_after(args, name);
  bool present = std::find(args.begin(), args.end(), name) != args.end();
  for (std::string_view a : allowed)
    if (v && *v == a) return v;
  // bad is raised but not cleared here, and an option without a value counts as present too.
  bad = bad || present;
  return std::nullopt;
}

}  // namespace

void fill_demo_pages(app_core::App& app) {
  app.start.partner_id_input = "497628420";
  app.partners.selected = "497628420";
  app.partners.search_text = "";
  auto& tv = app_teamviewer::window_list(app);
  // Emptied first, so filling the pages again does not double the entries.
  tv.panel.entries.clear();
  for (auto [id, name] : {std::pair{"123456789", "Demo-PC"}, {"987654321", "Kasse"}}) {
    teamviewer::Entry e;
    e.id = id;
    e.name = name;
    tv.panel.entries.push_back(std::move(e));
  }
  app.meeting.id_input = "482-913-770";
}

app_core::IncomingRequest demo_request(std::chrono::steady_clock::time_point now) {
  app_core::IncomingRequest r;
  r.number = 1;
  r.describe = "Lena Berger";
  r.code = "4821";
  r.name = "Lena Berger";
  r.email = "lena@example.org";
  r.asked_at = now;
  return r;
}

int shot_mode(const std::vector<std::string>& args, std::shared_ptr<app_core::AppShared> shared) {
  auto target = value_after(args, "--shot");
  if (!target || target->empty() || target->starts_with("--")) {
    std::fputs("--shot needs a file name\n", stderr);
    return 1;
  }
  std::optional<uint32_t> tab = number(value_after(args, "--tab"), 255);
  // number returns nothing both for a missing and for a malformed value; looking the option up
  // again tells the two apart.
  if (value_after(args, "--tab") && !tab) {
    std::fputs("--tab needs a page number 0..4\n", stderr);
    return 1;
  }
  std::optional<uint32_t> wait = number(value_after(args, "--shotwait"), 100000);
  auto sessiondemo = value_after(args, "--sessiondemo");
  std::optional<uint32_t> meetdemo = number(value_after(args, "--meetdemo"), 255);
  bool bad_org = false, bad_view = false;
  auto orgtab = word_of(args, "--orgtab", {"devices", "groups", "shares", "setup", "audit", "teamviewer"}, bad_org);
  if (bad_org) {
    std::fputs("--orgtab needs one of devices, groups, shares, setup, audit, teamviewer\n", stderr);
    return 1;
  }
  auto view = word_of(args, "--view", {"fit", "1:1", "z50", "z75", "z100", "z150", "z200"}, bad_view);
  if (bad_view) {
    std::fputs("--view needs fit, 1:1, z50, z75, z100, z150 or z200\n", stderr);
    return 1;
  }
  // --meetshot ID PASSWORD: the meeting joined for real and photographed while it runs.
  std::optional<std::pair<std::string, std::string>> meetshot;
  if (auto at = std::find(args.begin(), args.end(), "--meetshot"); at != args.end()) {
    // Tests one word: it exists, is not empty and is not itself an option. The second word is
    // tested only if the first passed, so at + 2 does not step beyond the end.
    auto ok = [](auto it, auto end) { return it != end && !it->empty() && !it->starts_with("--"); };
    if (!ok(at + 1, args.end()) || !ok(at + 2, args.end()) || !app_core::meeting_steps().shot_meeting) {
      std::fputs("--meetshot needs a meeting ID and its password\n", stderr);
      return 1;
    }
    meetshot.emplace(*(at + 1), *(at + 2));
  }
  const bool demo = std::find(args.begin(), args.end(), "--demo") != args.end();
  if (std::find(args.begin(), args.end(), "--knock") != args.end())
    shared->incoming_request.set(demo_request(std::chrono::steady_clock::now()));
  // Stays 2 if the window closes without shot_step having reported a code.
  int exit_code = 2;
  main::WindowOptions o;
  o.icon = widgets::window_icon();
  main::AppCreator create = [&](ImGuiContext* ctx) -> std::unique_ptr<main::WindowApp> {
    widgets::install_style(ctx);
    app_core::Services s = app_core::Services::real();
    // Captured by reference, which needs the window run to end before this function returns.
    s.exit_process = [&exit_code](int code) { exit_code = code; };
    auto app = app_core::make_app(shared, false, std::nullopt, std::move(s));
    app->shot.target = *target;
    if (wait) app->shot.shot_frame = *wait;
    if (meetshot) {
      // Joining takes a few seconds: without a frame given the picture waits about five.
      if (!wait) app->shot.shot_frame = 300;
      app->shot.auto_meeting = true;
      app_core::meeting_steps().shot_meeting(*app, meetshot->first, meetshot->second);
    }
    if (tab) app->page = uint8_t(*tab);
    if (sessiondemo) app->demo.name = *sessiondemo;
    if (meetdemo) app->demo.scene = uint8_t(*meetdemo);
    if (orgtab) {
      // Comes after --tab and so decides the page when both are given.
      app->page = app_core::kPageDevices;
      app->account.org_console = std::make_shared<app_org::Console>();
      app->account.org_console->page.tab = org::tab_from_word(*orgtab);
    }
    if (view) app->session.viewer_view = *view == "fit" ? 0 : app_core::parse_viewer_view(*view);
    if (demo) {
      fill_demo_pages(*app);
    } else {
      // Demo partner fields, so that the pages show something to look at.
      app->start.partner_id_input = "497628420";
      app->partners.selected = "497628420";
    }
    return app;
  };
  auto err = main::try_window_attempts(o, create, main::GuiEnv::from_environment());
  if (err) {
    std::fprintf(stderr, "SHOT FAIL: %s\n", err->c_str());
    return 1;
  }
  return exit_code;
}

}  // namespace cli_session
