// (Named applink: POSIX owns the name link.)
// Links of the program's schemes ("ondara", and "vantora" while nobody else
// claims it): the grammar, the hand-over file inbox.txt, the set-up marker
// appended to a program file, and the URL-handler registration (.desktop
// entries made the default in mimeapps.list).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace meet {
struct MyMeeting;
}

namespace applink {

struct Meet {
  std::string room;
  std::string pass;
  bool operator==(const Meet&) const = default;
};
struct Setup {
  std::string code;
  bool operator==(const Setup&) const = default;
};
struct Control {
  std::string id;
  bool operator==(const Control&) const = default;
};
using Link = std::variant<Meet, Setup, Control>;

std::optional<Link> parse(std::string_view text);

// The meeting web app: VN_MEET as set, else the built-in address.
std::string meeting_web_base();
// "{base}/?room={id}&pass={password}", both trimmed and percent-encoded.
std::string meeting_url(std::string_view id, std::string_view password);
// Title, "Meeting-ID: ", "Passwort: " and the link (with "#k=" and the key when there is one).
std::string meeting_invitation(const meet::MyMeeting& m);

std::filesystem::path inbox_file();
Status post_to_inbox(std::string_view text);
// Reads and deletes inbox.txt; none when missing, unreadable, not UTF-8 (then it stays) or no link.
std::optional<Link> take_inbox();

struct EmbeddedSetup {
  std::string code;
  std::string name;
  bool operator==(const EmbeddedSetup&) const = default;
};
// The marker "VNSETUP1:{...}" within the last 4096 bytes of a program file's content.
std::optional<EmbeddedSetup> setup_from_tail(std::string_view file_content);
std::optional<EmbeddedSetup> embedded_setup_link();

// Where the handler entries and the defaults live: the user's or the machine's folders.
std::filesystem::path applications_dir(bool machine);
std::filesystem::path mimeapps_file(bool machine);
// The Exec line of the default handler of `scheme`; none when there is none.
std::optional<std::string> default_handler(std::string_view scheme, bool machine);
std::string handler_entry_text(std::string_view scheme, const std::filesystem::path& program);
Status register_scheme(bool machine, std::string_view scheme, const std::filesystem::path& program);
Status register_schemes(const std::filesystem::path& program, bool machine);
Status register_for_current_exe();
bool is_registered_here();
// Removes both handler entries and defaults (the uninstaller).
Status unregister_schemes(bool machine);

}  // namespace applink
