/*
 * Builds the help text from a table and decides whether the command line asks for it. usage_text
 * turns each table row into a heading, a plain text line or an option with its description in a
 * second column. asks_for_help compares positions on the command line, so that a help switch
 * behind a one-shot command does not take that command's place. The table feeds the printed text
 * alone: a new row here documents an option but does not make the program accept it.
 */
#include "app/usage.hpp"

namespace main {
namespace {

// One row of the help text. With option and arguments both empty, `what` is printed from the left
// edge as a heading or running text, and three empty texts give a blank line. With arguments but
// no option, the row continues the option above it.
struct Line {
  std::string_view option;
  std::string_view arguments;
  std::string_view what;
};

// Start options first, then the one-shot commands in the order they are tested.
constexpr Line kLines[] = {
    {"", "", "Start:"},
    {"(none)", "", "opens the main window and shares this PC under its ID"},
    {"--background", "", "starts without showing the main window"},
    {"--tray", "", "starts in the tray, the window hidden"},
    {"--agent", "", "the per-user agent of the service (tray icon while no window runs)"},
    {"--headless", "[--show-password]", "a host without a window; prints its ID (and password)"},
    {"--connect", "ID PASSWORD [--game] [--nopic-watch] [--monitor N]", "console viewer session to a partner"},
    {"--session-window", "", "one session window; reads its partner as JSON on standard input"},
    {"--inputtest", "ID PASSWORD", "sends a fixed input script through a session"},
    {"--shot", "FILE.jpg [--tab N] [--shotwait FRAMES] [--view fit|1:1|z50..z200] [--demo] [--knock]",
     "writes a picture of the main window"},
    {"", "[--sessiondemo NAME] [--meetdemo N] [--orgtab PAGE] [--meetshot ID PASSWORD]", "demo scenes for --shot"},
    {"ondara:LINK", "", "opens a link (handed to a running instance first)"},
    {"--help, -h", "", "prints this text"},
    {"", "", "Commands (the first one on the command line wins):"},
    {"--apply-update", "ARGS", "replaces the program files (started by the updater)"},
    {"--consent-prompt", "ARGS", "the consent question of an incoming session (started by the host)"},
    {"--install", "[--with-service] [--consent ask|unattended]", "installs the program, menu entries and link handler"},
    {"--uninstall", "[--all]", "removes what --install put in place"},
    {"--set-consent", "ask|unattended", "how incoming connections are accepted"},
    {"--new-password", "[FILE]", "a new device password from FILE (then removed), else at random"},
    {"--leave-org", "", "leaves the organisation this PC belongs to"},
    {"--version, -V", "", "prints the version"},
    {"--audiodev", "", "lists the sound devices"},
    {"--audioloop", "[SECONDS]", "plays the microphone back on the speaker"},
    {"--e2evektor", "", "session-crypto vectors from fixed inputs"},
    {"--schirmshot", "[MONITOR] [FILE.png]", "a screenshot of one monitor"},
    {"--camtest", "[CAMERA] [WIDTHxHEIGHT] [FPS] [FOLDER]", "diagnoses one camera"},
    {"--kameraliste", "", "lists the cameras"},
    {"--meetalles", "MEETING", "sends the real microphone, camera and screen into a meeting"},
    {"--meetsteuer", "MEETING", "controlled PC and controller in one meeting; checks the pointer moves"},
    {"--meetfernsteuer", "MEETING", "joins as the controlled PC and grants control requests"},
    {"--meetfernsteuern", "--join ID PASSWORD [--peer ID]", "asks for control and sends input lines"},
    {"--meetempfang", "MEETING", "prints what arrives in a meeting (voice, pictures, delays)"},
    {"--meetschirm", "MEETING", "shares the screen into a meeting"},
    {"--meetkamera", "MEETING", "sends the camera into a meeting"},
    {"--meetbild", "MEETING", "sends the camera and the screen into a meeting"},
    {"--meetmik", "MEETING", "sends the microphone into a meeting"},
    {"--meetton", "MEETING", "sends a 440 Hz tone and test pictures into a meeting"},
    {"--meettest", "[--create TITLE | --join ID PASSWORD]", "a meeting's room events as lines"},
    {"--uitest", "", "checks the window toolkit"},
    {"--synctest", "", "checks the clipboard synchronisation"},
    {"--service", "", "runs as the service"},
    {"--install-service", "", "installs the service"},
    {"--uninstall-service", "", "removes the service"},
    {"--status", "", "prints the state of the host and the service"},
    {"--autostart", "[on|off]", "starts the program at log-in, or not"},
    {"--update", "[--dry]", "looks for an update and installs it"},
    {"--monitors", "", "lists the monitors"},
    {"--captest", "", "checks screen capture"},
    {"--gputest", "", "checks the graphics card path"},
    {"--h264test", "", "checks the H.264 encoder and decoder"},
    {"--videotest", "", "checks the video pipeline"},
    {"--p2ptest", "", "checks the direct path"},
    {"--deltatest", "", "checks change detection"},
    {"", "", "MEETING: (--create TITLE | --join ID PASSWORD) [--name NAME] [--key KEY] [--seconds N];"},
    {"", "", "a meeting command without arguments prints its own usage."},
    {"", "", ""},
    {"", "", "Environment: VN_RELAY (relay address), VN_MEET (meeting server), VN_CONFIG (configuration"},
    {"", "", "folder), VN_PASSWORD (device password), VN_TESTHOST=1 (synthetic test screen), VN_TESTCAM=1"},
    {"", "", "(synthetic test camera)."},
};

}  // namespace

// With a command at position 0 and --help at 1 the answer is false and the command keeps its turn;
// the other way round it is true. Without a command, either spelling is enough.
bool asks_for_help(const Args& args) {
  auto help = arg_position(args, "--help");
  // Whichever of the two spellings stands further left counts: with -h at 1 and --help at 3,
  // position 1 is compared with the command.
  if (auto h = arg_position(args, "-h"); h && (!help || *h < *help)) help = h;
  if (!help) return false;
  auto command = choose_command(args);
  return !command || command->position > *help;
}

std::string usage_text() {
  std::string out = "usage: ondara [OPTION ...]\n";
  for (const Line& l : kLines) {
    // Both have to be empty. A row with arguments alone still goes through the column layout
    // below.
    if (l.option.empty() && l.arguments.empty()) {
      out.append(l.what).push_back('\n');
      continue;
    }
    std::string head = "  ";
    head.append(l.option);
    // The space between option and arguments is left out when there is no option, so a continued
    // row starts at the same indent as the options.
    if (!l.arguments.empty()) head.append(l.option.empty() ? "" : " ").append(l.arguments);
    // Descriptions start after 22 characters. "  --uninstall-service" has 21 and is padded with
    // one space; "  --autostart [on|off]" has exactly 22, which would leave no gap, so its
    // description moves to a new line behind 22 spaces. A longer option needs no change to the
    // width, it merely takes two lines.
    if (head.size() < 22) head.resize(22, ' ');
    else head.append("\n").append(22, ' ');
    out.append(head).append(l.what).push_back('\n');
  }
  return out;
}

}  // namespace main
