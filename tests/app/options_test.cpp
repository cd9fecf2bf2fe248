/*
 * Checks how the command line is read: which one-shot command wins, which roles attach a console,
 * which argument is taken as a link, and when help answers. Each test builds an argument vector
 * and passes it to plain functions, so no `ondara` process is started and no state is shared. The
 * usage text is then searched for the options a user can type.
 */
#include "app/options.hpp"
#include "app/usage.hpp"

#include <gtest/gtest.h>

namespace {

using main::Args;
using main::Command;

// Puts a program path at index 0, as in a real argv, so the first option is argument 1 and
// `back()` is valid even for an empty list.
Args args(std::initializer_list<const char*> rest) {
  Args a{"/opt/ondara/ondara"};
  for (auto r : rest) a.emplace_back(r);
  return a;
}

TEST(Options, FirstMatchInTheFixedOrderWins) {
  struct Case {
    Args argv;
    std::optional<Command> want;
    // Index in argv of the option that won: 2 in the first row, after the path and `--tray`.
    size_t position;
  } cases[] = {
      {args({"--tray", "--version"}), Command::Version, 2},
      {args({"--status", "--version"}), Command::Version, 2},
      {args({"--audiodev", "-V"}), Command::Version, 2},
      {args({"--uninstall-service", "--install-service"}), Command::InstallService, 2},
      {args({"--deltatest", "--apply-update", "a", "b", "1"}), Command::ApplyUpdate, 2},
      {args({"--set-consent", "FRAGEN"}), Command::SetConsent, 1},
      {args({"--VERSION"}), std::nullopt, 0},
      {args({"--version=1"}), std::nullopt, 0},
      {args({"--connect", "123456789", "pw"}), std::nullopt, 0},
      {args({}), std::nullopt, 0},
  };
  for (auto& c : cases) {
    auto got = main::choose_command(c.argv);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.argv.back();
    if (got) {
      EXPECT_EQ(got->command, *c.want);
      EXPECT_EQ(got->position, c.position);
    }
  }
}

TEST(Options, ConsoleAttachAndRoles) {
  EXPECT_TRUE(main::attaches_console(args({"--status"})));
  EXPECT_FALSE(main::attaches_console(args({"--tray", "--status"})));
  EXPECT_FALSE(main::attaches_console(args({"--captest"})));
  EXPECT_TRUE(main::is_console_client(args({"--connect", "1", "2"})));
  EXPECT_FALSE(main::is_console_client(args({"--headless"})));
  EXPECT_EQ(main::start_kind(args({"--ask"})), 2);
  EXPECT_EQ(main::start_kind(args({"--agent", "--tray"})), 1);
  EXPECT_EQ(main::start_kind(args({"--tray"})), 0);
  EXPECT_EQ(main::one_shot_names().size(), 47u);
  EXPECT_TRUE(main::is_foreground_start(args({})));
  EXPECT_FALSE(main::is_foreground_start(args({"--background"})));
}

TEST(Options, LinkArgument) {
  EXPECT_EQ(main::link_argument(args({"--tray", "ONDARA://connect/1"})).value(), "ONDARA://connect/1");
  EXPECT_EQ(main::link_argument(args({" vantora:x"})).value(), " vantora:x") << "handed on untrimmed";
  EXPECT_FALSE(main::link_argument(args({"ondara", "https://ondara:1"})));
  // The vector has two elements, so index 2 is past the end and gives empty text.
  EXPECT_EQ(main::arg_at(args({"--new-password"}), 2), "");
}

}  // namespace

namespace {

TEST(Usage, HelpAnswersUnlessACommandComesFirst) {
  struct Case {
    Args argv;
    bool help;
  } cases[] = {
      {args({"--help"}), true},
      {args({"-h"}), true},
      {args({"--tray", "-h"}), true},
      {args({"--help", "--install"}), true},
      {args({"--meettest", "--create", "-h"}), false},  // a meeting titled "-h"
      {args({"--HELP"}), false},
      {args({"--helpme"}), false},
      {args({}), false},
  };
  for (auto& c : cases) EXPECT_EQ(main::asks_for_help(c.argv), c.help) << c.argv.back();
}

TEST(Usage, EveryOptionHasItsLine) {
  const std::string text = main::usage_text();
  // Accepts the option only as a whole word at the start of an entry: two spaces or a comma and a
  // space before it, and a space, a comma or a line end after it. `--install` inside
  // `--install-service` is passed over because a hyphen follows, and the search goes on one
  // character later.
  auto line_of = [&](std::string_view option) {
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
      const bool starts = at >= 2 && (text.compare(at - 2, 2, "  ") == 0 || text.compare(at - 2, 2, ", ") == 0);
      const char after = at + option.size() < text.size() ? text[at + option.size()] : '\n';
      if (starts && (after == ' ' || after == ',' || after == '\n')) return true;
    }
    return false;
  };
  // Counts through the enum by value, which needs `Command` to start at 0 without gaps; a value
  // after `DeltaTest` would not be checked here.
  for (int i = 0; i <= int(Command::DeltaTest); ++i) {
    const auto option = main::command_option(Command(i));
    ASSERT_FALSE(option.empty()) << i;
    EXPECT_TRUE(line_of(option)) << option;
  }
  for (const char* o : {"--background", "--tray", "--agent", "--headless", "--connect", "--session-window",
                        "--inputtest", "--shot", "-V", "--help", "-h"})
    EXPECT_TRUE(line_of(o)) << o;
}

}  // namespace
