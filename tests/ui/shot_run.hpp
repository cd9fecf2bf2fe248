// One `ondara --shot` run as the real program under Xvfb, in a configuration folder of
// its own: its exit code, the picture and the named items the window wrote.
#pragma once

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/contacts/ondara_shot.hpp"
#include "tests/support/slurp.hpp"
#include "tests/support/ui_items.hpp"

namespace shot_run {

namespace fs = std::filesystem;

struct Shot {
  int status = -1;  // the exit code, -1 when it did not end by itself
  bool written = false;
  std::map<std::string, testsupport::ItemRect> items;
  std::string err;
  fs::path file;
  bool has(const std::string& item) const { return items.count(item) > 0; }
};

// One run in a fresh configuration folder below `dir`; with `account`, signed in with it
// (account.json in the user folder under HOME); `files` are written into the folder first.
inline Shot shot(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env = {},
                 const std::string& account = "", const std::map<std::string, std::string>& files = {}) {
  static int n = 0;
  const fs::path cfg = dir / ("run" + std::to_string(++n));
  fs::create_directories(cfg / ".config/vantora");
  if (!account.empty()) std::ofstream(cfg / ".config/vantora/account.json") << account;
  for (const auto& [name, text] : files) std::ofstream(cfg / name) << text;
  Shot s;
  s.file = cfg / "shot.jpg";
  args.insert(args.begin(), s.file.string());
  env.push_back("OD_NO_WEBPANEL=1");
  auto st = contacts_test::run_ondara_shot(cfg, env, args);
  if (st && WIFEXITED(*st)) s.status = WEXITSTATUS(*st);
  s.written = fs::exists(s.file);
  s.items = testsupport::read_items(cfg / "items.txt");
  s.err = testsupport::slurp(cfg / "stderr.txt");
  return s;
}

}  // namespace shot_run
