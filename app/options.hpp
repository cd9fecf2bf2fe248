// The command line of ondara: whole arguments compared exactly, tested in a
// fixed order, the first match winning. Pure functions over the argument list
// (index 0 is the program path).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace main {

using Args = std::vector<std::string>;

// The one-shot commands, in the order they are tested.
enum class Command {
  ApplyUpdate, ConsentPrompt, Install, Uninstall, SetConsent, NewPassword, LeaveOrg, Version, AudioDev,
  AudioLoop, E2eVectors, ScreenshotTest, CamTest, CameraList, MeetAll, MeetControl, MeetControlHost,
  MeetControlViewer, MeetReceive, MeetScreen, MeetCamera, MeetPicture, MeetMic, MeetSound, MeetTest, UiTest,
  SyncTest, Service, InstallService, UninstallService, Status, Autostart, Update, Monitors, CapTest, GpuTest,
  H264Test, VideoTest, P2pTest, DeltaTest,
};

struct CommandChoice {
  Command command;
  size_t position;  // index of the option in the full argument list
};

// Index of the first argument equal to `option` (the program path counts as index 0).
std::optional<size_t> arg_position(const Args& args, std::string_view option);
bool arg_present(const Args& args, std::string_view option);
// The argument at `index`, empty when missing.
std::string arg_at(const Args& args, size_t index);

// The winning one-shot command, none when the host side and the GUI start follow.
std::optional<CommandChoice> choose_command(const Args& args);
// The option text of a command (the first spelling for --version / -V).
std::string_view command_option(Command c);

// Console commands attach the parent console unless --tray, --agent, --service,
// --headless or --background is present.
bool attaches_console(const Args& args);
// --ask, --connect, --inputtest or --session-window: no relay task of its own.
bool is_console_client(const Args& args);
bool is_agent(const Args& args);
// 2 for any one-shot command name, 1 for --agent, 0 otherwise.
int start_kind(const Args& args);
// No argument after the program path is --background or --tray.
bool is_foreground_start(const Args& args);
// The first argument that, trimmed and lower-cased, begins with "ondara:" or "vantora:" (untrimmed).
std::optional<std::string> link_argument(const Args& args);

// The 47 one-shot command names, in their order.
const std::vector<std::string_view>& one_shot_names();

}  // namespace main
