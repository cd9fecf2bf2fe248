// (Named applink: POSIX owns the name link.)
// Links of the program's schemes ("ondara", "vantora") and their hand-over to
// the running instance through inbox.txt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace applink {

struct Meet {
  std::string room, pass;
};
struct Setup {
  std::string code;
};
struct Control {
  std::string id;  // bare digits
};
using Link = std::variant<Meet, Setup, Control>;

// Outside input: any text; none when it is no link of ours.
std::optional<Link> parse(std::string_view text);
std::filesystem::path inbox_file();

}  // namespace applink
