/*
 * Turns the argument list into start decisions by comparing whole arguments with fixed names.
 * kOrder ranks the one-shot commands, and choose_command walks it row by row, so rank in the table
 * beats position on the command line. The wider list of one_shot_names feeds start_kind. No call
 * changes the arguments, so the functions may be used in any order.
 */
#include "app/options.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/files.hpp"

namespace main {
namespace {

struct Row {
  Command command;
  std::string_view option;
  std::string_view alt;  // a second spelling (only -V)
};

// Earlier rows win: "--status --install" chooses Install. The size must equal the number of rows,
// because a row left blank would hold an empty option and match an empty argument as ApplyUpdate.
constexpr std::array<Row, 40> kOrder{{
    {Command::ApplyUpdate, "--apply-update", {}},
    {Command::ConsentPrompt, "--consent-prompt", {}},
    {Command::Install, "--install", {}},
    {Command::Uninstall, "--uninstall", {}},
    {Command::SetConsent, "--set-consent", {}},
    {Command::NewPassword, "--new-password", {}},
    {Command::LeaveOrg, "--leave-org", {}},
    {Command::Version, "--version", "-V"},
    {Command::AudioDev, "--audiodev", {}},
    {Command::AudioLoop, "--audioloop", {}},
    {Command::E2eVectors, "--e2evektor", {}},
    {Command::ScreenshotTest, "--schirmshot", {}},
    {Command::CamTest, "--camtest", {}},
    {Command::CameraList, "--kameraliste", {}},
    {Command::MeetAll, "--meetalles", {}},
    {Command::MeetControl, "--meetsteuer", {}},
    {Command::MeetControlHost, "--meetfernsteuer", {}},
    {Command::MeetControlViewer, "--meetfernsteuern", {}},
    {Command::MeetReceive, "--meetempfang", {}},
    {Command::MeetScreen, "--meetschirm", {}},
    {Command::MeetCamera, "--meetkamera", {}},
    {Command::MeetPicture, "--meetbild", {}},
    {Command::MeetMic, "--meetmik", {}},
    {Command::MeetSound, "--meetton", {}},
    {Command::MeetTest, "--meettest", {}},
    {Command::UiTest, "--uitest", {}},
    {Command::SyncTest, "--synctest", {}},
    {Command::Service, "--service", {}},
    {Command::InstallService, "--install-service", {}},
    {Command::UninstallService, "--uninstall-service", {}},
    {Command::Status, "--status", {}},
    {Command::Autostart, "--autostart", {}},
    {Command::Update, "--update", {}},
    {Command::Monitors, "--monitors", {}},
    {Command::CapTest, "--captest", {}},
    {Command::GpuTest, "--gputest", {}},
    {Command::H264Test, "--h264test", {}},
    {Command::VideoTest, "--videotest", {}},
    {Command::P2pTest, "--p2ptest", {}},
    {Command::DeltaTest, "--deltatest", {}},
}};

// Starts at 1, so a program path that happens to equal an option is ignored. Only whole arguments
// match: "--agent=1" is not "--agent".
bool any_after_path(const Args& args, std::initializer_list<std::string_view> options) {
  for (size_t i = 1; i < args.size(); ++i)
    for (auto o : options)
      if (args[i] == o) return true;
  return false;
}

}  // namespace

std::optional<size_t> arg_position(const Args& args, std::string_view option) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == option) return i;
  return std::nullopt;
}

bool arg_present(const Args& args, std::string_view option) { return arg_position(args, option).has_value(); }

// Lets a caller ask for position + 1 without a bounds check: with {"ondara", "--set-consent"},
// index 2 gives an empty string, just as an empty argument would.
std::string arg_at(const Args& args, size_t index) { return index < args.size() ? args[index] : std::string(); }

std::optional<CommandChoice> choose_command(const Args& args) {
  for (const Row& row : kOrder) {
    auto pos = arg_position(args, row.option);
    // Without the empty test, rows lacking a second spelling would match an empty argument.
    if (!pos && !row.alt.empty()) pos = arg_position(args, row.alt);
    if (pos) return CommandChoice{row.command, *pos};
  }
  return std::nullopt;
}

// A command without a row gives an empty view. The views point at string literals, so they stay
// valid for the whole run.
std::string_view command_option(Command c) {
  for (const Row& row : kOrder)
    if (row.command == c) return row.option;
  return {};
}

bool attaches_console(const Args& args) {
  // The vetoes come first, so "--service --status" attaches no console although --status alone
  // would.
  if (any_after_path(args, {"--tray", "--agent", "--service", "--headless", "--background"})) return false;
  return any_after_path(args, {"-V", "-h", "--help", "--status", "--update", "--install", "--version", "--monitors", "--audiodev",
                               "--uninstall", "--leave-org", "--autostart", "--set-consent", "--install-service",
                               "--uninstall-service"});
}

bool is_console_client(const Args& args) {
  return any_after_path(args, {"--ask", "--connect", "--inputtest", "--session-window"});
}

bool is_agent(const Args& args) { return any_after_path(args, {"--agent"}); }

const std::vector<std::string_view>& one_shot_names() {
  // Repeats each option of kOrder and adds -V and names without a row there, such as --ask and
  // --headless. A new kOrder row must be added here too, or start_kind would not return 2 for it.
  static const std::vector<std::string_view> names{
      "--service",     "--install",      "--uninstall",       "--install-service", "--uninstall-service",
      "--apply-update", "--consent-prompt", "--set-consent",  "--new-password",    "--leave-org",
      "--version",     "-V",             "--status",          "--autostart",       "--update",
      "--shot",        "--schirmshot",   "--connect",         "--session-window",  "--inputtest",
      "--ask",         "--headless",     "--monitors",        "--captest",         "--gputest",
      "--h264test",    "--videotest",    "--p2ptest",         "--deltatest",       "--uitest",
      "--synctest",    "--audiodev",     "--audioloop",       "--e2evektor",       "--camtest",
      "--kameraliste", "--meetalles",    "--meetsteuer",      "--meetfernsteuer",  "--meetfernsteuern",
      "--meetempfang", "--meetschirm",   "--meetkamera",      "--meetbild",        "--meetmik",
      "--meetton",     "--meettest"};
  return names;
}

int start_kind(const Args& args) {
  const auto& names = one_shot_names();
  // One-shot names are looked for before --agent: "--agent --status" gives 2, not 1.
  for (size_t i = 1; i < args.size(); ++i)
    if (std::find(names.begin(), names.end(), args[i]) != names.end()) return 2;
  return is_agent(args) ? 1 : 0;
}

bool is_foreground_start(const Args& args) { return !any_after_path(args, {"--background", "--tray"}); }

std::optional<std::string> link_argument(const Args& args) {
  for (const auto& a : args) {
    std::string t(base::trim(a));
    // The cast is needed because std::tolower has undefined behaviour for negative char values
    // other than EOF.
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Only the copy was trimmed and lower-cased: " ONDARA:x" matches and comes back with its space
    // and capitals.
    if (t.starts_with("ondara:") || t.starts_with("vantora:")) return a;
  }
  return std::nullopt;
}

}  // namespace main
