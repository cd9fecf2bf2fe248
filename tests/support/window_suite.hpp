// The fixture of the suites that drive a real `ondara` window on the test display: a
// temporary folder of the test's own, the window and the relay it talks to. At the end
// the window goes first, then what else the suite started (end_others), the relay, the
// display connection and the folder. Include after gtest and the project's headers (it
// brings the X11 headers).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/relay/relay_process.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/support/x11_windows.hpp"

namespace testsupport {

class WindowSuite : public XTestDisplayTest {
 protected:
  // `tag` names the folder, /tmp/od-{tag}-XXXXXX.
  explicit WindowSuite(const char* tag) : tag_(tag) {}
  void SetUp() override {
    XTestDisplayTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = testing_relay::make_temp_dir(tag_);
  }
  void TearDown() override {
    app_.reset();
    end_others();
    relay_.reset();
    XTestDisplayTest::TearDown();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // Ends what the suite started beside the window and the relay.
  virtual void end_others() {}

  std::filesystem::path dir_;
  std::unique_ptr<testing_relay::RelayProcess> relay_;
  std::unique_ptr<GuiOndara> app_;

 private:
  const char* tag_;
};

}  // namespace testsupport
