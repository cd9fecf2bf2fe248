// The main window's state, driven frame by frame by the window start.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/appearance.hpp"
#include "app/gui_start.hpp"

namespace app_core {

class App final : public main::WindowApp {
 public:
  // `start_hidden` for --tray and --background; `setup_link` from the program file.
  static std::unique_ptr<App> create(bool start_hidden, std::optional<std::string> setup_link);

  void update(ImGuiContext* context) override;

  // The stored appearance that the update re-applies when the style loses it.
  main::Appearance& appearance() { return appearance_; }
  int view_mode() const { return view_mode_; }
  bool start_hidden() const { return start_hidden_; }
  const std::optional<std::string>& setup_link() const { return setup_link_; }

 private:
  main::Appearance appearance_;
  int view_mode_ = 0;
  bool start_hidden_ = false;
  std::optional<std::string> setup_link_;
};

// View mode from viewer-view.txt: 0 (fit to window) when missing or unreadable.
int read_view_mode();

}  // namespace app_core

namespace main {

// The creator the window start calls once a window exists: sets up the context's
// style from the stored appearance and builds the main window's state.
AppCreator create_app(bool start_hidden, std::optional<std::string> setup_link);

}  // namespace main
