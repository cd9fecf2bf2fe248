// The PC's machine identity: 64 hexadecimal digits kept in identity.txt in the
// configuration folder and mirrored in the machine registry (SOFTWARE\Ondara,
// value "identity"), so the service and the user's program share one identity.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

// Never fails, never empty; reads the file and the mirror anew on every call.
// A valid file wins and refreshes the mirror; a valid mirror restores the file; with
// neither, a new identity is drawn from the random generator and stored (0600).
std::string machine_identity();
// The same for the folder `dir` (the installer's machine folder before it holds identity.txt).
std::string machine_identity_in(const std::filesystem::path& dir);

// The mirror's text when it is exactly 64 hexadecimal digits after trimming.
std::optional<std::string> read_identity_mirror();
// Failures (no rights outside the service) are ignored.
void write_identity_mirror(std::string_view text);

// 64 ASCII hexadecimal digits, either case.
bool is_identity_text(std::string_view text);

}  // namespace crypto
