// The UI automation file (VN_UI_ITEMS): the named items of the last frame, written by a
// thread of its own so that a busy disk never holds the GUI thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace app_core {

class ItemsFile {
 public:
  explicit ItemsFile(std::filesystem::path path);
  ~ItemsFile();  // writes what is still waiting
  ItemsFile(const ItemsFile&) = delete;
  ItemsFile& operator=(const ItemsFile&) = delete;

  // The file gets this text soon; a newer text replaces one not yet written.
  void put(std::string text);
  // The file holds this text when it returns.
  void write_now(std::string text);

 private:
  void write(const std::string& text, uint64_t number);
  void run(std::stop_token stop);

  std::filesystem::path path_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<std::string> waiting_;
  uint64_t put_ = 0;  // numbers the texts, so an older one never replaces a newer
  std::mutex file_mu_;
  uint64_t written_ = 0;
  std::jthread thread_;
};

}  // namespace app_core
