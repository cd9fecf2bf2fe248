// The Meet page of the main window, as far as this build has it: the meeting
// just made (for a friend), with its ID and password.
#pragma once

namespace app_core {
class App;
}

namespace app_meet {

void meetings_page(app_core::App& app);

}  // namespace app_meet
