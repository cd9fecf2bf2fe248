// Whole files in both directions over one session's message channel. The same
// state runs on host and viewer; every file message handed in came from the
// peer and may be invalid. Progress and outcome of each file are rows of the
// program-wide transfer list in the shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/host_state.hpp"
#include "base/clock.hpp"
#include "proto/msg.hpp"

namespace xfer {

namespace fs = std::filesystem;

inline constexpr uint64_t kChunkBytes = 65536;
inline constexpr uint64_t kWindowBytes = 4u << 20;
inline constexpr uint64_t kAckEvery = 512u << 10;
inline constexpr size_t kMaxRows = 41;
inline constexpr auto kStallLimit = std::chrono::seconds(90);

// Queues one message to the peer; shared with the sending workers.
using SendFn = std::function<void(proto::Msg)>;

// What one sending worker shares with its session.
struct OutgoingCounter {
  std::atomic<uint64_t> acked{0};
  // Set when the receiver gave the file up: the worker stops sending.
  std::atomic<bool> abandoned{false};
};

struct FileSendJob {
  uint32_t id = 0;
  std::string name;
  fs::path path;
  uint64_t size = 0;
  std::shared_ptr<const SendFn> sender;
  std::shared_ptr<app_core::HostState> shared;
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<OutgoingCounter> counter;
  std::shared_ptr<base::Clock> clock;
};

// A file being received is written under its partial name (the final name with
// ".unvollstaendig" appended) and takes the final name only once it is complete.
struct IncomingFile {
  fs::path path;     // the final path
  fs::path partial;  // where the bytes are written
  int fd = -1;
  std::string clean;  // the cleaned offered name, for numbering again at the end
  uint64_t size = 0;  // as offered
  uint64_t written = 0;
  uint64_t acked = 0;
};

class FileTransfers {
 public:
  // This side's file ids count up from `first_id`, by default from a random number:
  // a FileEnd can come from the peer's sender or its receiver and does not say
  // which, so the ids of the two directions must not meet.
  FileTransfers(std::shared_ptr<app_core::HostState> shared, SendFn send,
                std::shared_ptr<base::Clock> clock = base::system_clock(),
                std::optional<uint32_t> first_id = std::nullopt);
  ~FileTransfers();
  FileTransfers(const FileTransfers&) = delete;
  FileTransfers& operator=(const FileTransfers&) = delete;

  // Safe to call from any thread: the session loop feeds peer messages while the
  // user interface sends files. FileOffer, FileChunk, FileEnd and FileAck; anything
  // else is ignored.
  void handle_message(const proto::Msg& msg);
  // Returns at once; the file moves on a worker thread of its own.
  void send_file(const fs::path& path);
  // Ends every transfer of the session; unfinished received files keep their
  // bytes under the name with ".unvollstaendig" appended.
  void close();

 private:
  using Outbox = std::vector<proto::Msg>;
  void on_offer(const proto::FileOffer& m, Outbox& out);
  void on_chunk(const proto::FileChunk& m, Outbox& out);
  void on_end(const proto::FileEnd& m, Outbox& out);
  void on_ack(const proto::FileAck& m);
  // Closes the file, leaves it under its partial name and finishes its row with `error`.
  void give_up_incoming(uint32_t id, IncomingFile f, const std::string& error);

  std::shared_ptr<app_core::HostState> shared_;
  std::shared_ptr<const SendFn> send_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<base::Clock> clock_;
  // Guards the tables, the id counter and the workers; never held while sending.
  std::mutex mu_;
  std::map<uint32_t, IncomingFile> incoming_;
  std::map<uint32_t, std::shared_ptr<OutgoingCounter>> outgoing_;
  uint32_t next_id_ = 1;
  std::vector<std::jthread> workers_;
};

// Stores a row: replaces the row with the same id and direction, else appends,
// removing the oldest row first when the list holds 41 or more.
void upsert_row(app_core::HostState& shared, app_core::TransferRow row);
// The offered name as it may land in the receive folder: no folders, no control
// or reserved characters, no dots or blanks at the ends; "datei" when nothing is left.
std::string clean_name(std::string_view offered);

}  // namespace xfer
