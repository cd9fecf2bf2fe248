// End reasons: their log form, the loop's treatment and the reading of AuthStatus.
#include <gtest/gtest.h>

#include "viewer/session/viewer_end.hpp"
#include "viewer/session/viewer_session.hpp"
#include "security/handshake_msg.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using viewer::EndReason;
using K = EndReason::Kind;

// Each row is a raw status message: its first byte is 0x05, the second the reason. Reason 5
// carries its seconds as four bytes, high byte first, so 0, 0, 0, 0x3c reads as 60, and a shorter
// tail reads as 0 instead of failing. The unknown reason 9 falls back to WrongPassword. Without a
// reason byte the time since the proof decides: 2 s still means a wrong password, 5 s means a
// person declined or did not answer.
TEST(ViewerEnd, StatusReasonTable) {
  struct Case {
    base::Bytes msg;
    uint64_t since_proof;
    EndReason want;
  };
  const Case cases[] = {
      {{0x05, 1}, 0, EndReason::of(K::WrongPassword)},
      {{0x05, 2}, 9, EndReason::of(K::Declined)},
      {{0x05, 3}, 0, EndReason::of(K::NoAnswer)},
      {{0x05, 4}, 0, EndReason::of(K::NobodyThere)},
      {{0x05, 5, 0, 0, 0, 0x3c}, 0, EndReason::locked(60)},
      {{0x05, 5, 0, 0}, 0, EndReason::locked(0)},
      {{0x05, 9}, 0, EndReason::of(K::WrongPassword)},
      {{0x05}, 1, EndReason::of(K::WrongPassword)},
      {{0x05}, 2, EndReason::of(K::WrongPassword)},
      {{0x05}, 5, EndReason::of(K::DeclinedOrNoAnswer)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viewer::status_reason(c.msg, c.since_proof), c.want)
        << base::hex_encode(c.msg) << " after " << c.since_proof << " s";
  }
  // The encoder's own form of a lock-out reads back.
  EXPECT_EQ(viewer::status_reason(crypto::auth_status_message(5, 45), 0), EndReason::locked(45));
}

// Kinds built with of() carry no text or seconds, so finality hangs on the kind alone. A lock-out
// without seconds needs a text key of its own, since there is no number to show.
TEST(ViewerEnd, TextFormsAndWhatIsFinal) {
  EXPECT_EQ(viewer::end_reason_text(EndReason::network("eof")), "network: eof");
  EXPECT_EQ(viewer::end_reason_text(EndReason::protocol("?")), "protocol: ?");
  EXPECT_EQ(viewer::end_reason_text(EndReason::locked(30)), "Locked(30)");
  EXPECT_EQ(viewer::end_reason_text(EndReason::of(K::PeerEnded)), "PeerEnded");
  for (K k : {K::Offline, K::Busy, K::PeerEnded, K::Closed, K::Network})
    EXPECT_FALSE(viewer::end_reason_final(EndReason::of(k))) << int(k);
  for (K k : {K::MaxSessions, K::WrongPassword, K::Declined, K::DeclinedOrNoAnswer, K::NoAnswer, K::NobodyThere,
              K::Locked, K::HostUnverified, K::Protocol})
    EXPECT_TRUE(viewer::end_reason_final(EndReason::of(k))) << int(k);
  EXPECT_EQ(viewer::end_reason_key(EndReason::locked(0)), "viewer.err.locked_nosecs");
  EXPECT_EQ(viewer::end_reason_key(EndReason::locked(3)), "viewer.err.locked");
}

TEST(ViewerSession, PartnerDigitsAndCapsFromTheEnvironment) {
  EXPECT_EQ(viewer::partner_digits(" 123 456 789x"), "123456789");
  EXPECT_EQ(viewer::partner_digits("abc"), "");
  using testing_relay::ScopedEnv;
  struct Case {
    const char* noh264;
    const char* nolayer;
    bool h264, layer;
  };
  // A variable counts as set even when it is empty or "0"; the value "\xff" is treated as if it
  // were unset. Switching H.264 off takes the layer with it, while VN_NOLAYER alone leaves H.264
  // on.
  for (const Case& c : {Case{nullptr, nullptr, true, true}, Case{"", nullptr, false, false},
                        Case{"0", nullptr, false, false}, Case{"1", "1", false, false},
                        Case{nullptr, "", true, false}, Case{"\xff", nullptr, true, true}}) {
    // Both variables must be in place before viewer_caps() runs, and they last for one row only.
    ScopedEnv a("VN_NOH264", c.noh264), b("VN_NOLAYER", c.nolayer);
    auto caps = viewer::viewer_caps();
    EXPECT_EQ(caps.h264, c.h264) << (c.noh264 ? c.noh264 : "-") << "/" << (c.nolayer ? c.nolayer : "-");
    EXPECT_EQ(caps.layer, c.layer) << (c.noh264 ? c.noh264 : "-") << "/" << (c.nolayer ? c.nolayer : "-");
  }
}

}  // namespace
