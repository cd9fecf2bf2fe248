// The assistant's folder listings, file reads and writes, kept off the program's secrets.
#pragma once

#include <string>

#include "assist/aihost.hpp"

namespace aihost {

// True when the real path (links and ".." resolved) is one of the program's secrets.
bool is_protected(const std::string& path);
Answer list_dir(const std::string& path);
Answer read_file(const std::string& path);
Answer write_file(const std::string& path, const std::string& content);

}  // namespace aihost
