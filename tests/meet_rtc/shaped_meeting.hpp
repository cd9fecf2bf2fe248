// One meeting of `ondara --meetton` (sender) and `ondara --meetempfang` (receiver) whose
// sender's uplink to the relay is shaped to 1 Mbit/s behind a 1 s queue; the receiver is
// in the meeting from its start, so the sender's first seconds count. Used by the test
// that the pictures keep coming and by the picture-delay benchmark.
#pragma once

#include <string>
#include <vector>

#include "tests/meet_rtc/media_world.hpp"

namespace rtctest {

class ShapedMeeting : public MediaWorld {
 protected:
  static constexpr uint16_t kMediaPort = 41000;  // the private network has no other users
  static constexpr uint64_t kRate = 1'000'000;
  static constexpr size_t kQueue = 125'000;  // one second at the rate

  ShapedMeeting() : MediaWorld(std::string(kNetnsAddress) + ":" + std::to_string(kMediaPort)) {}
  void SetUp() override {
    MediaWorld::SetUp();
    auto why = shape_udp_to(kMediaPort, kRate, kQueue);
    ASSERT_TRUE(why.empty()) << why;
  }
  void TearDown() override { unshape(); }

  // The receiver's "delay …" lines (one per track), after the sender's 16 s meeting.
  std::vector<std::string> delays_of_one_meeting() const {
    using namespace std::chrono_literals;
    MeetHome ha(true), hb(false);
    auto rx = ondara(ha, {"--meetempfang", "--create", "Bild", "--name", "Anna", "--seconds", "16"});
    auto created = rx->wait_for("created ");
    if (!created) return {};
    auto tx = ondara(hb, {"--meetton", "--join", meettest::field(*created, "id"), meettest::field(*created, "pass"),
                          "--name", "Bert", "--seconds", "20"});
    std::vector<std::string> delays;
    while (auto l = rx->line(30s)) {
      if (l->starts_with("delay ")) delays.push_back(*l);
      if (l->starts_with("result ")) break;
    }
    return delays;
  }
};

}  // namespace rtctest
