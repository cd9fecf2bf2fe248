/*
 * Receives files from the peer and starts the threads that send files to it. Each incoming file is
 * written under a partial name and takes its final name only after a good end message, a full byte
 * count and a sync. handle_message changes the transfer maps under mu_ and collects the replies in
 * an outbox, which it sends after the lock is released. What the user sees are rows in the shared
 * file list, found by id and direction together. close ends the session for incoming files and
 * raises the flag the send jobs share; the destructor then waits for those threads.
 */
#include "app/xfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "app/i18n.hpp"
#include "app/xfer_send.hpp"
#include "base/utf8.hpp"

namespace xfer {

namespace {

// Files left by a broken transfer keep this ending; on_end deletes the partial file only when the
// peer ends it as failed.
constexpr std::string_view kPartialSuffix = ".unvollstaendig";

std::string errno_text(int e) { return std::strerror(e); }

// Control characters and the characters Windows does not allow in file names; clean_name turns
// each into "_".
bool reserved(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

// Creates the file without following a link and without touching an existing one.
int create_exclusive(const fs::path& p, int& err) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // Saved at once, before another call can change errno.
  err = fd < 0 ? errno : 0;
  return fd;
}

fs::path partial_of(const fs::path& p) {
  fs::path q = p;
  // += extends the last name, where / would add a path part: "a.txt" becomes
  // "a.txt.unvollstaendig".
  q += std::string(kPartialSuffix);
  return q;
}

// Anything at the path, a dangling link included.
bool taken(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Candidate `k` of a received name: the name itself, then "stem (k).ext" up to 9999,
// then the name with the process id appended.
constexpr int kLastCandidate = 10000;
std::string numbered(const std::string& name, int k) {
  if (k <= 1) return name;
  if (k >= kLastCandidate) return name + "." + std::to_string(::getpid());
  // Only the last dot splits the name: for k = 2, "a.tar.gz" gives "a.tar (2).gz" and "notes"
  // gives "notes (2)".
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  return stem + " (" + std::to_string(k) + ")" + ext;
}

// An `fd` of -1 means failure with `error` filled; otherwise the caller owns the descriptor and
// must close it.
struct Created {
  fs::path path, partial;
  int fd = -1;
  std::string error;
};

// The first candidate whose final and partial names are both free; the file is created
// under the partial name, so the final name only ever holds a complete file.
Created create_unique(const fs::path& folder, const std::string& name) {
  Created c;
  int err = 0;
  for (int k = 1; k <= kLastCandidate; ++k) {
    fs::path final_path = folder / numbered(name, k);
    fs::path part = partial_of(final_path);
    // Only a first look that saves attempts; the exclusive create below decides. The last
    // candidate skips it, so the loop always ends with a real try and a real error number.
    if (k < kLastCandidate && (taken(final_path) || taken(part))) continue;
    int fd = create_exclusive(part, err);
    if (fd >= 0) {
      c.path = final_path;
      c.partial = part;
      c.fd = fd;
      return c;
    }
    // EEXIST means the name was taken since the look, so the next one is tried. Other errors, such
    // as a folder without write permission, would hit each candidate alike.
    if (err != EEXIST) break;
  }
  c.error = errno_text(err ? err : EEXIST);
  return c;
}

bool write_all(int fd, const uint8_t* p, size_t n, int& err) {
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Renames without ever replacing what is at `to`; 0 or the error number.
int move_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  // Only these two say that the flag or call is unsupported. EEXIST must get back to settle, which
  // then picks another name.
  if (e != EINVAL && e != ENOSYS) return e;
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Gives a complete file its final name; when something took that name meanwhile, the
// next free candidate. 0 or the error number; on failure the bytes stay partial.
int settle(IncomingFile& f) {
  int err = move_noreplace(f.partial, f.path);
  fs::path folder = f.path.parent_path();
  for (int k = 1; err == EEXIST && k <= kLastCandidate; ++k) {
    // Numbers the cleaned name and not the current one, so "a (2).txt" is never turned into "a (2)
    // (2).txt". If "a (2).txt" was taken meanwhile, k = 1 tries "a.txt", k = 2 is skipped as the
    // name that just failed, and k = 3 tries "a (3).txt". A candidate whose partial file exists
    // belongs to another transfer.
    fs::path cand = folder / numbered(f.clean, k);
    if (cand == f.path || (k < kLastCandidate && taken(partial_of(cand)))) continue;
    err = move_noreplace(f.partial, cand);
    // on_end reads the new path to show the name really used.
    if (err == 0) f.path = cand;
  }
  return err;
}

// Does nothing when the row is gone, since upsert_row drops old rows from a full list. The
// direction is part of the key because each side counts its own ids, and the two may meet.
template <class F>
void with_row(app_core::HostState& shared, uint32_t id, bool incoming, F&& f) {
  shared.file_list.with([&](std::vector<app_core::TransferRow>& rows) {
    for (auto& r : rows) {
      if (r.id == id && r.incoming == incoming) {
        f(r);
        return;
      }
    }
  });
}

}  // namespace

void upsert_row(app_core::HostState& shared, app_core::TransferRow row) {
  shared.file_list.with([&](std::vector<app_core::TransferRow>& rows) {
    for (auto& r : rows) {
      if (r.id == row.id && r.incoming == row.incoming) {
        // Replaced in place, so a row keeps its position when its state changes.
        r = std::move(row);
        return;
      }
    }
    if (rows.size() >= kMaxRows) rows.erase(rows.begin());
    rows.push_back(std::move(row));
  });
}

std::string clean_name(std::string_view offered) {
  // The folder part is cut before characters are replaced, or its slashes would become "_" and
  // stay in the name. "../x/..a:b." is cut to "..a:b.", becomes "..a_b." and ends as "a_b"; a name
  // of dots alone ends as "datei".
  size_t cut = offered.find_last_of("/\\");
  if (cut != std::string_view::npos) offered.remove_prefix(cut + 1);
  std::string replaced;
  for (char32_t c : base::utf8_decode(offered)) base::utf8_append(replaced, reserved(c) ? U'_' : c);
  std::string_view s = base::trim_unicode(replaced);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s.empty() ? std::string("datei") : std::string(s);
}

FileTransfers::FileTransfers(std::shared_ptr<app_core::HostState> shared, SendFn send,
                             std::shared_ptr<base::Clock> clock, std::optional<uint32_t> first_id)
    : shared_(std::move(shared)),
      send_(std::make_shared<const SendFn>(std::move(send))),
      closed_(std::make_shared<std::atomic<bool>>(false)),
      clock_(clock ? std::move(clock) : base::system_clock()) {
  if (first_id) {
    // Zero is not used as an id; send_file also wraps around to 1.
    next_id_ = *first_id ? *first_id : 1;
  } else {
    // A peer that counts from 1 stays far below, another random start far away.
    std::random_device rd;
    // The upper margin leaves more than a million ids before the count wraps around.
    next_id_ = std::uniform_int_distribution<uint32_t>(1u << 20, UINT32_MAX - (1u << 20))(rd);
  }
}

FileTransfers::~FileTransfers() {
  close();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock but joined outside it, so a long wait does not hold up others that
    // need mu_.
    workers = std::move(workers_);
  }
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

void FileTransfers::handle_message(const proto::Msg& msg) {
  Outbox out;
  {
    std::lock_guard lk(mu_);
    if (auto* m = std::get_if<proto::FileOffer>(&msg)) on_offer(*m, out);
    else if (auto* m = std::get_if<proto::FileChunk>(&msg)) on_chunk(*m, out);
    else if (auto* m = std::get_if<proto::FileEnd>(&msg)) on_end(*m, out);
    else if (auto* m = std::get_if<proto::FileAck>(&msg)) on_ack(*m);
  }
  // Sent without mu_, so a slow send function, or one that calls back into this object, does not
  // block on it.
  for (auto& m : out) (*send_)(std::move(m));
}

void FileTransfers::on_offer(const proto::FileOffer& m, Outbox& out) {
  // close sets the flag before it takes mu_. An offer that still reads false here has therefore
  // stored its file before close empties the map, and no descriptor is left behind.
  if (closed_->load()) return;
  fs::path folder = shared_->download_dir.get();
  // The error is not looked at, because a missing folder makes create_unique fail with its own
  // message.
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string name = clean_name(m.name);
  Created c = create_unique(folder, name);
  if (c.fd < 0) {
    out.push_back(proto::FileEnd{m.id, false, c.error});
    upsert_row(*shared_, {name, c.error, m.size, 0, m.id, true, true});
    return;
  }
  // The same id offered again replaces the earlier transfer. Its descriptor is closed first, as
  // overwriting the entry would lose it; the bytes stay under the partial name.
  if (auto old = incoming_.find(m.id); old != incoming_.end()) {
    ::close(old->second.fd);
    incoming_.erase(old);
  }
  std::string shown = c.path.filename().string();
  incoming_[m.id] = IncomingFile{c.path, c.partial, c.fd, name, m.size, 0, 0};
  upsert_row(*shared_, {shown, "", m.size, 0, m.id, true, false});
}

// Takes the file by value, already removed from the map, and closes it without deleting the
// partial file. Telling the peer is left to the caller.
void FileTransfers::give_up_incoming(uint32_t id, IncomingFile f, const std::string& error) {
  ::close(f.fd);
  with_row(*shared_, id, true, [&](app_core::TransferRow& r) {
    r.finished = true;
    r.error = error;
    r.done = f.written;
  });
}

void FileTransfers::on_chunk(const proto::FileChunk& m, Outbox& out) {
  auto it = incoming_.find(m.id);
  // Chunks still on their way after a failure or close are ignored.
  if (it == incoming_.end()) return;
  IncomingFile& f = it->second;
  std::string error;
  uint64_t len = m.data.size();
  // The offset is checked first, so the subtraction cannot wrap, and off + len, which could
  // overflow, is never formed. With size 100 and offset 90, 10 bytes pass and 20 are refused.
  if (m.off > f.size || len > f.size - m.off) {
    error = "mehr Daten als angeboten";
  } else if (m.off != f.written && ::lseek(f.fd, off_t(m.off), SEEK_SET) < 0) {
    error = "Schreibfehler";
  } else {
    int err = 0;
    if (!write_all(f.fd, m.data.data(), m.data.size(), err)) error = errno_text(err);
  }
  if (!error.empty()) {
    // Moved out before the erase, since `f` refers to the entry being erased.
    IncomingFile gone = std::move(f);
    incoming_.erase(it);
    out.push_back(proto::FileAck{m.id, gone.written});
    out.push_back(proto::FileEnd{m.id, false, error});
    give_up_incoming(m.id, std::move(gone), error);
    return;
  }
  // The end of the latest chunk, not a sum, so a chunk at a lower offset moves it back.
  f.written = m.off + len;
  // min keeps the unsigned difference from wrapping after such a step back: acked 80 and written
  // 50 give 0.
  if (f.written - std::min(f.acked, f.written) >= kAckEvery) {
    f.acked = f.written;
    out.push_back(proto::FileAck{m.id, f.written});
  }
  uint64_t done = f.written;
  with_row(*shared_, m.id, true, [&](app_core::TransferRow& r) { r.done = done; });
}

// An id found among the incoming files ends that file; any other is taken as the receiver's answer
// about a file sent from here.
void FileTransfers::on_end(const proto::FileEnd& m, Outbox& out) {
  auto it = incoming_.find(m.id);
  if (it == incoming_.end()) {
    // The receiver's word about a file this side sends.
    if (auto o = outgoing_.find(m.id); o != outgoing_.end() && !m.ok) o->second->abandoned.store(true);
    with_row(*shared_, m.id, false, [&](app_core::TransferRow& r) {
      r.finished = true;
      if (!m.ok) r.error = m.msg;
    });
    return;
  }
  IncomingFile f = std::move(it->second);
  incoming_.erase(it);
  // Covers the tail shorter than kAckEvery; on_ack finishes a sender's row only when the count
  // reaches the full size.
  out.push_back(proto::FileAck{m.id, f.written});
  if (!m.ok) {
    ::close(f.fd);
    // Also when the row has already left the list.
    std::error_code ec;
    fs::remove(f.partial, ec);
    with_row(*shared_, m.id, true, [&](app_core::TransferRow& r) {
      r.finished = true;
      r.done = f.written;
      r.error = m.msg.empty() ? std::string("abgebrochen") : m.msg;
    });
    return;
  }
  // An end marked ok does not suffice: 60 of 100 bytes is still a failure, and the partial file is
  // kept.
  if (f.written < f.size) {
    std::string error = i18n::tr_fmt("unvollständig: {} von {} Bytes", f.written, f.size);
    give_up_incoming(m.id, std::move(f), error);
    return;
  }
  // On disk before it takes its final name: a complete name never holds lost bytes.
  std::string error;
  if (::fsync(f.fd) != 0) error = errno_text(errno);
  ::close(f.fd);
  if (error.empty()) {
    if (int e = settle(f)) error = errno_text(e);
  }
  // Success needs no end message of its own, as the ack above already reports the full count.
  if (!error.empty()) out.push_back(proto::FileEnd{m.id, false, error});
  std::string shown = f.path.filename().string();
  with_row(*shared_, m.id, true, [&](app_core::TransferRow& r) {
    r.finished = true;
    r.done = f.written;
    r.error = error;
    if (error.empty()) r.name = shown;
  });
}

void FileTransfers::on_ack(const proto::FileAck& m) {
  auto it = outgoing_.find(m.id);
  if (it != outgoing_.end()) {
    uint64_t prev = it->second->acked.load();
    // Raises the count but never lowers it: a failed exchange reloads `prev`, and the loop stops
    // once that is at least `got`. It is atomic because the sending thread shares the counter.
    while (m.got > prev && !it->second->acked.compare_exchange_weak(prev, m.got)) {
    }
  }
  with_row(*shared_, m.id, false, [&](app_core::TransferRow& r) {
    // Without the size check, any ack would finish the row of an empty file.
    if (r.size >= 1 && m.got >= r.size) {
      r.finished = true;
      r.done = r.size;
    }
  });
}

void FileTransfers::send_file(const fs::path& path) {
  uint32_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = next_id_;
    // The id is taken under the lock and used up even if the file then cannot be sent, so no two
    // rows share one.
    next_id_ = next_id_ == UINT32_MAX ? 1 : next_id_ + 1;
  }
  std::string name = path.has_filename() ? path.filename().string() : std::string();
  {
    std::string valid;
    // File names may hold any bytes; decoding and encoding again gives text fit for the row and
    // the offer.
    for (char32_t c : base::utf8_decode(name)) base::utf8_append(valid, c);
    name = valid.empty() ? std::string("datei") : valid;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    upsert_row(*shared_, {name, errno_text(errno), 0, 0, id, false, true});
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    upsert_row(*shared_, {name, std::string(i18n::tr_literal("Ordner werden (noch) nicht übertragen")), 0, 0, id,
                          false, true});
    return;
  }
  auto counter = std::make_shared<OutgoingCounter>();
  uint64_t size = uint64_t(st.st_size);
  std::lock_guard lk(mu_);
  // Registered before the thread starts, so an early ack finds its counter.
  outgoing_[id] = counter;
  upsert_row(*shared_, {name, "", size, 0, id, false, false});
  FileSendJob job{id, name, path, size, send_, shared_, closed_, counter, clock_};
  try {
    workers_.emplace_back([job = std::move(job)]() mutable { send_thread(std::move(job)); });
  } catch (const std::system_error& e) {
    // No thread could be started; this replaces the open row with a finished one that carries the
    // error.
    upsert_row(*shared_, {name, e.what(), size, 0, id, false, true});
  }
}

void FileTransfers::close() {
  // Only the first call does the work, so the destructor may follow an explicit close.
  if (closed_->exchange(true)) return;
  const std::string ended(i18n::tr_literal("Sitzung beendet"));
  std::map<uint32_t, IncomingFile> files;
  {
    std::lock_guard lk(mu_);
    files = std::move(incoming_);
    // A moved-from map has no promised content, so it is emptied explicitly.
    incoming_.clear();
  }
  // Their bytes stay under the partial names.
  for (auto& [id, f] : files) {
    ::close(f.fd);
    with_row(*shared_, id, true, [&](app_core::TransferRow& r) {
      // A row that already has its result keeps it.
      if (r.finished) return;
      r.finished = true;
      r.error = ended;
    });
  }
}

}  // namespace xfer
