// The person at the host PC sends a file to the viewer: a real `ondara` window hosts a
// session for a scripted viewer through od-relay, a file is dropped on that window the
// way a file manager drops it or chosen in the window, and the viewer's own receiving
// side writes it whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/i18n.hpp"
#include "app/xfer.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/viewer_side.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/support/slurp.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

#include "tests/support/x11_dnd.hpp"
#include "tests/support/x11_items.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::wait_for;

const std::string kPassword = "zwischen 7";

class HostFileSendX11 : public testsupport::XTestDisplayTest {};

// Both ways the person at the host hands over a file: dropped on the window, or chosen
// with the window's "Datei senden …" while the session runs.
TEST_F(HostFileSendX11, AFileSentFromTheHostsWindowDuringASessionArrivesWholeAtTheViewer) {
  for (bool dropped : {true, false}) {
    SCOPED_TRACE(dropped ? "dropped" : "chosen");
    testsupport::TempDir tmp{"od-hostsend"};
    const fs::path cfg = tmp.path / "host", received = tmp.path / "viewer-downloads";
    fs::create_directories(cfg);
    fs::create_directories(received);
    // Sessions without asking and without host bar or frame over the window.
    std::ofstream(cfg / "consent.json") << R"({"consent":"unattended","indicator":false})";
    testing_relay::RelayProcess relay({"--insecure"});
    testsupport::GuiOndara app(cfg, relay.ws_url(), {}, {"VN_AUTOCONFIRM=1", "VN_PASSWORD=" + kPassword});
    Window w = 0;
    ASSERT_TRUE(wait_for([&] { return (w = testsupport::window_of_pid(dpy_, app.pid(), true)) != 0; }, 30s))
        << app.err();
    std::string id;
    ASSERT_TRUE(wait_for([&] {
      for (const auto& [name, r] : app.items()) {
        if (!name.starts_with("own_id:") || name.find_first_of("0123456789") == std::string::npos) continue;
        id.clear();
        for (char c : name.substr(7))
          if (c != ' ') id += c;
        return true;
      }
      return false;
    }, 20s)) << testsupport::slurp(cfg / "items.txt");
    // Before a session there is nothing to send to.
    EXPECT_FALSE(app.item(std::string(i18n::tr("sess.send_file"))));

    testing_relay::ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
    testing_relay::ViewerSide v(relay.ws_url(), id);
    ASSERT_TRUE(v.paired());
    v.hello();
    v.prove(kPassword);
    std::optional<std::string> answer;
    for (int i = 0; i < 3; ++i) {
      answer = v.c.expect_binary(10s);
      ASSERT_TRUE(answer) << app.log();
      if (*answer != std::string(1, '\x07')) break;
    }
    v.cipher = crypto::SessionCipher::create(*v.key, crypto::Side::Viewer);
    // The viewer's side of the files, as a viewer program runs it.
    app_core::HostStateInit init;
    init.download_dir = received;
    auto viewer_state = app_core::make_host_state(init);
    std::mutex send_mu;
    xfer::FileTransfers files(viewer_state, [&](proto::Msg m) {
      std::lock_guard lk(send_mu);
      v.send(m);
    });

    // Bytes of every value, several chunks and more than one acknowledgement window; in
    // the host's home, where its file picker opens.
    const fs::path file = cfg / "bericht-vom-host.bin";
    std::string bytes;
    for (size_t i = 0; i < (5u << 20) + 1234; ++i) bytes += char((i * 13 + i / 4096) & 0xFF);
    std::ofstream(file, std::ios::binary) << bytes;
    if (dropped) {
      ASSERT_TRUE(testsupport::xdnd_drop_files(dpy_, w, 200, 200, {file.string()})) << "the window took no drop";
    } else {
      for (const std::string& item : {std::string(i18n::tr("sess.send_file")), "picker:" + file.filename().string(),
                                      std::string("picker.open")})
        ASSERT_TRUE(testsupport::click_when_settled(dpy_, w, app, item)) << item << "\n"
                                                                         << testsupport::slurp(cfg / "items.txt");
    }

    const fs::path arrived = received / file.filename();
    auto end = std::chrono::steady_clock::now() + 60s;
    bool whole = false;
    while (!whole && std::chrono::steady_clock::now() < end) {
      if (auto m = v.poll(200ms)) files.handle_message(*m);
      std::error_code ec;
      whole = fs::file_size(arrived, ec) == bytes.size() && testsupport::slurp(arrived) == bytes;
    }
    files.close();
    EXPECT_TRUE(whole) << "the file did not arrive whole at " << arrived << "\n" << app.log();
  }
}

}  // namespace
