// The about section's update row, drawn alone in a headless toolkit context.
#include "ui/update_row.hpp"

#include <gtest/gtest.h>

#include "app/i18n.hpp"
#include "tests/ui/mainwin_harness.hpp"
#include "ui/update_start.hpp"
#include "update/markers.hpp"

namespace {

namespace fs = std::filesystem;

// Drives the update row through whole ImGui frames with faked services and checks the status text,
// the queued jobs and the files left on disk. Row builds the harness and then gives the app its
// own WindowUpdates, whose hooks are mostly lambdas over Row's fields. A click only queues work in
// `jobs`; run_jobs carries it out, so a test can look at the state in between. The lambdas hold
// `this`, so a Row must stay where it was constructed.
struct Row {
  uitest::Harness h;
  std::shared_ptr<app_update::WindowUpdates> u = std::make_shared<app_update::WindowUpdates>();
  std::vector<std::function<void()>> jobs;  // started, not yet run
  bool service = false;
  std::vector<std::optional<std::string>> waiters;

  Row() {
    h.build();
    h.app->settings.updates = u;
    u->service_installed = [this] { return service; };
    u->run = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    u->fetch = [] {
      return Result<update::ReleaseInfo>(update::ReleaseInfo{"0.43.0", "https://h/p", "", 5, "", ""});
    };
    u->install.service_installed = [this] { return service; };
    u->install.program_dir_writable = [] { return true; };
    u->install.download = [](const update::ReleaseInfo&) -> Result<fs::path> { return base::fail("Download: kaputt"); };
    u->service_request.service_running = [] { return true; };
    u->service_request.start_waiter = [this](std::optional<std::string> p) { waiters.push_back(p); };
  }
  // Without a position the mouse is parked at -1000, -1000, outside the window, so nothing is
  // hovered.
  void frame(std::optional<ImVec2> click = std::nullopt, bool down = false) {
    ImGui::SetCurrentContext(h.ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = click.value_or(ImVec2(-1000, -1000));
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ui::begin_items();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("about");
    app_update::update_row(*h.app);
    ImGui::End();
    ImGui::Render();
  }
  // Two idle frames settle the layout before the rectangle is read. Hover, press and release then
  // take a frame each, because ImGui needs to see the button change between frames while the mouse
  // is over the item.
  bool click(std::string_view name) {
    frame();
    frame();
    auto r = ui::find_item(name);
    if (!r) return false;
    ImVec2 at((r->x0 + r->x1) / 2, (r->y0 + r->y1) / 2);
    frame(at, false);
    frame(at, true);
    frame(at, false);
    frame();
    return true;
  }
  void run_jobs() {
    // Moved out first: a job that queues another one through u->run then appends to the emptied
    // list instead of the one being walked.
    auto j = std::move(jobs);
    jobs.clear();
    for (auto& f : j) f();
  }
  bool shown(std::string_view name) {
    frame();
    frame();
    return ui::find_item(name).has_value();
  }
};

TEST(UpdateRow, CheckOffersTheReleaseAndInstallGoesTheRouteOfTheService) {
  Row r;
  EXPECT_FALSE(r.shown("Update 0.43.0 installieren"));
  ASSERT_TRUE(r.click(i18n::tr("upd.check")));
  EXPECT_EQ(r.u->state.status.get(), i18n::tr("upd.checking"));
  ASSERT_EQ(r.jobs.size(), 1u);
  r.run_jobs();
  EXPECT_EQ(r.u->state.status.get(), "Neue Version: 0.43.0");

  // Without the service the window installs itself, on a thread of its own.
  ASSERT_TRUE(r.click("Update 0.43.0 installieren"));
  ASSERT_EQ(r.jobs.size(), 1u);
  r.run_jobs();
  EXPECT_EQ(r.u->state.status.get(), "Update fehlgeschlagen: Download: kaputt");

  // With the service the request goes through update-now.flag and the waiter.
  fs::create_directories(r.h.cfg.dir.path / "pd" / "Ondara");
  // Points the service's folder into the test's own directory, where the flag file is looked for
  // below.
  setenv("ProgramData", (r.h.cfg.dir.path / "pd").c_str(), 1);
  // The hooks read `service` at each call, so the route changes without building a new row.
  r.service = true;
  ASSERT_TRUE(r.click("Update 0.43.0 installieren"));
  EXPECT_TRUE(r.jobs.empty());
  EXPECT_EQ(r.waiters.size(), 1u);
  EXPECT_TRUE(fs::exists(r.h.cfg.dir.path / "pd" / "Ondara" / "update-now.flag"));
  EXPECT_EQ(r.u->state.status.get(), "Der Dienst spielt Update 0.43.0 ein ...");
}

TEST(UpdateRow, TheSwitchWritesAndRemovesNoupdate) {
  Row r;
  const fs::path marker = r.h.cfg.cfg / "noupdate";
  ASSERT_TRUE(r.u->state.auto_update.load());
  ASSERT_TRUE(r.click(i18n::tr("upd.auto")));
  EXPECT_FALSE(r.u->state.auto_update.load());
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(update::auto_update_enabled());
  ASSERT_TRUE(r.click(i18n::tr("upd.auto")));
  EXPECT_TRUE(r.u->state.auto_update.load());
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
