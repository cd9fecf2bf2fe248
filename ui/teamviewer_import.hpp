// The TeamViewer list's import box, shown by the organisation page's TeamViewer
// tab and by the settings page: a TeamViewer script token loaded in the
// background, or a CSV export chosen in a file picker and read at once.
#pragma once

#include <memory>
#include <string>

#include "contacts/partners/teamviewer_list.hpp"
#include "contacts/partners/teamviewer_tasks.hpp"
#include "ui/file_picker.hpp"

namespace app_core {
class App;
}

namespace app_teamviewer {

// What one main window keeps of its TeamViewer list: the list with its tasks and the import box's picker.
struct WindowList {
  teamviewer::TeamViewerPanel panel;
  app_session::FilePicker picker;
  teamviewer::TaskRunner run;  // empty: a thread per task
};

// The window's list, read from teamviewer.json the first time it is asked for.
WindowList& window_list(app_core::App& app);

// The box's content. A finished web import is applied by whoever shows the list
// (teamviewer::apply_waiting_result); the CSV file is merged and saved at once.
// Items are noted as "tv-import:token", "tv-import:load", "tv-import:csv".
void import_panel(WindowList& list);
// The settings page's form: the window's own list.
void import_panel(app_core::App& app);

}  // namespace app_teamviewer
