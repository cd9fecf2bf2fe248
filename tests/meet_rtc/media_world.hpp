// A meeting world for tests that carry media between `ondara` processes: a private
// network namespace, od-relay with TLS, an account token and its media side, and the
// programs started inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "tests/meet/child.hpp"
#include "tests/meet_rtc/netns.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"

namespace rtctest {

struct PrivateNetwork {
  std::string why = enter_private_network();
};

// A program's home; with a token it is signed in as "alice".
struct MeetHome {
  testsupport::TempDir dir{"od-meetrtc-home"};
  explicit MeetHome(bool with_token) {
    if (!with_token) return;
    std::filesystem::create_directories(dir.path / ".config/vantora");
    (void)base::write_file_atomic(dir.path / ".config/vantora/account.json",
                                  "{\"user\":\"alice\",\"token\":\"tok-alice\",\"synced\":0}");
  }
};

class MediaWorld : public ::testing::Test {
 protected:
  PrivateNetwork net;  // first: the relay and the programs run inside it
  testsupport::TempDir ca_dir{"od-meetrtc-ca"};
  testing_relay::TestCa ca{ca_dir.path};
  testing_relay::RelayProcess relay;

  // `media`: the relay's media address.
  explicit MediaWorld(const std::string& media = "10.77.0.1:0")
      : relay({"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token", "alice:tok-alice", "--media",
               media}) {}

  void SetUp() override { ASSERT_TRUE(net.why.empty()) << net.why; }
  // `ondara` with `args`, its home, the meeting server and `extra` in its environment.
  std::unique_ptr<meettest::Child> ondara(const MeetHome& h, std::vector<std::string> args,
                                          std::vector<std::string> extra = {}) const {
    args.insert(args.begin(), ONDARA_BUILD_DIR "/ondara");
    std::vector<std::string> env{"HOME=" + h.dir.path.string(), "VN_CONFIG=" + (h.dir.path / "cfg").string(),
                                 "VN_MEET=https://127.0.0.1:" + std::to_string(relay.port()),
                                 "SSL_CERT_FILE=" + ca.ca_cert.string(), "PATH=/usr/bin:/bin",
                                 std::string("VN_RTC_PROBE=") + kNetnsProbe};
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<meettest::Child>(std::move(args), std::move(env));
  }
};

}  // namespace rtctest
