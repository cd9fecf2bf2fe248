/*
 * Checks how cameras from a fake device layer and a scripted DirectShow backend become one list,
 * and how that list and the audio device names reach a DeviceListSlot. The layer's entries come
 * first and DirectShow adds only names not yet listed; when both give nothing, the names are read
 * from a directory of per-device name files. The audio hooks outlive a single call, so they are
 * set before a refresh and cleared afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "media/codec/meetcam_hooks.hpp"
#include "media/codec/meetcam_list.hpp"
#include "tests/support/fake_camera.hpp"
#include "tests/support/fake_dshow.hpp"

namespace {

namespace fs = std::filesystem;

// mkdtemp writes the chosen suffix into its argument, hence the writable array. The directory and
// its content go with the object.
struct TempDir {
  fs::path p;
  TempDir() {
    char t[] = "/tmp/od-camlist-XXXXXX";
    p = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(p); }
  // Creates node/name below the directory, the layout refresh_device_lists reads from its last
  // argument. The text is stored as given, so a test controls line ends and bad bytes.
  void video(const std::string& node, const std::string& name) {
    fs::create_directories(p / node);
    std::ofstream(p / node / "name", std::ios::binary) << name;
  }
};

TEST(CameraList, MergesDirectShowEntriesByName) {
  fakecam::Layer layer;
  layer.entries.push_back({{"/dev/video0", "HD Webcam", "/dev/v4l/by-id/usb-HD"}, {}});
  layer.entries.push_back({{"/dev/video2", "HD Webcam", "/dev/video2"}, {}});  // same name twice: both listed
  fakeds::Script s;
  // Names are compared without case, against the layer's entries as well as DirectShow devices
  // already taken. The last device has neither name nor path and yields no entry.
  s.devices = {{true, "hd webcam", "\\\\?\\usb#hd"},          // seen by both: listed once
               {true, "Capture Card", "\\\\?\\pci#cap"},      // only DirectShow: by path
               {true, "CAPTURE CARD", "\\\\?\\pci#cap2"},     // differs in case only: dropped
               {true, "Virtual Cam", ""},                      // no path: by name
               {false, "No Bag", "x"},                         // its bag cannot be read
               {true, "", ""}};
  fakeds::Backend ds(s, std::make_shared<fakeds::Record>());
  auto l = meetcam::list_cameras(layer, ds);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : l) got.emplace_back(e.name, e.id);
  std::vector<std::pair<std::string, std::string>> want = {{"HD Webcam", "/dev/v4l/by-id/usb-HD"},
                                                           {"HD Webcam", "/dev/video2"},
                                                           {"Capture Card", "ds:\\\\?\\pci#cap"},
                                                           {"Virtual Cam", "ds:Virtual Cam"}};
  EXPECT_EQ(got, want);
}

TEST(CameraList, TheMachineListsNoDirectShowCameras) {
  // rfind with position 0 can match only at the start, so it returns 0 exactly for IDs that begin
  // with "ds:".
  for (auto& e : meetcam::list_cameras()) EXPECT_NE(e.id.rfind("ds:", 0), 0u) << e.id;
}

TEST(CameraList, DeviceListsFallBackToTheKernelNames) {
  TempDir sys;
  sys.video("video0", "Integrated Camera: Integrated C\n");
  sys.video("video1", "   \n");
  sys.video("video2", "Bad \xff byte\r\n");
  // The second hook supplies the microphones. The third returns a pair of lists, and only its
  // second half ends up as speakers.
  meetcam::set_audio_hooks({nullptr, [] { return std::vector<std::string>{"Mic A"}; },
                            [] {
                              return std::pair{std::vector<std::string>{"ignored"},
                                               std::vector<std::string>{"Speaker B"}};
                            }});
  fakecam::Layer none;
  fakeds::Backend ds({}, std::make_shared<fakeds::Record>());
  meetcam::DeviceListSlot slot;
  meetcam::refresh_device_lists(slot, none, ds, sys.p);
  EXPECT_EQ(slot.lists.microphones, std::vector<std::string>{"Mic A"});
  // Line ends are trimmed, the blank name of video1 is skipped, and the invalid byte 0xff becomes
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(slot.lists.cameras, (std::vector<std::string>{"Integrated Camera: Integrated C", "Bad \xEF\xBF\xBD byte"}));
  EXPECT_EQ(slot.lists.speakers, std::vector<std::string>{"Speaker B"});
  // A listed camera replaces the kernel names.
  fakecam::Layer one;
  one.entries.push_back({{"/dev/video0", "HD Webcam", "/dev/video0"}, {}});
  // The same slot is used again, so this also shows that a refresh replaces the old names instead
  // of appending.
  meetcam::refresh_device_lists(slot, one, ds, sys.p);
  EXPECT_EQ(slot.lists.cameras, std::vector<std::string>{"HD Webcam"});
  meetcam::set_audio_hooks({});
}

}  // namespace
