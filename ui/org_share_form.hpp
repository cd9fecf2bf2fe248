// The share form of a group: a person (or that person's organisation), the
// rights and an optional end date; a valid submit appends one org/share Post.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/org_page.hpp"

namespace app_org {

// The rights in the order the form offers and the request lists them.
inline constexpr const char* kRightOrder[] = {"view", "control", "files", "unattended", "share"};

// The end of the given day, "31.12.2030" / "31-12-2030" / "2030-12-31" / "2030.12.31",
// in milliseconds since 1970 (UTC) for a local time `gmtoff_s` seconds east of UTC;
// none for anything else.
std::optional<uint64_t> share_end_ms(std::string_view until, int64_t gmtoff_s);
// This PC's offset from UTC now (tm_gmtoff of the current local time).
int64_t local_gmtoff_now();

// The submit: the Post, or the refusal text. `allowed` none: every right may be sent.
std::variant<Post, std::string> share_submit(const ShareForm& form, const Json& template_body,
                                             const std::optional<std::vector<std::string>>& allowed,
                                             int64_t gmtoff_s);

// mode 0 shares (title with the name), mode 1 passes on within the own organisation.
void share_form(PageState& page, Actions& actions, const std::string& key, const Json& template_body,
                const std::optional<std::vector<std::string>>& allowed, std::string_view name, int mode);

}  // namespace app_org
