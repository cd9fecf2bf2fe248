// A main window without a window: a toolkit context with the real fonts and
// style, fake renderer textures, fakes for every service of other subsystems,
// a manual clock, and input fed through the runner's queue.
#pragma once

#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/gui_frame.hpp"
#include "app/host_state.hpp"
#include "tests/app/test_env.hpp"
#include "ui/app.hpp"
#include "gui/style.hpp"
#include "gui/toolkit.hpp"

namespace uitest {

using namespace std::chrono_literals;

// Filled by the fakes in call order and read directly by the tests. Nothing clears it between
// frames except workers, which run_workers empties.
struct Recorded {
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<std::vector<std::string>> admin_runs;
  // The modes of the file named second in each run, as the run found it (none: no such file).
  std::vector<std::filesystem::perms> admin_file_modes;
  std::vector<int> exits;
  std::vector<std::string> clipboard;
  std::vector<std::string> stored_passwords;
  std::vector<std::pair<std::string, std::function<void()>>> workers;  // spawned, not yet run
  int hides = 0;
  int title_bar = 0;
  int claims = 0;
  int device_reads = 0;
  std::vector<std::string> added_partners;
};

// The constructor installs the fakes; a test then sets the knobs, calls build() once and drives
// the window with frame() or the helpers above it. The fakes capture this, so the object must stay
// at its address for as long as the app lives.
class Harness {
 public:
  apptest::ConfigFolder cfg;
  // Time stands still between frames; frame() advances it by dt.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<app_core::AppShared> shared;
  app_core::Services svc;
  Recorded rec;
  std::unique_ptr<app_core::App> app;
  ImGuiContext* ctx = nullptr;
  main::InputQueue queue;
  // Lives across frames, so a button or key stays held until its release is taken from the queue.
  main::InputState input;
  main::Frame last;
  bool show_next = false;  // the next frame carries a show request of a second start
  // Knobs of the fakes.
  bool tray_running = false;
  bool spawn_fails = false;
  std::string stored_password = "abcd2345";
  bool store_fails = false;
  base::Status admin_result = base::ok();
  std::vector<app_core::PartnerView> partners;
  std::vector<app_core::FriendView> friends;
  bool friends_store = false;
  size_t requests = 0, invitations = 0;
  std::vector<std::string> mics, speakers;

  Harness() {
    app_core::HostStateInit init;
    init.relay_url = "wss://127.0.0.1:1";
    // Member initialisers have already run here, so the shared state starts with the same password
    // that load_device_password returns.
    init.password = stored_password;
    shared = app_core::make_host_state(init);
    ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name the toolkit neither loads nor saves window positions, so one test's
    // layout cannot reach the next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1100, 720);
    io.DeltaTime = 1.0f / 60;
    // The window system's key codes, as the runner's backend maps them.
    io.KeyMap[ImGuiKey_Tab] = 258;
    io.KeyMap[ImGuiKey_Enter] = 257;
    io.KeyMap[ImGuiKey_Escape] = 256;
    io.KeyMap[ImGuiKey_Backspace] = 259;
    io.KeyMap[ImGuiKey_KeyPadEnter] = 335;
    widgets::install_style(ctx);
    unsigned char* px;
    int w, h;
    // Asking for the pixels builds the font atlas, which NewFrame requires and which a renderer
    // backend would otherwise do. The pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    // Static, so ids run on from one harness to the next and a stale id cannot match a new
    // texture. The first one handed out is 101.
    static uint64_t next_id = 100;
    main::TextureApi api;
    api.create = [](const uint8_t*, uint32_t, uint32_t) { return ++next_id; };
    api.update = [](uint64_t, const uint8_t*, uint32_t, uint32_t) {};
    api.destroy = [](uint64_t) {};
    main::set_texture_api(api);
    fakes();
  }
  // The order matters: the app goes while the context and the texture functions still exist, then
  // the context's textures, then the context. The process-wide texture functions are reset last.
  ~Harness() {
    app.reset();
    ui::drop_textures(ctx);
    ImGui::DestroyContext(ctx);
    main::set_texture_api({});
  }

  // Most fakes read the knobs through this at call time, so a test can change a knob after build()
  // and the next call sees it.
  void fakes() {
    svc.clock = clock;
    // The body is only stored; run_workers later runs it on the test's own thread, which keeps the
    // order fixed. A failed spawn records nothing.
    svc.spawn = [this](std::string name, std::function<void()> body) {
      if (spawn_fails) return false;
      rec.workers.emplace_back(std::move(name), std::move(body));
      return true;
    };
    svc.service_installed = [] { return false; };
    svc.service_running = [] { return false; };
    svc.autostart_run_entry = [] { return std::optional<std::string>(); };
    svc.run_as_admin = [this](const std::vector<std::string>& args) {
      rec.admin_runs.push_back(args);
      std::error_code ec;
      // The file is looked at during the call, since it may be changed or gone by the time the
      // test checks.
      auto st = args.size() > 1 ? std::filesystem::status(args[1], ec) : std::filesystem::file_status{};
      rec.admin_file_modes.push_back(ec ? std::filesystem::perms::none : st.permissions() & std::filesystem::perms::all);
      return admin_result;
    };
    svc.inbox_file = [this] { return cfg.cfg / "inbox.txt"; };
    svc.tray_started = [this] { return tray_running; };
    // Follows from the recorded hides: after the first hide this stays true unless the test resets
    // the counter.
    svc.hidden_to_tray = [this] { return rec.hides > 0; };
    svc.hide_main_window = [this] { ++rec.hides; };
    svc.tray_notify = [this](const std::string& t, const std::string& x) { rec.notices.emplace_back(t, x); };
    svc.take_tray_status = [] { return std::optional<std::string>(); };
    svc.publish_child_counts = [](uint32_t, uint32_t) {};
    svc.runs_installed_copy = [] { return false; };
    svc.updating_flag = [this] { return cfg.cfg / "updating.flag"; };
    svc.load_device_password = [this] { return std::optional<std::string>(stored_password); };
    // A failed store leaves both the password and the record as they were; after a success
    // load_device_password returns the new one.
    svc.store_device_password = [this](std::string_view pw) -> base::Status {
      if (store_fails) return base::fail("read-only");
      stored_password = std::string(pw);
      rec.stored_passwords.emplace_back(pw);
      return base::ok();
    };
    // The readable prefix lets a test tell that the password went through this service and was not
    // written directly.
    svc.write_password_file = [](const std::filesystem::path& p, std::string_view pw) {
      return base::write_file_atomic(p, std::string("sealed:") + std::string(pw));
    };
    svc.random_password = [] { return std::string("rnd2pw9x"); };
    svc.live_partners = [this] { return partners; };
    svc.saved_password = [](const std::string&) { return std::optional<std::string>(); };
    svc.partner_known = [this](const std::string& id) {
      for (const auto& p : partners) {
        if (p.id == id) return true;
      }
      return false;
    };
    // Only the id is recorded. partner_known keeps answering false for it until the test adds an
    // entry to partners.
    svc.add_partner = [this](const app_core::AddDeviceForm&, const std::string& id) {
      rec.added_partners.push_back(id);
    };
    svc.partner_display_name = [](const std::string&) { return std::string(); };
    svc.friends_present = [this](app_core::App&) { return friends_store; };
    svc.sorted_friends = [this](app_core::App&) { return friends; };
    svc.incoming_requests = [this](app_core::App&) { return requests; };
    svc.invitations = [this](app_core::App&) { return invitations; };
    svc.claim_setup_code = [this](const std::string&, const std::string&, const std::string&,
                                  const std::string&) -> app_core::SetupOutcome {
      ++rec.claims;
      return std::string("claim refused");
    };
    svc.effective_consent = [] { return std::optional<std::string>("ask"); };
    svc.input_device_names = [this] {
      // Counts reads of the input list only, so a test can tell how often the app asks for
      // devices.
      ++rec.device_reads;
      return mics;
    };
    svc.output_device_names = [this] { return speakers; };
    svc.default_input_name = [] { return std::optional<std::string>(); };
    svc.default_output_name = [] { return std::optional<std::string>(); };
    svc.device_name = [] { return std::string("Testrechner"); };
    svc.set_device_name = [](const std::string&) {};
    // Returns to the caller, so the code after an exit request still runs.
    svc.exit_process = [this](int code) { rec.exits.push_back(code); };
    svc.apply_title_bar_colors = [this] { ++rec.title_bar; };
    svc.set_clipboard = [this](const std::string& t) { rec.clipboard.push_back(t); };
  }

  // Needs the services filled in, which the constructor has done. A second call makes the new app
  // before the old one is destroyed.
  app_core::App& build(bool hidden = false, std::optional<std::pair<std::string, std::string>> job = std::nullopt) {
    app = app_core::make_app(shared, hidden, std::move(job), svc);
    return *app;
  }

  // One turn of the runner's loop without a window. The result refers to last, which the next call
  // overwrites, so copy what has to outlive it.
  main::Frame& frame(base::Clock::duration dt = 16ms) {
    clock->advance(dt);
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    // The toolkit demands a positive time step, so a dt of zero becomes one millisecond here while
    // the clock stays put.
    io.DeltaTime = std::max(0.001f, std::chrono::duration<float>(dt).count());
    last = main::Frame();
    std::vector<main::InputEvent> extra;
    // Events from the hook join the end of the queue and so obey the same press and release split
    // as the others.
    app->raw_input_hook(extra);
    queue.push_all(std::move(extra));
    last.events = queue.take_frame(input);
    // A picture requested in one frame arrives with the next frame's events, never in the frame
    // that asked.
    if (pending_picture) {
      last.events.push_back(main::Screenshot{std::move(*pending_picture)});
      pending_picture.reset();
    }
    // The exchange clears the flag, so each request is seen by exactly one frame.
    last.close_requested = std::exchange(close_next, false);
    last.show_requested = std::exchange(show_next, false);
    // Must come before NewFrame, which reads the input from io.
    main::apply_input_state(input, io);
    ImGui::NewFrame();
    app->update_frame(ctx, last);
    ImGui::Render();
    for (auto c : last.commands) {
      if (c == main::ViewportCommand::Screenshot && answer_screenshots) {
        main::FramePicture p;
        p.width = 4;
        p.height = 2;
        // Four by two pixels of four bytes each: 32 bytes. Several requests in one frame still
        // give a single picture.
        p.rgba.assign(4 * 2 * 4, 200);
        pending_picture = p;
      }
    }
    return last;
  }
  void frames(int n, base::Clock::duration dt = 16ms) {
    for (int i = 0; i < n; ++i) frame(dt);
  }
  // Runs frames until the queued input has been taken, plus one.
  void settle() {
    // Runs at least one frame even with an empty queue. The extra frame after the loop lets the
    // window draw what the last event changed.
    do {
      frame();
    } while (!queue.empty());
    frame();
  }

  std::optional<ui::ItemRect> item(std::string_view name) { return ui::find_item(name); }
  bool click(std::string_view name) {
    // Windows that size themselves settle in their first frames.
    frames(2);
    auto r = item(name);
    if (!r) return false;
    float x = (r->x0 + r->x1) / 2, y = (r->y0 + r->y1) / 2;
    // The pointer rests on the item for one frame before the press, so that the toolkit already
    // knows what is hovered.
    queue.push(main::PointerMoved{x, y});
    frame();
    // Both are queued at once; take_frame puts the release into a later frame, as the toolkit
    // needs to see the button down.
    queue.push(main::PointerButton{0, true, x, y});
    queue.push(main::PointerButton{0, false, x, y});
    settle();
    // Moved off the window so that no hover colour or tooltip is left for later checks.
    queue.push(main::PointerMoved{-1000, -1000});
    frame();
    return true;
  }
  void type(std::string_view text) {
    // One event per byte, so only ASCII arrives as written; a UTF-8 umlaut would become two
    // characters.
    for (unsigned char c : text) queue.push(main::TextTyped{c});
    settle();
  }
  void key(int glfw_key) {
    queue.push(main::KeyChanged{glfw_key, true, 0});
    queue.push(main::KeyChanged{glfw_key, false, 0});
    settle();
  }
  void run_workers() {
    // A body may spawn further workers, which would grow the list during the loop. Taking the list
    // first leaves those for the next call.
    auto w = std::move(rec.workers);
    rec.workers.clear();
    for (auto& [name, body] : w) body();
  }
  bool has_item_prefix(std::string_view prefix) {
    for (const auto& [n, r] : ui::last_items()) {
      if (n.starts_with(prefix)) return true;
    }
    return false;
  }

  // Set by a test to make the next frame carry a close request.
  bool close_next = false;
  // While this is false, screenshot commands stay unanswered, which lets a test play the waiting
  // case.
  bool answer_screenshots = false;
  std::optional<main::FramePicture> pending_picture;
};

}  // namespace uitest
