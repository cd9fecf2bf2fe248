// The UI screenshot mode's step, and the screenshot mode of the command line.
#pragma once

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
// `--shot FILE [--tab N] [--shotwait N] [--sessiondemo NAME] [--meetdemo N]`.
int shot_mode(const std::vector<std::string>& args, std::shared_ptr<app_core::AppShared> shared);
}  // namespace cli_session
