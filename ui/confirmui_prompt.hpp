// The confirmation window of the consent prompt: the request panel, kept in
// front, counting down, watching the cancel marker, closing with a decision.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/gui_start.hpp"
#include "host/consent_prompt.hpp"

struct GLFWwindow;

namespace confirmui {

class PromptApp final : public main::WindowApp {
 public:
  PromptApp(ImGuiContext* context, confirmsite::PromptValues values);
  void update(ImGuiContext* context) override;
  bool wants_close() const override { return close_; }
  void attach_window(void* glfw_window) override;
  void after_render() override;
  bool reads_frame_buffer() const override { return shot_wanted_; }

  // For tests: the state the frames leave behind.
  bool cancelled() const { return cancelled_at_.has_value(); }
  const std::string& time_text() const { return time_text_; }
  uint32_t raise_count() const { return raise_count_; }

 private:
  void raise_step();
  void screenshot_step();
  void full_raise();

  confirmsite::PromptValues v_;
  std::optional<std::filesystem::path> shot_path_;
  bool show_cancelled_ = false;
  base::Clock::time_point last_check_;
  std::optional<base::Clock::time_point> cancelled_at_;
  std::string time_text_;
  uint32_t raise_count_ = 0;
  uint32_t shot_frames_ = 0;
  bool shot_wanted_ = false;
  bool close_ = false;
  GLFWwindow* window_ = nullptr;
};

// Opens the window (420 x 360, fixed, on top) and runs it until it closes.
std::optional<std::string> open_prompt_window(confirmsite::PromptValues& values);
// The same question in a system message box; none when it cannot be shown.
std::optional<bool> ask_message_box(const confirmsite::PromptView& view);
// The message box text, lines as the box shows them.
std::string message_box_text(const confirmsite::PromptView& view);
// Loads the window's fonts into the context (DejaVu Sans, with the dashes and the check mark).
void load_prompt_fonts(ImGuiContext* context);

}  // namespace confirmui
