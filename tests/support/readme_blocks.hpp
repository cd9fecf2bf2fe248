// The commands of a README section's first indented block, for tests that run them as
// written: lines continued with a backslash joined, comment lines apart (they show what the
// commands print), and a shell script that echoes each command's exit code after it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "tests/support/child_process.hpp"

namespace testsupport {

struct ReadmeBlock {
  std::vector<std::string> commands, comments;
};

inline ReadmeBlock readme_block(const std::string& readme, const std::string& heading) {
  ReadmeBlock b;
  std::istringstream in(readme);
  bool in_section = false, in_block = false;
  std::string pending;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      if (in_section) break;
      in_section = line == heading;
      continue;
    }
    if (!in_section) continue;
    if (!line.starts_with("    ")) {
      if (in_block) break;
      continue;
    }
    in_block = true;
    std::string text = line.substr(4);
    if (pending.empty() && text.starts_with("# ")) {
      b.comments.push_back(text.substr(2));
      continue;
    }
    if (text.ends_with("\\")) {
      pending += text.substr(0, text.size() - 1);
      continue;
    }
    b.commands.push_back(pending + text);
    pending.clear();
  }
  return b;
}

inline void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// "[exit N]" after each command, in `folder`, with the relay's two ports replaced by a test's own.
inline std::string readme_script(const std::vector<std::string>& commands, const std::string& folder,
                                 const std::string& port, const std::string& gw_port) {
  std::string script = "cd '" + folder + "'\n";
  for (std::string cmd : commands) {
    replace_all(cmd, "127.0.0.1:8443", "127.0.0.1:" + port);
    replace_all(cmd, "127.0.0.1:8444", "127.0.0.1:" + gw_port);
    script += cmd + "\necho \"[exit $?]\"\n";
  }
  return script;
}

// The "[exit N]" lines of a script's output, in order.
inline std::vector<std::string> exit_lines(const std::string& out) {
  std::vector<std::string> codes;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("[exit ")) codes.push_back(l);
  return codes;
}

// od-relay as scripts/run.sh starts it (its output in DATA/od-relay.out, where the README's
// commands read its keys), once it listens; -1 when it does not come up within 10 s.
inline pid_t start_relay_as_run_sh(const std::filesystem::path& data, const std::string& port,
                                   const std::string& gw_port) {
  const std::string out = (data / "od-relay.out").string();
  pid_t relay = exec_child({ONDARA_BUILD_DIR "/relay/od-relay", "--listen", "127.0.0.1:" + port, "--data", data.string(),
                            "--gateway", "127.0.0.1:" + gw_port},
                           {"PATH=/usr/bin:/bin"}, out, out);
  for (int i = 0; i < 100; ++i) {
    if (base::read_file(out).value_or("").find("listening on") != std::string::npos) return relay;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  end_child(relay);
  return -1;
}

}  // namespace testsupport
