// The UI screenshot mode's step, and the screenshot mode of the command line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ui/app.hpp"

namespace app_friends {
// One frame of the screenshot mode (nothing while no target is set); ends the
// process through the services' exit: 0 after a picture (saved or not), 1 when
// saving failed, 2 when no picture came.
void shot_step(app_core::App& app, main::Frame& frame);
}  // namespace app_friends

namespace cli_session {
// `--shot FILE [--tab N] [--orgtab WORD] [--shotwait N] [--sessiondemo NAME] [--meetdemo N]
// [--view fit|1:1|zN] [--demo] [--knock]`.
int shot_mode(const std::vector<std::string>& args, std::shared_ptr<app_core::AppShared> shared);

// The demo data the pages show in the test modes: a partner, a TeamViewer list, a meeting ID.
void fill_demo_pages(app_core::App& app);
// A connection request waiting for an answer, as a viewer's knock leaves it.
app_core::IncomingRequest demo_request(std::chrono::steady_clock::time_point now);
}  // namespace cli_session
