// The meeting screen's part of the main window: written by the meeting-screen code.
#pragma once

#include <memory>
#include <string>

#include "ui/app_parts.hpp"

namespace meet {
struct MyMeeting;
}

namespace app_core {

struct MeetingRecord {
  std::unique_ptr<AppExtension> ext;  // the meeting screen: the meeting-screen code's
  std::string id_input, password_input;
  std::shared_ptr<meet::MyMeeting> info;  // the meeting the Meet page shows
};

}  // namespace app_core
