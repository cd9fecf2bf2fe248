// Camera id matching shared by the opener and the diagnosis.
#pragma once

#include <string>
#include <string_view>

namespace meetcam {

// Camera id matching shared by the opener and the diagnosis: the link equal
// ignoring ASCII case, or the lower-cased name containing the lower-cased id.
bool camera_matches(const std::string& id, const std::string& name, const std::string& link);
std::string unicode_lower(std::string_view s);

}  // namespace meetcam
