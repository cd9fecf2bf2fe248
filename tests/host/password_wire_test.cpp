// The host's password check with the extra passwords of passwords.json.
#include <gtest/gtest.h>

#include "app/password_list.hpp"
#include "host/confirm_hooks.hpp"
#include "host/admission.hpp"
#include "host/host_auth.hpp"
#include "security/handshake_msg.hpp"
#include "tests/app/test_env.hpp"
#include "tests/host/no_dialog.hpp"

namespace {

using namespace std::chrono_literals;

// The view points into the argument's own storage, so that string or buffer must outlive it.
base::ByteView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
base::ByteView view(const base::Bytes& b) { return {b.data(), b.size()}; }

class ExtraPasswords : public ::testing::Test {
 protected:
  apptest::ConfigFolder cfg;
  apptest::EnvGuard env{"VN_AUTOCONFIRM", "VN_TESTHOST", "ProgramData"};
  const bool no_dialog_ = hosttest::without_dialog_process();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();

  // Hello, answer and proof with `password`; the status byte the host answers with
  // (7: the person at the PC is asked, so the password was right).
  char try_password(app_core::HostState& shared, const std::string& password, int n) {
    auto [tx, rx] = base::channel<net::OutMsg>();
    // Each attempt comes from its own address, so the host sees every try as a different peer.
    authguard::HostAuth a("10.0.1." + std::to_string(n), clock);
    auto pair = crypto::new_x25519_keypair();
    auto hello = crypto::auth_hello_message(pair.public_key);
    // resize cuts or zero-pads, so the host is handed exactly 33 bytes whatever the builder
    // returned.
    hello.resize(33);
    EXPECT_EQ(authguard::handle_message(a, view(hello), tx, shared), std::nullopt);
    auto ack_msg = rx.recv_timeout(2s);
    // Zero stands for no usable reply. The caller compares only with 7, so this counts as not
    // admitted.
    if (!ack_msg) return 0;
    auto ack = crypto::parse_auth_hello_ack(view(ack_msg->data));
    if (!ack) return 0;
    // The key needs the salt from the host's ack, which is why the hello has to be answered before
    // a proof can be built.
    auto pk = crypto::password_key(password, ack->salt);
    auto proof = crypto::auth_proof_message(crypto::auth_proof(pk, pair.public_key, ack->host_public, ack->salt));
    (void)authguard::handle_message(a, view(proof), tx, shared);
    auto answer = rx.recv_timeout(2s);
    a.drop();
    return answer && !answer->data.empty() ? answer->data[0] : 0;
  }
};

TEST_F(ExtraPasswords, EveryStoredPasswordAdmitsBesideTheHostPassword) {
  setenv("VN_TESTHOST", "1", 1);
  std::vector<main::PasswordEntry> list;
  // Stores extra-1 to extra-10, so extra-11 below is the nearest name that is not on the list.
  for (int i = 1; i <= 10; ++i) list.push_back({"Platz " + std::to_string(i), "extra-" + std::to_string(i)});
  ASSERT_TRUE(main::save_password_list(list));

  for (std::string host_pw : {"host pw", ""}) {
    app_core::HostStateInit init;
    init.relay_url = "ws://x";
    init.password = host_pw;
    auto shared = app_core::make_host_state(std::move(init));
    int n = host_pw.empty() ? 100 : 0;
    struct Case {
      std::string pw;
      bool admits;
    };
    // The first and last stored entries must work in both rounds, "host pw" only while it is set.
    // The empty password must be refused even when the host's own password is empty.
    for (const auto& c : {Case{"extra-1", true}, Case{"extra-10", true}, Case{"host pw", !host_pw.empty()},
                          Case{"", false}, Case{"extra-11", false}}) {
      char got = try_password(*shared, c.pw, ++n);
      EXPECT_EQ(got == '\x07', c.admits) << "password '" << c.pw << "' host password '" << host_pw << "'";
    }
  }
}

}  // namespace
