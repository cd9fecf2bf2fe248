// The sending worker of one file: offers it, streams it in chunks while at most
// 4 MiB are unacknowledged, and waits for the receiver's last acknowledgement.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/i18n.hpp"
#include "app/xfer_send.hpp"

namespace xfer {

namespace {

using namespace std::chrono_literals;

void publish(const FileSendJob& job, std::string error, uint64_t done, bool finished) {
  // The receiver's end (set on the session thread) may already stand in the row: keep it.
  bool found = false;
  job.shared->file_list.with([&](std::vector<app_core::TransferRow>& rows) {
    for (auto& r : rows)
      if (r.id == job.id && !r.incoming) {
        found = true;
        if (!r.finished) r = {job.name, std::move(error), job.size, done, job.id, false, finished};
        return;
      }
  });
  if (!found) upsert_row(*job.shared, {job.name, std::move(error), job.size, done, job.id, false, finished});
}

// Reads up to `want` bytes; -1 with errno on failure.
ssize_t read_some(int fd, uint8_t* p, size_t want) {
  for (;;) {
    ssize_t n = ::read(fd, p, want);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

void report_failure(const FileSendJob& job, const std::string& text) {
  publish(job, text, 0, true);
  (*job.sender)(proto::FileEnd{job.id, false, text});
}

void send_thread(FileSendJob job) {
  base::Clock& clock = *job.clock;
  int fd = ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report_failure(job, std::strerror(errno));
    return;
  }
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  const std::string ended(i18n::tr_literal("Sitzung beendet"));
  (*job.sender)(proto::FileOffer{job.id, job.name, job.size});

  uint64_t total = 0;
  uint64_t seen = job.counter->acked.load();
  auto rose_at = clock.now();
  for (;;) {
    if (job.closed->load()) return report_failure(job, ended);
    // The receiver gave the file up and said why; its row already shows it.
    if (job.counter->abandoned.load()) return;
    uint64_t acked = job.counter->acked.load();
    uint64_t open = total > acked ? total - acked : 0;
    if (open >= kWindowBytes) {
      if (acked != seen) {
        seen = acked;
        rose_at = clock.now();
      } else if (clock.now() - rose_at > kStallLimit) {
        return report_failure(job, std::string(i18n::tr_literal("Gegenstelle antwortet nicht")));
      }
      clock.sleep_for(3ms);
      continue;
    }
    // Never more than offered: the receiver ends a transfer that overruns its offer.
    size_t want = size_t(std::min<uint64_t>(kChunkBytes, job.size - total));
    proto::Bytes data(want == 0 ? 1 : want);
    ssize_t n = read_some(fd, data.data(), data.size());
    if (n < 0) return report_failure(job, std::strerror(errno));
    if (want == 0 || n == 0) {
      if (n != 0 || total != job.size) {
        return report_failure(job, std::string(i18n::tr_literal("Datei hat sich beim Senden geändert")));
      }
      break;
    }
    data.resize(size_t(n));
    (*job.sender)(proto::FileChunk{job.id, total, std::move(data)});
    total += uint64_t(n);
    publish(job, "", total, false);
    clock.sleep_for(1ms);
  }

  (*job.sender)(proto::FileEnd{job.id, true, ""});
  seen = job.counter->acked.load();
  rose_at = clock.now();
  for (;;) {
    uint64_t acked = job.counter->acked.load();
    if (acked >= total || job.closed->load() || job.counter->abandoned.load()) break;
    if (acked != seen) {
      seen = acked;
      rose_at = clock.now();
    } else if (clock.now() - rose_at > kStallLimit) {
      break;
    }
    clock.sleep_for(5ms);
  }
  if (job.counter->abandoned.load()) return;
  uint64_t a = job.counter->acked.load();
  std::string message;
  if (a < total) message = "nur " + std::to_string(a) + " von " + std::to_string(total) + " Bytes bestaetigt";
  publish(job, message, std::min(total, a), true);
}

}  // namespace xfer
