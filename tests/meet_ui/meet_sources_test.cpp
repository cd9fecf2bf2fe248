// What the meeting screens take from this machine: the own name from name.txt (not
// the set-up dialog's PC name), the camera list through meetcam::refresh_device_lists
// with its kernel-name fallback, and the own-meeting prefill after a restart.
#include <unistd.h>

#include <fstream>

#include "app/state_files.hpp"
#include "media/codec/meetcam_hooks.hpp"
#include "media/codec/meetcam_list.hpp"
#include "net/my_meetings.hpp"
#include "tests/meet_ui/meetscreen_fixture.hpp"
#include "tests/support/fake_camera.hpp"
#include "tests/support/fake_dshow.hpp"

namespace meetscreentest {
namespace {

namespace fs = std::filesystem;

std::string pc_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST_F(MeetScreenTest, TheOwnNameIsTheDeviceNameOfNameTxtElseThePcsName) {
  const fs::path name_txt = main::device_name_path();
  ASSERT_EQ(name_txt.parent_path(), h.cfg.cfg);
  ASSERT_EQ(app->services().device_name(), "Testrechner") << "the set-up dialog's PC name differs from every case";
  const std::string pc = pc_name();
  ASSERT_FALSE(pc.empty());
  struct Case {
    std::optional<std::string> file;  // none: no name.txt
    std::string name;
  } cases[] = {{"Werkstatt-Laptop", "Werkstatt-Laptop"},
               {"  Büro\t2\n", "Büro2"},  // cleaned as the device name is
               {"\x01\x02", pc},          // nothing left: the PC's own name
               {std::nullopt, pc}};
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(name_txt, ec);
    if (c.file) std::ofstream(name_txt, std::ios::binary) << *c.file;
    s->own_name.clear();
    app_meet::launch_meeting(*app, meeting());
    EXPECT_EQ(s->own_name, c.name) << "pre-join name";
    // A name emptied on the pre-join screen: the join asks with the device name again.
    s->own_name = "  ";
    connects.clear();
    s->auto_join = true;
    h.run_workers();
    h.frame();
    h.run_workers();
    h.frame();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].name, c.name) << "join name";
    app_meet::reset_meeting(*app);
  }
}

TEST_F(MeetScreenTest, TheCameraListFallsBackToTheKernelNamesOnTheScreen) {
  testsupport::TempDir sys{"od-meet-sysfs"};
  auto video = [&](const std::string& node, const std::string& name) {
    fs::create_directories(sys.path / node);
    std::ofstream(sys.path / node / "name", std::ios::binary) << name;
  };
  video("video0", "Integrated Camera: Integrated C\n");
  video("video1", "\n");
  meetcam::set_audio_hooks({nullptr, [] { return std::vector<std::string>{"Mic A"}; },
                            [] { return std::pair{std::vector<std::string>{}, std::vector<std::string>{"Spk A"}}; }});
  fakecam::Layer no_cameras;
  fakeds::Backend no_dshow({}, std::make_shared<fakeds::Record>());
  s->svc.enumerate_devices = [&] {
    return app_meet::enumerate_with([&](meetcam::DeviceListSlot& slot) {
      meetcam::refresh_device_lists(slot, no_cameras, no_dshow, sys.path);
    });
  };
  app_meet::launch_meeting(*app, meeting());
  h.run_workers();
  h.frame();
  ASSERT_TRUE(s->device_lists_taken);
  EXPECT_EQ(s->cameras, std::vector<std::string>{"Integrated Camera: Integrated C"});
  EXPECT_EQ(s->microphones, std::vector<std::string>{"Mic A"});
  EXPECT_EQ(s->speakers, std::vector<std::string>{"Spk A"});
  meetcam::set_audio_hooks({});
}

TEST_F(MeetScreenTest, AfterARestartTheMeetPageHoldsTheLastOwnMeeting) {
  // The product's own store and its hook for the window's start.
  s->svc.remember_meeting = [](const meet::MyMeeting& m) { meet::remember_meeting(m); };
  app_meet::launch_meeting(*app, meet::MyMeeting{"111222333", "Erste", "pw-eins", "", ""});
  app_meet::launch_meeting(*app, meet::MyMeeting{"482913770", "Runde", "pw-zwei", "", ""});
  h.run_workers();  // each is stored by a worker
  ASSERT_TRUE(fs::exists(h.cfg.cfg / "meine-meetings.json"));

  // The window starts again.
  h.app.reset();
  h.svc.first_own_meeting = app_core::Services::real().first_own_meeting;
  app = &h.build();
  s = &app_meet::screen(*app);
  s->svc = fakes();
  app->page = app_core::kPageMeet;
  h.frames(2);
  EXPECT_TRUE(h.item("meet.join.id"));
  EXPECT_EQ(app->meeting.id_input, "482913770");
  EXPECT_EQ(app->meeting.password_input, "pw-zwei");
  // Joining from the page takes what was put there.
  ASSERT_TRUE(h.click(std::string(i18n::tr("meet.join"))));
  s->auto_join = true;
  h.run_workers();
  h.frame();
  h.run_workers();
  h.frame();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].room, "482913770");
  EXPECT_EQ(connects[0].pass, "pw-zwei");

  // Without a stored list the fields stay empty.
  fs::remove(h.cfg.cfg / "meine-meetings.json");
  h.app.reset();
  app = &h.build();
  EXPECT_EQ(app->meeting.id_input, "");
  EXPECT_EQ(app->meeting.password_input, "");
}

}  // namespace
}  // namespace meetscreentest
