#include "ui/items_file.hpp"

#include <fstream>

#include "base/thread.hpp"

namespace app_core {

ItemsFile::ItemsFile(std::filesystem::path path)
    : path_(std::move(path)), thread_(base::spawn_named("ui-items", [this](std::stop_token st) { run(st); })) {}

ItemsFile::~ItemsFile() {
  thread_.request_stop();
  thread_.join();
  std::lock_guard l(mu_);
  if (waiting_) write(*waiting_, put_);
}

void ItemsFile::put(std::string text) {
  {
    std::lock_guard l(mu_);
    waiting_ = std::move(text);
    ++put_;
  }
  wake_.notify_one();
}

void ItemsFile::write_now(std::string text) {
  uint64_t number;
  {
    std::lock_guard l(mu_);
    waiting_.reset();
    number = ++put_;
  }
  write(text, number);
}

// Written beside its place and renamed over it, so a reader never sees it half written;
// not flushed to disk: the readers are on this machine.
void ItemsFile::write(const std::string& text, uint64_t number) {
  std::lock_guard l(file_mu_);
  if (number <= written_) return;
  written_ = number;
  std::filesystem::path tmp = path_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path_, ec);
}

void ItemsFile::run(std::stop_token stop) {
  std::unique_lock l(mu_);
  while (wake_.wait(l, stop, [this] { return waiting_.has_value(); })) {
    std::string text = std::move(*waiting_);
    waiting_.reset();
    const uint64_t number = put_;
    l.unlock();
    write(text, number);
    l.lock();
  }
}

}  // namespace app_core
